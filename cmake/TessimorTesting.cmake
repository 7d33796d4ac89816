# GoogleTest programs of the project.
find_package(GTest REQUIRED)
include(GoogleTest)

# tessimor_add_test_suite(<name> SOURCES <files...> [LIBRARIES <targets...>] [PROCESSORS <n>])
# One GoogleTest program over the internal library; every test case becomes a CTest test, so
# ctest runs them in parallel. PROCESSORS reserves that many of ctest's parallel slots for each
# test, for tests whose several threads must keep up with fixed deadlines. A sanitizer makes every
# thread several times slower, so a sanitized build reserves twice as many for such tests: with
# the plain number, sanitized tests running side by side now and then starved each other's
# threads past the product's feedback deadlines.
function(tessimor_add_test_suite name)
  cmake_parse_arguments(ARG "" "PROCESSORS" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  if(TESSIMOR_SANITIZE AND ARG_PROCESSORS GREATER 1)
    math(EXPR ARG_PROCESSORS "${ARG_PROCESSORS} * 2")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tessimor_internal GTest::gmock GTest::gtest_main
    ${ARG_LIBRARIES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  tessimor_strict_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES PROCESSORS ${ARG_PROCESSORS})
endfunction()
