# Helpers that keep the per-folder CMakeLists.txt files short.
#
# korvalen_library(NAME [DEPS libs...])
#   A static library from every .cpp under the calling folder except tests
#   (*_test.cpp), program entry points (*_main.cpp) and the files of subfolders
#   that have a CMakeLists.txt of their own (their own library). Includes are
#   rooted at the repository.
# korvalen_tests(NAME [DEPS libs...])
#   One GoogleTest binary NAME_tests from every *_test.cpp under the folder
#   (subfolders with their own CMakeLists.txt left out),
#   each test registered with CTest, except the suite HelperMode: its tests
#   are the child side of multi-process tests, which start the binary with
#   --gtest_filter=HelperMode.<name>; on their own they would only skip.
# Drops from the list named by `var` the files of subfolders of the calling
# folder that build a target of their own.
function(korvalen_drop_own_subfolders var)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(kept)
  foreach(file ${${var}})
    set(own FALSE)
    foreach(list ${lists})
      get_filename_component(dir ${list} DIRECTORY)
      string(FIND "${file}" "${dir}/" at)
      if(at EQUAL 0)
        set(own TRUE)
      endif()
    endforeach()
    if(NOT own)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

function(korvalen_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cpp$")
  korvalen_drop_own_subfolders(srcs)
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
  korvalen_drop_own_subfolders(srcs)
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
