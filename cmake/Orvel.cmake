# Helpers shared by the component folders.

# Tests that start the programs find them through test_paths.h. The absolute paths live in that
# one generated header rather than in compile definitions, so only the files that include it
# differ between two checkouts and the compiler cache serves every other file to a fresh clone.
set(ORVEL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${ORVEL_GENERATED_DIR}/test_paths.h CONTENT
     "#pragma once\n#define ORVEL_BUILD_DIR \"${PROJECT_BINARY_DIR}\"\n#define ORVEL_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\"\n#define ORVEL_SSH_TEST_PROXY \"${PROJECT_BINARY_DIR}/tests/integration/ssh/ssh_test_proxy\"\n")

# orvel_library(<name> SOURCES ... [DEPS ...])
# A static library orvel_<name> (alias orvel::<name>); includes are relative to src/.
function(orvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvel_${name} STATIC ${ARG_SOURCES})
  add_library(orvel::${name} ALIAS orvel_${name})
  target_include_directories(orvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvel_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Tests not yet ported to Windows, which the Windows build leaves out: they call POSIX functions
# or drive shell scripts, or expect "/" in the paths the domain code builds; docs/windows.md
# lists what each needs.
set(ORVEL_WINDOWS_PENDING_TESTS capabilities_test desktop_logic_test files_test search_test
    tools_exec_test tools_net_screenshot_test tools_process_test)

# orvel_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable registered with CTest as one test.
function(orvel_test name)
  if(NOT ORVEL_BUILD_TESTS OR (WIN32 AND name IN_LIST ORVEL_WINDOWS_PENDING_TESTS))
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                                             ${ORVEL_GENERATED_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    # setenv, mkdtemp and friends for tests written against POSIX.
    target_compile_options(${name} PRIVATE
                           -include ${PROJECT_SOURCE_DIR}/src/platform/windows/test_compat.h)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "ORVEL_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
