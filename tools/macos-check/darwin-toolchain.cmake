# Configures the macOS build on Linux, to check what CMake generates for it
# (tools/macos-check/link-facts.py): clang with an Apple target, the
# stand-in codesign, lipo and otool beside this file, and no SDK. Nothing
# configured with it can be built: there is no Apple linker or SDK here.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 23.0)   # the Darwin of macOS 14
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "")

find_program(VELASTRO_CHECK_CLANG NAMES clang-16 clang REQUIRED)
find_program(VELASTRO_CHECK_CLANGXX NAMES clang++-16 clang++ REQUIRED)
set(CMAKE_C_COMPILER ${VELASTRO_CHECK_CLANG})
set(CMAKE_CXX_COMPILER ${VELASTRO_CHECK_CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${VELASTRO_CHECK_CLANGXX})
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET arm64-apple-macos14.0)
  # The compilers cannot link for this target; configure needs no program.
  set(CMAKE_${lang}_COMPILER_WORKS TRUE)
endforeach()
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# An empty directory stands in for the SDK so that CMake asks no xcrun.
set(CMAKE_OSX_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/bin CACHE PATH "")
list(PREPEND CMAKE_PROGRAM_PATH ${CMAKE_CURRENT_LIST_DIR}/bin)
# There are no macOS headers to try: what FindThreads would find out is a
# fact of macOS, where libSystem holds the POSIX threads (no -lpthread).
set(CMAKE_HAVE_LIBC_PTHREAD TRUE CACHE INTERNAL "")
