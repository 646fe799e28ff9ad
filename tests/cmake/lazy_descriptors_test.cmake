cmake_minimum_required(VERSION 3.25)
# Runs the rewrite of a generated schema file as the build does, on protoc's
# output and on forms it cannot confirm: those must stay as protoc wrote them,
# with one line that says so, and never fail the build.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/probe.proto "syntax = \"proto3\";\npackage probe;\nmessage M {\n  int32 a = 1;\n}\n")
execute_process(COMMAND ${PROTOC} -I ${WORK_DIR} --cpp_out=${WORK_DIR} ${WORK_DIR}/probe.proto
  COMMAND_ERROR_IS_FATAL ANY)
file(READ ${WORK_DIR}/probe.pb.cc protoc_output)
set(runner "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_probe_2eproto(&descriptor_table_probe_2eproto);\n")
string(FIND "${protoc_output}" "${runner}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "this protoc writes no AddDescriptorsRunner line:\n${protoc_output}")
endif()

# Forms another protoc might write, each made from this protoc's output.
string(REPLACE "${runner}" "" no_runner "${protoc_output}")
string(REPLACE "${runner}" "${runner}${runner}" twice "${protoc_output}")
string(REPLACE "${runner}" "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2\nstatic ::_pbi::AddDescriptorsRunner dynamic_init_dummy_probe_2eproto(&descriptor_table_probe_2eproto);\n"
       split "${protoc_output}")
string(REPLACE "${runner}" "static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_probe_2eproto(&descriptor_table_probe_2eproto);\n"
       unattributed "${protoc_output}")
string(REPLACE "dynamic_init_dummy_probe_2eproto(" "dynamic_init_dummy_other_2eproto(" other_table "${protoc_output}")

set(failures 0)
foreach(case protoc_output no_runner twice split unattributed other_table)
  set(file ${WORK_DIR}/${case}.pb.cc)
  file(WRITE ${file} "${${case}}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DFILE=${file} -P ${SOURCE_DIR}/cmake/LazyDescriptors.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${file} after)
  string(STRIP "${out}${err}" said)
  set(wrong "")
  if(NOT rc EQUAL 0)
    set(wrong "the rewrite failed (${rc}): ${said}")
  elseif(case STREQUAL "protoc_output")
    string(REPLACE "// Force running AddDescriptors() at dynamic initialization time.\n${runner}"
                   "// Descriptors are added on first use (cmake/LazyDescriptors.cmake).\n" expected "${protoc_output}")
    if(NOT after STREQUAL expected)
      set(wrong "not rewritten to the expected text:\n${after}")
    elseif(NOT said STREQUAL "")
      set(wrong "said: ${said}")
    endif()
  elseif(NOT after STREQUAL ${case})
    set(wrong "the file was changed")
  elseif(NOT said MATCHES "^${case}\\.pb\\.cc: schemas added at start-up \\([^\n]+\\)$")
    set(wrong "expected one line saying the file is kept, got: ${said}")
  endif()
  if(NOT "${wrong}" STREQUAL "")
    message(SEND_ERROR "${case}: ${wrong}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
