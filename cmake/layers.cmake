# oxel_layer(<target> <folder under src/> [EXCLUDE <entry>...])
# A static library of the folder's sources, whose include root shows that folder
# only (as "<folder>/..."), through links in the build tree. Entries named after
# EXCLUDE are left out of both: their own layer shows them.
function(oxel_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 LAYER "" "" "EXCLUDE")
  set(src_dir ${CMAKE_SOURCE_DIR}/src/${folder})
  set(root ${CMAKE_BINARY_DIR}/layers/${target})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  foreach(entry IN LISTS LAYER_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${src_dir}/${entry}(/|$)")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})

  # Links are made once and never removed here: removing one could follow it.
  if(NOT LAYER_EXCLUDE)
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${root}/${folder})
      file(CREATE_LINK ${src_dir} ${root}/${folder} SYMBOLIC)
    endif()
    return()
  endif()
  file(MAKE_DIRECTORY ${root}/${folder})
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${src_dir} ${src_dir}/*)
  foreach(entry IN LISTS entries)
    if(NOT entry IN_LIST LAYER_EXCLUDE AND NOT IS_SYMLINK ${root}/${folder}/${entry})
      file(CREATE_LINK ${src_dir}/${entry} ${root}/${folder}/${entry} SYMBOLIC)
    endif()
  endforeach()
endfunction()
