# Imported targets for the system libraries the project links. Every library folder links
# these names; nothing else looks packages up.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
find_package(ZLIB REQUIRED)

# Standalone Asio (header only).
add_library(lumo_asio INTERFACE)
# Asio 1.22 decides between aligned_alloc and operator new by whether a standard header
# came before it, so two files could pair different allocation and release functions;
# fix the choice. Its coroutine frame recycling trips g++ 12's new/delete pairing check.
target_compile_definitions(lumo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_DISABLE_STD_ALIGNED_ALLOC ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
target_link_libraries(lumo_asio INTERFACE Threads::Threads)

set(Python3_EXECUTABLE "${LUMO_PYTHON}")
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)

if(LUMO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LUMO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
