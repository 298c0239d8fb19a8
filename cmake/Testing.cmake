# GoogleTest: Debian's compiled libraries are built against libstdc++, so a
# libc++ build compiles them from Debian's source package instead.
if(VELASTRO_GTEST_FROM_SOURCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)  # GoogleTest 1.11 and later name them itself
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# velastro_test(NAME SOURCES... LIBS... [LABELS...] [OFF_MAC REASON]) builds
# one test executable and registers its cases with CTest. LABELS are added to
# every case. Every test runs on a Mac unless OFF_MAC says why it cannot
# (it drives the simulated Mac, or Linux's /proc); on macOS such a test is
# not built, and configure lists it with its reason.
function(velastro_test name)
  cmake_parse_arguments(T "" "OFF_MAC" "SOURCES;LIBS;LABELS" ${ARGN})
  if(APPLE AND T_OFF_MAC)
    message(STATUS "Not run on macOS: ${name} (${T_OFF_MAC})")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock velastro_warnings)
  if(APPLE)
    # The tests' build of the trust check, whose objects come ahead of the
    # app's in velastro_native (agent/platform_darwin/CMakeLists.txt).
    target_link_libraries(${name} PRIVATE velastro_trust_test_anchors)
  endif()
  target_compile_definitions(${name} PRIVATE
    VELASTRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELASTRO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${T_LABELS}")
endfunction()
