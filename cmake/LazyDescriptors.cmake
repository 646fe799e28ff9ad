# cmake -DFILE=<x.pb.cc> -P LazyDescriptors.cmake
# Removes the one object through which protoc's C++ output adds the file's
# descriptors to the generated pool during static initialisation. Without it
# protobuf adds a file (and its imports) the first time one of its types'
# descriptors is asked for, so a run pays only for the schemas it touches.
# Lookups by name in the generated pool see only files added so far: code
# that finds a type by name calls rzproto::RegisterAllSchemas() first.
#
# The object is taken out only where the file holds it exactly once, on a
# line of its own in protoc's form; otherwise the file stays as protoc wrote
# it (its schemas are then added at start-up) and one line says why, so that
# another protoc costs start-up time, never the build. Included (not run as a
# script) it defines rz_take_out_descriptor_runner() for the configure-time
# probe of cmake/Proto.cmake.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# rz_take_out_descriptor_runner(<x.pb.cc> <reason variable>)
# Rewrites the file and sets <reason variable> to "", or leaves the file
# unchanged and sets it to why the object could not be confirmed.
function(rz_take_out_descriptor_runner file reason_var)
  file(READ "${file}" text)
  string(REGEX MATCHALL "AddDescriptorsRunner" mentions "${text}")
  list(LENGTH mentions count)
  if(NOT count EQUAL 1)
    set(${reason_var} "${count} mentions of AddDescriptorsRunner, expected one" PARENT_SCOPE)
    return()
  endif()
  # The whole line, and nothing but the one declaration on it.
  set(id "[A-Za-z0-9_]+")
  string(REGEX MATCH "\n(PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_(${id})\\(&descriptor_table_(${id})\\);)\n"
         found "${text}")
  if(NOT found OR NOT CMAKE_MATCH_2 STREQUAL CMAKE_MATCH_3)
    set(${reason_var} "AddDescriptorsRunner not in protoc's form" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "// Force running AddDescriptors() at dynamic initialization time.\n${CMAKE_MATCH_1}\n"
                 "${CMAKE_MATCH_1}\n" text "${text}")
  string(REPLACE "${CMAKE_MATCH_1}\n"
                 "// Descriptors are added on first use (cmake/LazyDescriptors.cmake).\n" text "${text}")
  file(WRITE "${file}" "${text}")
  set(${reason_var} "" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  rz_take_out_descriptor_runner("${FILE}" reason)
  if(NOT "${reason}" STREQUAL "")
    get_filename_component(name "${FILE}" NAME)
    message(NOTICE "${name}: schemas added at start-up (${reason})")
  endif()
endif()
