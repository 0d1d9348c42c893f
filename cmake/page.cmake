# The page (src/ui): its npm packages are installed into a copy of the project
# in the build tree, so node_modules never lands in the source tree; Vite builds
# it into ${OXEL_PAGE_DIR}; embed_page turns the built files into the asset
# table compiled into oxel_app.

set(OXEL_PAGE_SOURCE ${CMAKE_SOURCE_DIR}/src/ui)
set(OXEL_PAGE_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)

if(OXEL_FUZZ)
  # The fuzz targets serve no page: a one-script placeholder is embedded in its place,
  # so that tree needs neither npm nor the page build.
  set(OXEL_PAGE_DIR ${CMAKE_BINARY_DIR}/page-placeholder)
  file(CONFIGURE OUTPUT ${OXEL_PAGE_DIR}/index.html
       CONTENT "<!DOCTYPE html><script type=\"module\" src=\"/assets/placeholder.js\"></script>\n")
  file(CONFIGURE OUTPUT ${OXEL_PAGE_DIR}/assets/placeholder.js CONTENT "\n")
else()
  find_program(OXEL_NODE node)
  find_program(OXEL_NPM npm)
  if(NOT OXEL_NODE OR NOT OXEL_NPM)
    message(FATAL_ERROR "The page is built with Node.js (20.19 or later) and npm, and they were not found on the "
                        "PATH (node: ${OXEL_NODE}, npm: ${OXEL_NPM}). Install them, then configure again.")
  endif()
  execute_process(COMMAND ${OXEL_NODE} --version OUTPUT_VARIABLE OXEL_NODE_VERSION
                  RESULT_VARIABLE node_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "^v" "" OXEL_NODE_VERSION "${OXEL_NODE_VERSION}")
  # Vite's own lower bound.
  if(NOT node_status EQUAL 0 OR OXEL_NODE_VERSION VERSION_LESS 20.19)
    message(FATAL_ERROR "The page build needs Node.js 20.19 or later; ${OXEL_NODE} is '${OXEL_NODE_VERSION}'.")
  endif()

  set(OXEL_PAGE_WORK ${CMAKE_BINARY_DIR}/ui)
  set(OXEL_PAGE_DIR ${CMAKE_BINARY_DIR}/page)

  # Installs the npm packages of the package in `source_dir` into `work_dir` (a
  # copy of its package list and lock file in the build tree, so node_modules
  # never lands in the source tree); again only when either file changes. The
  # output is ${work_dir}/npm-ci.stamp.
  function(oxel_npm_ci source_dir work_dir what)
    add_custom_command(
      OUTPUT ${work_dir}/npm-ci.stamp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work_dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${source_dir}/package.json ${source_dir}/package-lock.json ${work_dir}
      COMMAND ${OXEL_NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
      COMMAND ${CMAKE_COMMAND} -E touch ${work_dir}/npm-ci.stamp
      WORKING_DIRECTORY ${work_dir}
      DEPENDS ${source_dir}/package.json ${source_dir}/package-lock.json
      COMMENT "Installing ${what} (npm ci)"
      VERBATIM)
  endfunction()

  oxel_npm_ci(${OXEL_PAGE_SOURCE} ${OXEL_PAGE_WORK} "the page's packages")

  # The sources are copied afresh each time, so a file removed from src/ui/src
  # is gone from the build as well.
  file(GLOB_RECURSE OXEL_PAGE_SOURCES CONFIGURE_DEPENDS ${OXEL_PAGE_SOURCE}/src/*)
  # The backend address is built into the page; this file changes only with the
  # setting, and the page is built again when it does.
  set(OXEL_PAGE_SETTINGS ${OXEL_PAGE_WORK}/page-settings.txt)
  file(CONFIGURE OUTPUT ${OXEL_PAGE_SETTINGS} CONTENT "OXEL_SERVER_URL=${OXEL_SERVER_URL}\n")
  add_custom_command(
    OUTPUT ${OXEL_PAGE_DIR}/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${OXEL_PAGE_WORK}/src
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${OXEL_PAGE_SOURCE}/src ${OXEL_PAGE_WORK}/src
    COMMAND ${CMAKE_COMMAND} -E copy ${OXEL_PAGE_SOURCE}/index.html ${OXEL_PAGE_SOURCE}/vite.config.js
            ${OXEL_PAGE_WORK}
    COMMAND ${CMAKE_COMMAND} -E env OXEL_SERVER_URL=${OXEL_SERVER_URL}
            ${OXEL_NODE} node_modules/vite/bin/vite.js build --outDir ${OXEL_PAGE_DIR} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${OXEL_PAGE_WORK}
    DEPENDS ${OXEL_PAGE_WORK}/npm-ci.stamp ${OXEL_PAGE_SOURCES} ${OXEL_PAGE_SOURCE}/index.html
            ${OXEL_PAGE_SOURCE}/vite.config.js ${OXEL_PAGE_SETTINGS}
    COMMENT "Building the page (vite build)"
    VERBATIM)
endif()

add_subdirectory(${CMAKE_SOURCE_DIR}/tools/embed_page ${CMAKE_BINARY_DIR}/tools/embed_page)
add_custom_command(
  OUTPUT ${OXEL_PAGE_ASSETS_SOURCE}
  COMMAND oxel_embed_page ${OXEL_PAGE_DIR} ${OXEL_PAGE_ASSETS_SOURCE}
  DEPENDS oxel_embed_page ${OXEL_PAGE_DIR}/index.html
  COMMENT "Embedding the page"
  VERBATIM)
# A target of its own, so the page builds beside the C++ layers rather than
# after the libraries oxel_app links.
add_custom_target(oxel_page DEPENDS ${OXEL_PAGE_ASSETS_SOURCE})
target_sources(oxel_app PRIVATE ${OXEL_PAGE_ASSETS_SOURCE})
add_dependencies(oxel_app oxel_page)
