find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
# Loopback servers for tests and the stand-in backend.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(oxel_deps INTERFACE)
target_link_libraries(oxel_deps INTERFACE
  Threads::Threads nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  ICU::uc ICU::i18n PkgConfig::PULSE PkgConfig::X11)
include(${CMAKE_CURRENT_LIST_DIR}/whisper.cmake)
target_link_libraries(oxel_deps INTERFACE whisper)
# Standalone Asio, header only.
target_compile_definitions(oxel_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Under clang, Asio looks for <experimental/coroutine> only; libstdc++ has <coroutine>.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(oxel_deps INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
