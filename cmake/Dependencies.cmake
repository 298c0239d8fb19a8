# Libraries are installed by name (scripts/setup on Debian, Homebrew on macOS);
# nothing is vendored.
find_package(Threads REQUIRED)
if(APPLE)
  include(${CMAKE_CURRENT_LIST_DIR}/StaticDependencies.cmake)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(JPEG REQUIRED)
if(APPLE)
  velastro_require_static(OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY JPEG_LIBRARY)
endif()
find_package(Boost 1.81 REQUIRED)   # header-only parts: Beast, Asio, JSON, URL

find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
add_library(velastro_xxhash INTERFACE)
target_include_directories(velastro_xxhash SYSTEM INTERFACE ${XXHASH_INCLUDE_DIR})
# Inlined form: no library to link, and the compiler sees the whole hash.
target_compile_definitions(velastro_xxhash INTERFACE XXH_INLINE_ALL)

add_library(velastro_boost INTERFACE)
target_link_libraries(velastro_boost INTERFACE Boost::headers)
target_compile_definitions(velastro_boost INTERFACE
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB BOOST_ALL_NO_LIB
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
