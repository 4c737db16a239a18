# Helpers that keep the per-folder CMakeLists.txt files short.
#
# korvalen_library(NAME [DEPS libs...])
#   A static library from every .cpp under the calling folder except tests
#   (*_test.cpp) and program entry points (*_main.cpp). Includes are rooted at
#   the repository.
# korvalen_tests(NAME [DEPS libs...])
#   One GoogleTest binary NAME_tests from every *_test.cpp under the folder,
#   each test registered with CTest, except the suite HelperMode: its tests
#   are the child side of multi-process tests, which start the binary with
#   --gtest_filter=HelperMode.<name>; on their own they would only skip.
function(korvalen_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cpp$")
  if(NOT srcs)
    # A folder with headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

function(korvalen_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "-HelperMode.*"
                       PROPERTIES ENVIRONMENT "KORVALEN_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
