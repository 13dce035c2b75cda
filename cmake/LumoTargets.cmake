# One way to declare a library folder and its tests.
#
#   lumo_library(NAME [DEPS target...])
#     Builds every src/**/*.cpp of the current folder into the static library NAME (an
#     interface library while the folder has no sources yet); include/ is its public
#     include folder.
#
#   lumo_tests(NAME [DEPS target...])
#     Every sub-folder tests/<label>/ becomes one GoogleTest binary NAME_<label>_tests,
#     registered with ctest under the label <label>. Each binary writes a JUnit XML report
#     into ${LUMO_TEST_REPORTS} so the test runner can count test cases.

set(LUMO_TEST_REPORTS "${CMAKE_BINARY_DIR}/test-reports" CACHE PATH "Where test binaries write JUnit XML")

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
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB label_dirs LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/tests/*")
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
    target_link_libraries(${target} PRIVATE ${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      LUMO_TEST_DATA_DIR="${dir}/data"
      LUMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      LUMO_BINARY_DIR="${CMAKE_BINARY_DIR}"
      LUMO_MODELS_DIR="${LUMO_MODELS_DIR}"
      LUMO_PYTHON="${LUMO_PYTHON}")
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES
      LABELS ${label}
      TIMEOUT 600
      ENVIRONMENT "GTEST_OUTPUT=xml:${LUMO_TEST_REPORTS}/${target}.xml")
  endforeach()
endfunction()

function(lumo_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
