cmake_minimum_required(VERSION 3.25)
# The build's two targets over this build folder: the default one builds the
# program and nothing under tests/ (the README's first command), and `tests`
# builds every program a test runs, so that no test is left "Not Run" by
# scripts/test.
find_program(NINJA ninja REQUIRED)
# Every command each target runs, built or not, one a line.
execute_process(COMMAND ${NINJA} -C ${BINARY_DIR} -t commands all
  OUTPUT_VARIABLE all_commands COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL " -o tests/[^ \n]+" test_outputs "${all_commands}")
if(test_outputs)
  message(FATAL_ERROR "the default build builds test code:${test_outputs}")
endif()
string(FIND "${all_commands}" " -o src/ruridez-evu " at)
if(at EQUAL -1)
  message(FATAL_ERROR "the default build does not link src/ruridez-evu")
endif()

execute_process(COMMAND ${NINJA} -C ${BINARY_DIR} -t commands tests
  OUTPUT_VARIABLE tests_commands COMMAND_ERROR_IS_FATAL ANY)
# The program of every test, as CTest's own files name it (CTest leaves out
# the command of a test whose program is not built yet).
file(GLOB_RECURSE ctest_files ${BINARY_DIR}/CTestTestfile.cmake)
set(missing)
foreach(f IN LISTS ctest_files)
  file(STRINGS ${f} lines REGEX "^add_test\\(")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^add_test\\(\\[=\\[([^]]+)\\]=\\] \"([^\"]+)\"")
      message(FATAL_ERROR "unexpected test line in ${f}: ${line}")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(program ${CMAKE_MATCH_2})
    cmake_path(IS_PREFIX BINARY_DIR "${program}" NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH rel ${BINARY_DIR} ${program})
      string(FIND "${tests_commands}" " -o ${rel} " at)
      if(at EQUAL -1)
        list(APPEND missing "${name} (${rel})")
      endif()
    endif()
  endforeach()
endforeach()
if(missing)
  message(FATAL_ERROR "the target tests does not build what these run: ${missing}")
endif()
