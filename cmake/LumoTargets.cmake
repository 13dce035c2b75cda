# One way to declare a library folder and its tests.
#
#   lumo_library(NAME [DEPS target...])
#     Builds every src/**/*.cpp of the current folder into the static library NAME (an
#     interface library while the folder has no sources yet); include/ is its public
#     include folder.
#
#   lumo_tests(NAME [DEPS target...] [ENVIRONMENT var=value] [LABELS "label: part..."...])
#     Test sources sit beside what they test: tests/<module>/ holds the tests of one module of
#     src/ (or of one public header), and its fixture files in tests/<module>/data/. Labels are
#     set apart from folders: each label is one GoogleTest binary NAME_<label>_tests, built from
#     the parts its LABELS entry names, folders under tests/ or single files in them (a file
#     named on its own goes to that label, whatever its folder's label). A folder that no entry
#     names is a label of its own, so a new folder is picked up by the next configure. Each of
#     a binary's test cases is a ctest test of its own, named NAME_<label>:<Suite>.<Case> and
#     labelled <label> (lumo_gtest_cases), so that a failure names its case and ctest runs the
#     cases side by side. Every source sees LUMO_TEST_DATA_DIR as the data/ folder of its own
#     module folder; tests/ is on the include path, so that one module's tests may use another's
#     support header ("room/support.hpp"). Every test binary gets the header-only byte helpers
#     of lumo_test_bytes (lumo/testing/bytes.hpp). ENVIRONMENT (one variable) is set for every
#     case.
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
  cmake_parse_arguments(ARG "" "" "DEPS;ENVIRONMENT;LABELS" ${ARGN})
  set(tests "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  # The label table: lumo_label/<part> names the label of a folder or file under tests/.
  foreach(entry ${ARG_LABELS})
    if(NOT entry MATCHES "^([A-Za-z0-9_]+):(.*)$")
      message(FATAL_ERROR "lumo_tests(${name}): a LABELS entry reads \"label: part...\", not \"${entry}\"")
    endif()
    set(label ${CMAKE_MATCH_1})
    string(REGEX MATCHALL "[^ \t]+" parts "${CMAKE_MATCH_2}")
    foreach(part ${parts})
      if(NOT EXISTS "${tests}/${part}")
        message(FATAL_ERROR "lumo_tests(${name}): label ${label} names ${part}, which is not under tests/")
      endif()
      if(DEFINED lumo_label/${part})
        message(FATAL_ERROR "lumo_tests(${name}): ${part} is given two labels")
      endif()
      set(lumo_label/${part} ${label})
    endforeach()
  endforeach()

  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS "${tests}/*.cpp")
  set(labels)
  foreach(src ${all_srcs})
    file(RELATIVE_PATH rel "${tests}" "${src}")
    string(REGEX REPLACE "/.*" "" folder "${rel}")
    if(folder STREQUAL rel)
      message(FATAL_ERROR "lumo_tests(${name}): ${rel} belongs in the folder of the module it tests")
    endif()
    if(DEFINED lumo_label/${rel})
      set(label ${lumo_label/${rel}})
    elseif(DEFINED lumo_label/${folder})
      set(label ${lumo_label/${folder}})
    else()
      set(label ${folder})
    endif()
    list(APPEND labels ${label})
    list(APPEND srcs_${label} "${src}")
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_DEFINITIONS LUMO_TEST_DATA_DIR="${tests}/${folder}/data")
  endforeach()
  list(REMOVE_DUPLICATES labels)

  foreach(label ${labels})
    set(target ${name}_${label}_tests)
    add_executable(${target} ${srcs_${label}})
    target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src" "${tests}")
    target_link_libraries(${target} PRIVATE ${name} ${ARG_DEPS} lumo_test_bytes GTest::gtest GTest::gmock GTest::gtest_main)
    # Test sources are mostly GoogleTest scaffolding, whose optimisation under the sanitizers is
    # the larger part of the sanitizer tree's build; unoptimised they build about a third faster
    # and run no slower to speak of, while the libraries under test keep the tree's -O1. A test
    # source that carries code of its own worth optimising says so with LUMO_OPTIMIZED_TEST_SOURCES.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    target_compile_definitions(${target} PRIVATE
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
