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

# korvalen_header_check()
#   An object library `header_check` with one generated source per header of
#   the libraries and tools (every folder the top level added, except tests/
#   and bench/), each including only that header: a header that compiles only
#   after something else was included first fails the regular build. It takes
#   the usage requirements of every library target of those folders and of
#   what the tests add to them (GoogleTest, the HTTP server library the
#   test-support headers serve with), and none of the sanitizer options (they
#   add nothing to a compile of declarations).
function(_korvalen_library_targets dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|INTERFACE|OBJECT)_LIBRARY$")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _korvalen_library_targets(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(korvalen_header_check)
  set(sources)
  set(libraries)
  get_property(dirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir ${dirs})
    if(dir MATCHES "/(tests|bench)$")
      continue()
    endif()
    _korvalen_library_targets(${dir} targets)
    list(APPEND libraries ${targets})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/*.h)
    foreach(header ${headers})
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${header})
      set(source ${CMAKE_BINARY_DIR}/header_check/${relative}.cpp)
      # CONFIGURE rewrites the file only when its text changes, so a
      # reconfigure recompiles nothing.
      file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${relative}\"\n")
      list(APPEND sources ${source})
    endforeach()
  endforeach()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(header_check OBJECT ${sources})
  target_link_libraries(header_check PRIVATE ${libraries} GTest::gmock PkgConfig::HTTPLIB)
  get_target_property(options header_check COMPILE_OPTIONS)
  list(FILTER options EXCLUDE REGEX "sanitize")
  set_target_properties(header_check PROPERTIES COMPILE_OPTIONS "${options};-g0")
endfunction()

# korvalen_add_version_record(DIR)
#   Adds the fixed-version record (cmake/file_version_record.cpp) to every
#   executable target defined in DIR and below.
function(korvalen_add_version_record dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/file_version_record.cpp)
      target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    korvalen_add_version_record(${subdir})
  endforeach()
endfunction()
