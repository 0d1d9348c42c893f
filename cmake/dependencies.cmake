find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The desktop shell: window and web view, the tray's menu over D-Bus.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4 dbusmenu-gtk3-0.4)
# The page's assets are stored compressed in the program.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# Loopback servers for tests and the stand-in backend.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

include(${CMAKE_CURRENT_LIST_DIR}/whisper.cmake)
# Standalone Asio, header only.
add_library(oxel_asio INTERFACE)
target_compile_definitions(oxel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio picks aligned_alloc/free or operator new/delete for its coroutine frames by
# whether a standard header came before it, so two files could free each other's
# frames the wrong way (ASan's alloc-dealloc-mismatch): every file gets the same.
target_compile_definitions(oxel_asio INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Under clang, Asio looks for <experimental/coroutine> only; libstdc++ has <coroutine>.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(oxel_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
