# One way to declare a library folder and its tests.
#
#   lumo_library(NAME [DEPS target...])
#     Builds every src/**/*.cpp of the current folder into the static library NAME (an
#     interface library while the folder has no sources yet); include/ is its public
#     include folder.
#
#   lumo_tests(NAME [DEPS target...] [ENVIRONMENT var=value])
#     Every sub-folder tests/<label>/ becomes one GoogleTest binary NAME_<label>_tests. Each
#     of its test cases is a ctest test of its own, named NAME_<label>:<Suite>.<Case> and
#     labelled <label> (lumo_gtest_cases), so that a failure names its case and ctest runs the
#     cases side by side. A new folder under tests/ is picked up by the next configure. Every
#     test binary gets the header-only byte helpers of lumo_test_bytes (lumo/testing/bytes.hpp).
#     ENVIRONMENT (one variable) is set for every case.
#
#   lumo_gtest_cases(TARGET LABEL PREFIX [ENVIRONMENT var=value])
#     Registers every case of the GoogleTest binary TARGET as above.

set(LUMO_TEST_REPORTS "${CMAKE_BINARY_DIR}/test-reports" CACHE PATH "Where the test suites write JUnit XML")

include(GoogleTest)

function(lumo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c"
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.S")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include")
      target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    endif()
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(lumo_tests name)
  if(NOT LUMO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;ENVIRONMENT" ${ARGN})
  file(GLOB label_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*")
  foreach(dir ${label_dirs})
    if(NOT IS_DIRECTORY "${dir}")
      continue()
    endif()
    get_filename_component(label "${dir}" NAME)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
    if(NOT srcs)
      continue()
    endif()
    set(target ${name}_${label}_tests)
    add_executable(${target} ${srcs})
    target_include_directories(${target} PRIVATE "${dir}" "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PRIVATE ${name} ${ARG_DEPS} lumo_test_bytes GTest::gtest GTest::gmock GTest::gtest_main)
    # Test sources are mostly GoogleTest scaffolding, whose optimisation under the sanitizers is
    # the larger part of the sanitizer tree's build; unoptimised they build about a third faster
    # and run no slower to speak of, while the libraries under test keep the tree's -O1. A test
    # source that carries code of its own worth optimising says so with LUMO_OPTIMIZED_TEST_SOURCES.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    target_compile_definitions(${target} PRIVATE
      LUMO_TEST_DATA_DIR="${dir}/data"
      LUMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      LUMO_BINARY_DIR="${CMAKE_BINARY_DIR}"
      LUMO_MODELS_DIR="${LUMO_MODELS_DIR}"
      LUMO_PYTHON="${LUMO_PYTHON}")
    lumo_gtest_cases(${target} ${label} ${name}_${label} ENVIRONMENT ${ARG_ENVIRONMENT})
  endforeach()
  foreach(src ${LUMO_OPTIMIZED_TEST_SOURCES})
    set_source_files_properties("${src}" PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Debug>:-O1>")
  endforeach()
endfunction()

# The cases are listed when ctest starts (PRE_TEST), not after each link: building never runs
# a test binary, and a binary that has not changed is not asked again. Listing a sanitizer
# build of a large binary on a busy machine can take a while, hence the generous limit.
# Parameterised cases keep GoogleTest's own names (NO_PRETTY_VALUES), which are what
# --gtest_filter takes; the pretty form would append the parameter's bytes to named cases.
#
# With a process per case, what a binary made once for all its cases is made per case. The
# test certificates (lumo/testing/pki.hpp) take several certtool runs: the cases of a tree share
# one set per day in its test-pki folder (LUMO_TEST_PKI_CACHE).
function(lumo_gtest_cases target label prefix)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  set(properties LABELS ${label} TIMEOUT 600 ENVIRONMENT "LUMO_TEST_PKI_CACHE=${CMAKE_BINARY_DIR}/test-pki")
  if(ARG_ENVIRONMENT)
    # One variable, as a second property: a list value would be split into property names on
    # its way to ctest.
    list(LENGTH ARG_ENVIRONMENT count)
    if(count GREATER 1 OR NOT ARG_ENVIRONMENT MATCHES "^([^=]+)=(.*)$")
      message(FATAL_ERROR "lumo_gtest_cases(${target}): ENVIRONMENT takes one NAME=value")
    endif()
    list(APPEND properties ENVIRONMENT_MODIFICATION "${CMAKE_MATCH_1}=set:${CMAKE_MATCH_2}")
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}:"
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
endfunction()

function(lumo_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
