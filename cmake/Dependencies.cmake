# Libraries installed from Debian packages by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)

add_library(korvel_deps INTERFACE)
target_link_libraries(korvel_deps INTERFACE
  nlohmann_json::nlohmann_json Boost::headers Boost::url CURL::libcurl
  PkgConfig::SQLITE3 PkgConfig::LIBGIT2 PkgConfig::RE2 PkgConfig::LIBNOTIFY Threads::Threads)
# ICU is opened on first use by src/base/libicu.cpp: its headers only, never linked, so that a
# direct call fails to link instead of loading ICU at every start. libcrypto is opened the same way
# (src/base/libcrypto.cpp): its headers only. SQLite is opened on first use by
# src/base/libsqlite.cpp too; it stays on the link line only while src/core/index/search_reads.cpp
# still calls sqlite3_get_autocommit, sqlite3_limit and sqlite3_db_config directly (the executable,
# linked --as-needed, records it only while some code does). Once those calls go through
# base/sqlite, PkgConfig::SQLITE3 leaves the list above and its headers stay below.
target_include_directories(korvel_deps INTERFACE
  ${ICU_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR} ${SQLITE3_INCLUDE_DIRS})
