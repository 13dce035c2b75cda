# Imported targets for the system libraries the project links. Every library folder links
# these names; nothing else looks packages up.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

# ngtcp2 (QUIC) as scripts/build-ngtcp2 builds it from Debian's source package with our patches
# (scripts/ngtcp2/): the packaged 0.12.1 arms no probe timer for packets that carry only
# DATAGRAM frames, nor for the PINGs it adds to acknowledgements and keep-alives. Static
# libraries, their symbols hidden; GnuTLS below completes them.
set(LUMO_NGTCP2_DIR "${CMAKE_SOURCE_DIR}/build/deps/ngtcp2" CACHE PATH
    "ngtcp2 built by scripts/build-ngtcp2 (headers and static libraries)")
foreach(lib ngtcp2 ngtcp2_crypto_gnutls)
  if(NOT EXISTS "${LUMO_NGTCP2_DIR}/lib/lib${lib}.a")
    message(FATAL_ERROR "${LUMO_NGTCP2_DIR}/lib/lib${lib}.a is missing: run scripts/install-deps "
                        "(or scripts/build-ngtcp2)")
  endif()
endforeach()
add_library(lumo_ngtcp2 STATIC IMPORTED)
set_target_properties(lumo_ngtcp2 PROPERTIES IMPORTED_LOCATION "${LUMO_NGTCP2_DIR}/lib/libngtcp2.a"
                      INTERFACE_INCLUDE_DIRECTORIES "${LUMO_NGTCP2_DIR}/include"
                      INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
add_library(lumo_ngtcp2_crypto_gnutls STATIC IMPORTED)
set_target_properties(lumo_ngtcp2_crypto_gnutls PROPERTIES
                      IMPORTED_LOCATION "${LUMO_NGTCP2_DIR}/lib/libngtcp2_crypto_gnutls.a"
                      INTERFACE_LINK_LIBRARIES "lumo_ngtcp2;PkgConfig::GNUTLS")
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
