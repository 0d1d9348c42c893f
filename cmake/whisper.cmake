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

if(NOT EXISTS "${OXEL_WHISPER_SOURCE_DIR}/.oxel-verified")
  get_filename_component(_oxel_deps_dir "${OXEL_WHISPER_SOURCE_DIR}" DIRECTORY)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "OXEL_DEPS_DIR=${_oxel_deps_dir}" "${CMAKE_SOURCE_DIR}/scripts/fetch-whisper"
    RESULT_VARIABLE _oxel_fetch_rc)
  if(NOT _oxel_fetch_rc EQUAL 0 OR NOT EXISTS "${OXEL_WHISPER_SOURCE_DIR}/.oxel-verified")
    message(FATAL_ERROR "whisper.cpp source missing in ${OXEL_WHISPER_SOURCE_DIR}: run scripts/setup")
  endif()
endif()

function(oxel_add_whisper)
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  # Under TSan the engine is a set of shared libraries, so that tests/tsan.supp can
  # leave its own threads' copies unchecked (called_from_lib): checked and reported,
  # they make a transcription take minutes.
  if(OXEL_TSAN)
    set(BUILD_SHARED_LIBS ON)
  endif()
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_ALL_WARNINGS OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_SDL2 OFF)
  set(GGML_ALL_WARNINGS OFF)
  set(GGML_BUILD_TESTS OFF)
  set(GGML_BUILD_EXAMPLES OFF)
  set(GGML_OPENMP OFF)
  set(GGML_BLAS OFF)
  set(GGML_CCACHE OFF)
  set(GGML_BACKEND_DL OFF)
  set(GGML_NATIVE ${OXEL_WHISPER_NATIVE})
  # The sanitizer builds check our code; the engine runs uninstrumented.
  add_subdirectory("${OXEL_WHISPER_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
endfunction()
oxel_add_whisper()
