#pragma once
// Headers nearly every test file includes, compiled once for all test binaries (a precompiled
// header): parsing them is a large part of each test file's build under the sanitizers. Only
// system and third-party headers: our own change too often to be worth it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
