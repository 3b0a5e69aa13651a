# Libraries installed from Debian packages by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
find_package(PNG REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED libarchive)

# Files built into the executable: each becomes a generated source holding its bytes.
set(korvel_tray_icon_source ${CMAKE_BINARY_DIR}/generated/tray_icon_png.cpp)
add_custom_command(
  OUTPUT ${korvel_tray_icon_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/assets/tray_icon.png
          -DOUTPUT=${korvel_tray_icon_source} -DNAMESPACE=korvel::assets
          -DSYMBOL=tray_icon_png -P ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/assets/tray_icon.png ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake
  COMMENT "Embedding assets/tray_icon.png"
  VERBATIM)
# The dashboard's pages (portal/), served from memory unless KORVEL_PORTAL_DIR names a folder.
include(EmbedFolderFiles)
korvel_embedded_folder_files(${PROJECT_SOURCE_DIR}/portal korvel_portal_files)
list(TRANSFORM korvel_portal_files PREPEND ${PROJECT_SOURCE_DIR}/portal/)
set(korvel_portal_source ${CMAKE_BINARY_DIR}/generated/portal_files.cpp)
add_custom_command(
  OUTPUT ${korvel_portal_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/portal -DOUTPUT=${korvel_portal_source}
          -DNAMESPACE=korvel::assets -DSYMBOL=portal_files
          -P ${CMAKE_CURRENT_LIST_DIR}/EmbedFolder.cmake
  DEPENDS ${korvel_portal_files} ${CMAKE_CURRENT_LIST_DIR}/EmbedFolder.cmake
          ${CMAKE_CURRENT_LIST_DIR}/EmbedFolderFiles.cmake
  COMMENT "Embedding portal/"
  VERBATIM)
add_library(korvel_assets STATIC ${korvel_tray_icon_source} ${korvel_portal_source})

add_library(korvel_deps INTERFACE)
target_link_libraries(korvel_deps INTERFACE
  nlohmann_json::nlohmann_json Boost::headers PkgConfig::RE2 Threads::Threads korvel_assets)
# The test programs alone link libgit2, libnotify's GLib and libcrypto (through
# korvel_test_support): their fixtures build repositories, serve a fake notification bus and open
# sealed secrets with them directly.
add_library(korvel_test_fixture_deps INTERFACE)
target_link_libraries(korvel_test_fixture_deps INTERFACE PkgConfig::LIBGIT2 PkgConfig::LIBNOTIFY
  OpenSSL::Crypto)
# Libraries opened on first use (dlopen): their headers only, never linked, so that a direct call
# fails to link instead of loading the library at every start. ICU (src/base/libicu.cpp),
# libcrypto (src/base/libcrypto.cpp), SQLite (src/base/libsqlite.cpp), libcurl
# (src/base/http.cpp), libgit2 (src/core/project/git.cpp), libnotify (src/watch/toast.cpp),
# libpng (src/watch/tray_icon.cpp) and libarchive (src/cli/commands/export.cpp).
target_include_directories(korvel_deps SYSTEM INTERFACE ${ICU_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR}
  ${SQLITE3_INCLUDE_DIRS} ${CURL_INCLUDE_DIRS} ${LIBGIT2_INCLUDE_DIRS} ${LIBNOTIFY_INCLUDE_DIRS}
  ${PNG_INCLUDE_DIRS} ${LIBARCHIVE_INCLUDE_DIRS})
