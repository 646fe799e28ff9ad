# rz_add_gtest(<name> SOURCE <file> PROGRAM <program> [STARTS_PROGRAM] LIBS ...)
# registers the tests of one file as the CTest entry <name>: a process of its
# own that runs only that file's tests (--tests_in, tests/support/test_main.cpp).
# The file joins <program>, which the files of one area share: every test
# program links the gRPC stack and our libraries, so one per file would cost
# a link and some 100 MB of disk each. With RZ_TEST_PROGRAMS=file each file
# gets a program of its own named <name> instead: the default of sanitized
# builds, which build only the tests they run (scripts/sanitize), so that
# they compile no other test; a stage that runs every test of its areas
# asks for area programs. STARTS_PROGRAM: the tests start the built or the
# fixture program, so both are built before the test program. Tests run
# with a private HOME so none of them reads the real one.
if(RZ_SANITIZE)
  set(default file)
else()
  set(default area)
endif()
set(RZ_TEST_PROGRAMS ${default} CACHE STRING "Test programs: one per area (area) or one per test file (file)")
unset(default)
set_property(CACHE RZ_TEST_PROGRAMS PROPERTY STRINGS area file)
if(NOT RZ_TEST_PROGRAMS MATCHES "^(area|file)$")
  message(FATAL_ERROR "RZ_TEST_PROGRAMS is area or file, not '${RZ_TEST_PROGRAMS}'")
endif()

# build/test_programs.txt: each entry's name and program, a line each, for
# scripts that build the programs of some tests (scripts/sanitize).
set(RZ_TEST_PROGRAM_LIST ${PROJECT_BINARY_DIR}/test_programs.txt)
file(WRITE ${RZ_TEST_PROGRAM_LIST} "")

# Tests that each spend most of a minute waiting out the program's own
# limits run as CTest entries of their own, beside the rest of their file's
# tests rather than after them: <file's entry> <gtest test> <own entry>.
set(RZ_TEST_OWN_ENTRIES
  core_fdio_test StoppableWriter.AnOutputThatTakesNothingIsGivenUpAfterTheIdleLimit core_fdio_idle_limit_test
  core_fdio_test StoppableWriter.AReaderThatTakesBytesGetsThemAll core_fdio_reader_test)

function(rz_add_gtest name)
  cmake_parse_arguments(T "STARTS_PROGRAM" "SOURCE;PROGRAM" "LIBS" ${ARGN})
  set(program ${T_PROGRAM})
  # In a sanitized build a file whose tests start the program keeps a
  # program of its own: its area's program then needs no build of ours.
  if(RZ_TEST_PROGRAMS STREQUAL "file" OR NOT program OR (RZ_SANITIZE AND T_STARTS_PROGRAM))
    set(program ${name})
  endif()
  if(NOT TARGET ${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE rz_settings rz_test_main GTest::gtest GTest::gmock)
  endif()
  target_sources(${program} PRIVATE ${T_SOURCE})
  target_link_libraries(${program} PRIVATE ${T_LIBS})
  if(T_STARTS_PROGRAM)
    add_dependencies(${program} ruridez-evu ruridez-evu-fixture)
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${T_SOURCE})
  set(entries ${name})
  set(filter_of_${name})
  set(left_out)
  set(own ${RZ_TEST_OWN_ENTRIES})
  while(own)
    list(POP_FRONT own file_entry test entry)
    if(file_entry STREQUAL name)
      list(APPEND entries ${entry})
      set(filter_of_${entry} --gtest_filter=${test})
      list(APPEND left_out ${test})
    endif()
  endwhile()
  if(left_out)
    list(JOIN left_out ":" left_out)
    set(filter_of_${name} --gtest_filter=-${left_out})
  endif()
  foreach(entry IN LISTS entries)
    add_test(NAME ${entry} COMMAND ${program} --tests_in=${rel} ${filter_of_${entry}})
    file(APPEND ${RZ_TEST_PROGRAM_LIST} "${entry} ${program}\n")
    set_tests_properties(${entry} PROPERTIES
      ENVIRONMENT "RZ_BIN=$<TARGET_FILE:ruridez-evu>;RZ_FIXTURE_BIN=$<TARGET_FILE:ruridez-evu-fixture>;RZ_SOURCE_DIR=${PROJECT_SOURCE_DIR};RZ_BINARY_DIR=${PROJECT_BINARY_DIR}"
      TIMEOUT 300)
  endforeach()
endfunction()

# rz_add_tests_target(<name> <folder>...): a target that builds every program
# of the folders (and their subfolders), which are added EXCLUDE_FROM_ALL.
function(rz_add_tests_target name)
  set(programs)
  set(folders ${ARGN})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND programs ${t})
      endif()
    endforeach()
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
  list(REMOVE_DUPLICATES programs)
  add_custom_target(${name})
  add_dependencies(${name} ${programs})
endfunction()
