// Writes the audit log that bench/audit_bench.sh measures: COUNT hash-chained entries in
// <HOME>/.korvel/audit.log, in the binary's own line format.
//
// Usage: audit_bench HOME [COUNT]   (COUNT defaults to 100000)
// All entries but the last are built with compute_entry_hash and serialize_entry and written in
// one go (appending them one by one would re-read the log each time); the last goes through
// append_entry, so the chain is linked exactly as the server links it. Prints the log's path.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/user/audit.hpp"
#include "platform/home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;

// A well-formed, deterministic UUID v4 text for entry `n`.
std::string uuid_for(std::uint64_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(n >> 16U & 0xFFFFFFFFULL),
                static_cast<unsigned long long>(n * 2654435761ULL & 0xFFFFFFFFFFFFULL));
  return text;
}

// An RFC 3339 time, one second per entry from 2026-01-01T00:00:00+00:00 (the day wraps after
// 28; only the shape matters).
std::string time_for(std::uint64_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "2026-01-%02lluT%02llu:%02llu:%02llu+00:00",
                static_cast<unsigned long long>(1 + n / 86400 % 28),
                static_cast<unsigned long long>(n / 3600 % 24),
                static_cast<unsigned long long>(n / 60 % 60),
                static_cast<unsigned long long>(n % 60));
  return text;
}

constexpr std::string_view kTools[] = {"search_symbols", "get_context", "focus_poll",
                                       "record_decision", "list_files"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: audit_bench HOME [COUNT]\n");
    return 2;
  }
  std::uint64_t count = 100000;
  if (argc == 3) {
    const std::string_view text(argv[2]);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count == 0) {
      std::fprintf(stderr, "COUNT must be a positive integer\n");
      return 2;
    }
  }
  platform::UserFolders folders;
  folders.home = fs::absolute(fs::path(argv[1]));
  folders.config = *folders.home / ".config";
  folders.knowledge = *folders.home / ".gemini/antigravity/knowledge";

  const fs::path log_path = audit::audit_log_path(folders);
  fs::create_directories(log_path.parent_path());
  fs::remove(log_path);
  {
    std::ofstream out(log_path, std::ios::binary | std::ios::trunc);
    std::string previous(audit::kGenesisHash);
    const std::string session = uuid_for(0xABCDEF);
    for (std::uint64_t n = 0; n + 1 < count; ++n) {
      audit::AuditEntry entry;
      entry.id = uuid_for(n);
      entry.timestamp = time_for(n);
      entry.session_id = session;
      entry.tool = std::string(kTools[n % std::size(kTools)]);
      entry.params = json::parse(R"({"limit":20,"query":"symbol_)" + std::to_string(n % 997) +
                                 R"(","scope":{"kind":"project"}})");
      entry.response_bytes = 200 + n % 5000;
      entry.duration_ms = n % 40;
      entry.project = "/home/dev/project-" + std::to_string(n % 7);
      entry.previous_hash = previous;
      entry.hash = audit::compute_entry_hash(entry);
      previous = entry.hash;
      out << audit::serialize_entry(entry);
    }
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", log_path.c_str());
      return 1;
    }
  }
  audit::append_entry("search_symbols", json::parse(R"({"limit":20,"query":"last"})"), 512, 3,
                      "/home/dev/project-0", folders);
  std::printf("%s\n", log_path.c_str());
  return 0;
}
