# The files of a folder that EmbedFolder.cmake embeds, shared by the script and the configure
# step that lists them as the generated source's dependencies: every file below `folder`
# (recursively), relative to it, ascending, without hidden files or anything in hidden folders.
function(korvel_embedded_folder_files folder out)
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${folder}" "${folder}/*")
  else()
    # A file added or removed later makes the build configure again.
    file(GLOB_RECURSE found LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE "${folder}"
         "${folder}/*")
  endif()
  list(FILTER found EXCLUDE REGEX "(^|/)\\.")
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()
