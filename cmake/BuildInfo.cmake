# Version and commit of the build, fixed at BUILD time.
#
# Included from a CMakeLists.txt it defines orvel_build_info(<target>): a custom target that
# runs this same file in script mode on every build and writes build_info.cpp (kBuildVersion
# and kBuildCommit) only when its content changed, so an unchanged commit recompiles and
# relinks nothing. The commit is the first 8 hex digits of HEAD of the source tree, or
# "00000000" when the source tree is not the top of a git checkout.

if(CMAKE_SCRIPT_MODE_FILE)
  set(commit "00000000")
  find_program(git_program git)
  if(git_program)
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --show-toplevel HEAD
                    OUTPUT_VARIABLE git_out RESULT_VARIABLE git_rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(git_rc EQUAL 0)
      string(REPLACE "\n" ";" git_lines "${git_out}")
      list(LENGTH git_lines git_count)
      if(git_count EQUAL 2)
        list(GET git_lines 0 top)
        list(GET git_lines 1 head)
        file(REAL_PATH "${top}" top)
        file(REAL_PATH "${SOURCE_DIR}" source)
        # A source tree unpacked inside some other checkout must not take that checkout's commit.
        if(top STREQUAL source AND head MATCHES "^[0-9a-f]+$")
          string(SUBSTRING "${head}" 0 8 commit)
        endif()
      endif()
    endif()
  endif()

  set(content "// Written by cmake/BuildInfo.cmake at build time.
namespace orvel::console {
extern const char kBuildVersion[] = \"${VERSION}\";
extern const char kBuildCommit[] = \"${commit}\";
}  // namespace orvel::console
")
  set(old "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${OUTPUT}" "${content}")
  endif()
  return()
endif()

set(ORVEL_BUILD_INFO_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(orvel_build_info target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/build_info.cpp)
  add_custom_target(${target}_build_info
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
            -DOUTPUT=${out} -P ${ORVEL_BUILD_INFO_SCRIPT}
    BYPRODUCTS ${out}
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} ${target}_build_info)
endfunction()
