# whisper.cpp 1.9.1 with ggml, built from the source tree that scripts/fetch-whisper
# unpacks (nothing of it is committed). CPU only, static, without OpenMP, and
# without our warning flags, which live on `oxel_flags` alone.
if(DEFINED ENV{OXEL_DEPS_DIR})
  set(_oxel_deps_default "$ENV{OXEL_DEPS_DIR}")
else()
  set(_oxel_deps_default "${CMAKE_SOURCE_DIR}/.deps")
endif()
set(OXEL_WHISPER_SOURCE_DIR "${_oxel_deps_default}/whisper.cpp-1.9.1" CACHE PATH "whisper.cpp source tree")
option(OXEL_WHISPER_NATIVE "Tune ggml for the build machine's processor" ON)
string(TOUPPER "${CMAKE_BUILD_TYPE}" _oxel_config)

if(NOT EXISTS "${OXEL_WHISPER_SOURCE_DIR}/.oxel-verified")
  get_filename_component(_oxel_deps_dir "${OXEL_WHISPER_SOURCE_DIR}" DIRECTORY)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "OXEL_DEPS_DIR=${_oxel_deps_dir}" "${CMAKE_SOURCE_DIR}/scripts/fetch-whisper"
    RESULT_VARIABLE _oxel_fetch_rc)
  if(NOT _oxel_fetch_rc EQUAL 0 OR NOT EXISTS "${OXEL_WHISPER_SOURCE_DIR}/.oxel-verified")
    message(FATAL_ERROR "whisper.cpp source missing in ${OXEL_WHISPER_SOURCE_DIR}: run scripts/setup")
  endif()
endif()

# The engine runs uninstrumented in every build (the sanitizer builds check our code),
# so it is built once per kind in a tree of its own that all the checkout's build trees
# share: the plain, ASan and fuzz builds link the same static libraries. Under TSan it
# is a set of shared libraries, so that tests/tsan.supp can leave its own threads'
# copies unchecked (called_from_lib): checked and reported, they make a transcription
# take minutes. The system compiler builds it, whichever compiler builds our code.
set(OXEL_WHISPER_BUILD_ROOT "${CMAKE_SOURCE_DIR}/build-whisper" CACHE PATH
    "Where whisper.cpp and ggml are built, shared by the build trees")

set(_oxel_whisper_shared OFF)
if(OXEL_TSAN)
  set(_oxel_whisper_shared ON)
endif()
set(_oxel_whisper_args -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  "-DCMAKE_C_FLAGS_${_oxel_config}=${CMAKE_C_FLAGS_${_oxel_config}}"
  "-DCMAKE_CXX_FLAGS_${_oxel_config}=${CMAKE_CXX_FLAGS_${_oxel_config}}"
  -DBUILD_SHARED_LIBS=${_oxel_whisper_shared}
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_SERVER=OFF
  -DWHISPER_ALL_WARNINGS=OFF -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF
  -DGGML_ALL_WARNINGS=OFF -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF -DGGML_OPENMP=OFF
  -DGGML_BLAS=OFF -DGGML_CCACHE=OFF -DGGML_BACKEND_DL=OFF -DGGML_NATIVE=${OXEL_WHISPER_NATIVE})
foreach(_oxel_lang C CXX)
  if(CMAKE_${_oxel_lang}_COMPILER_LAUNCHER)
    list(APPEND _oxel_whisper_args "-DCMAKE_${_oxel_lang}_COMPILER_LAUNCHER=${CMAKE_${_oxel_lang}_COMPILER_LAUNCHER}")
  endif()
endforeach()
# One tree per set of settings, so that differently configured build trees never
# reconfigure each other's.
string(SHA1 _oxel_whisper_key "${OXEL_WHISPER_SOURCE_DIR};${_oxel_whisper_args}")
string(SUBSTRING "${_oxel_whisper_key}" 0 12 _oxel_whisper_key)
if(_oxel_whisper_shared)
  set(OXEL_WHISPER_BUILD_DIR "${OXEL_WHISPER_BUILD_ROOT}/shared-${_oxel_whisper_key}")
else()
  set(OXEL_WHISPER_BUILD_DIR "${OXEL_WHISPER_BUILD_ROOT}/static-${_oxel_whisper_key}")
endif()

function(oxel_build_whisper)
  # Build trees configured side by side take turns.
  file(MAKE_DIRECTORY "${OXEL_WHISPER_BUILD_ROOT}")
  file(LOCK "${OXEL_WHISPER_BUILD_DIR}.lock" GUARD FUNCTION TIMEOUT 3600)
  set(jobs)
  if(DEFINED ENV{OXEL_JOBS})
    set(jobs -j $ENV{OXEL_JOBS})
  endif()
  if(NOT EXISTS "${OXEL_WHISPER_BUILD_DIR}/build.ninja")
    message(STATUS "Configuring whisper.cpp and ggml in ${OXEL_WHISPER_BUILD_DIR}")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env --unset=CC --unset=CXX --unset=CFLAGS --unset=CXXFLAGS
              ${CMAKE_COMMAND} -S "${OXEL_WHISPER_SOURCE_DIR}" -B "${OXEL_WHISPER_BUILD_DIR}" ${_oxel_whisper_args}
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(REMOVE "${OXEL_WHISPER_BUILD_DIR}/CMakeCache.txt")
      message(FATAL_ERROR "Configuring whisper.cpp failed:\n${out}")
    endif()
  endif()
  message(STATUS "Building whisper.cpp and ggml in ${OXEL_WHISPER_BUILD_DIR}")
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${OXEL_WHISPER_BUILD_DIR}" --target whisper ${jobs}
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Building whisper.cpp failed:\n${out}")
  endif()
endfunction()
oxel_build_whisper()

# Imported targets for what was built, linked the way the engine's own build links them.
function(oxel_import_whisper)
  set(dir "${OXEL_WHISPER_BUILD_DIR}")
  foreach(lib whisper:src ggml:ggml/src ggml-base:ggml/src ggml-cpu:ggml/src)
    string(REPLACE ":" ";" lib "${lib}")
    list(GET lib 0 name)
    list(GET lib 1 sub)
    # The engine's own build puts shared libraries into bin/, archives beside their sources.
    if(_oxel_whisper_shared)
      add_library(${name} SHARED IMPORTED GLOBAL)
      set(location "${dir}/bin/lib${name}${CMAKE_SHARED_LIBRARY_SUFFIX}")
    else()
      add_library(${name} STATIC IMPORTED GLOBAL)
      set(location "${dir}/${sub}/lib${name}${CMAKE_STATIC_LIBRARY_SUFFIX}")
    endif()
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${location}")
  endforeach()
  set_target_properties(whisper PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OXEL_WHISPER_SOURCE_DIR}/include;${OXEL_WHISPER_SOURCE_DIR}/ggml/include"
    INTERFACE_LINK_LIBRARIES "ggml;Threads::Threads")
  set_target_properties(ggml PROPERTIES INTERFACE_LINK_LIBRARIES "ggml-cpu;ggml-base")
  set_target_properties(ggml-cpu PROPERTIES INTERFACE_LINK_LIBRARIES "ggml-base")
  set_target_properties(ggml-base PROPERTIES INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
  if(_oxel_whisper_shared)
    set_property(TARGET ggml-base APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS GGML_SHARED)
    set_property(TARGET ggml-cpu APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS GGML_BACKEND_SHARED)
  endif()
endfunction()
oxel_import_whisper()
