# Writes a C++ source that holds every file of one folder (recursively, hidden files and folders
# left out) as constant arrays, with their paths relative to the folder ("/"-separated) in
# ascending order.
# Run as:
#   cmake -DINPUT=<folder> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P EmbedFolder.cmake
# The source defines `const std::size_t <SYMBOL>_count`, and, <SYMBOL>_count long,
# `const char* const <SYMBOL>_names[]`, `const unsigned char* const <SYMBOL>_bytes[]` and
# `const std::size_t <SYMBOL>_sizes[]`. Each file's bytes are followed by one NUL byte that its size
# does not count, so that an empty file still has an array.
include(${CMAKE_CURRENT_LIST_DIR}/EmbedFolderFiles.cmake)
korvel_embedded_folder_files("${INPUT}" files)

set(arrays "")
set(names "")
set(pointers "")
set(sizes "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${INPUT}/${name}" bytes HEX)
  string(LENGTH "${bytes}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
  string(APPEND arrays "const unsigned char file_${index}[] = {\n  ${bytes}0x00};\n")
  string(REPLACE "\\" "\\\\" quoted "${name}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(APPEND names "    \"${quoted}\",\n")
  string(APPEND pointers "    file_${index},\n")
  string(APPEND sizes "    ${size},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "EmbedFolder: ${INPUT} holds no file to embed")
endif()

file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/EmbedFolder.cmake; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "extern const std::size_t ${SYMBOL}_count;\n"
  "extern const char* const ${SYMBOL}_names[];\n"
  "extern const unsigned char* const ${SYMBOL}_bytes[];\n"
  "extern const std::size_t ${SYMBOL}_sizes[];\n\n"
  "namespace {\n${arrays}}  // namespace\n\n"
  "const std::size_t ${SYMBOL}_count = ${index};\n"
  "const char* const ${SYMBOL}_names[] = {\n${names}};\n"
  "const unsigned char* const ${SYMBOL}_bytes[] = {\n${pointers}};\n"
  "const std::size_t ${SYMBOL}_sizes[] = {\n${sizes}};\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
