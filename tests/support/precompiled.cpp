// Builds the precompiled header the test binaries share (see precompiled.hpp).
