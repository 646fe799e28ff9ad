cmake_minimum_required(VERSION 3.25)
# Configures the project with stand-in objdumps that cannot confirm the
# rewrite of protobuf's archive: configure must succeed, say so in one line,
# and link the program with the system archive unchanged. The real objdump
# last shows that the same check sees the rewritten copy.
set(scratch ${WORK_DIR}/build)
set(bin ${WORK_DIR}/bin)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${bin})
find_program(objdump objdump REQUIRED)

# name|stand-in's body (no semicolons: they would split the list)
set(cases
  "other architecture|${objdump} \"$@\" | sed 's/R_X86_64_/R_AARCH64_/g'"
  "no output|exit 0"
  "fails|echo 'objdump: file format not recognized' >&2 && exit 1"
  "real|exec ${objdump} \"$@\"")
set(failures 0)
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^|]+)\\|(.*)$" case "${case}")
  set(name "${CMAKE_MATCH_1}")
  set(body "${CMAKE_MATCH_2}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(tool ${bin}/objdump-${id})
  file(WRITE ${tool} "#!/bin/sh\n${body}\n")
  file(CHMOD ${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # One folder for every case: the later configures change only objdump.
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${scratch} -G ${GENERATOR}
                          -DRZ_BUILD_TESTS=OFF -DCMAKE_OBJDUMP=${tool}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "[^\n]*added at start-up[^\n]*" notes "${out}${err}")
  list(LENGTH notes note_count)
  set(link "")
  if(EXISTS ${scratch}/build.ninja)
    file(STRINGS ${scratch}/build.ninja link REGEX "^build src/ruridez-evu: ")
  endif()
  set(wrong "")
  if(NOT rc EQUAL 0)
    set(wrong "configure failed (${rc}): ${err}")
  elseif(name STREQUAL "real")
    if(NOT note_count EQUAL 0)
      set(wrong "a note with the real objdump: ${notes}")
    elseif(NOT link MATCHES "[ /]lazy-protobuf/libprotobuf\\.a ")
      set(wrong "the program does not link the rewritten archive: ${link}")
    endif()
  elseif(NOT note_count EQUAL 1 OR NOT notes MATCHES "^protobuf's own schemas are added at start-up \\(.+\\): linking ${LIBDIR}/libprotobuf\\.a unchanged$")
    set(wrong "expected one line saying the rewrite is off, got ${note_count}: ${notes}")
  elseif(NOT link MATCHES " ${LIBDIR}/libprotobuf\\.a " OR link MATCHES "lazy-protobuf")
    set(wrong "the program does not link the system archive: ${link}")
  endif()
  if(NOT "${wrong}" STREQUAL "")
    message(SEND_ERROR "${name}: ${wrong}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: ${notes}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
