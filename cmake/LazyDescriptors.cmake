# cmake -DFILE=<x.pb.cc> -P LazyDescriptors.cmake
# Removes the one object through which protoc's C++ output adds the file's
# descriptors to the generated pool during static initialisation. Without it
# protobuf adds a file (and its imports) the first time one of its types'
# descriptors is asked for, so a run pays only for the schemas it touches.
# Lookups by name in the generated pool see only files added so far: code
# that finds a type by name calls rzproto::RegisterAllSchemas() first.
# Fails when the object is not found exactly once, so that a protoc whose
# output differs is noticed at build time.
set(marker "static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_")
file(READ "${FILE}" text)
string(FIND "${text}" "${marker}" at)
string(FIND "${text}" "${marker}" last REVERSE)
if(at EQUAL -1 OR NOT at EQUAL last)
  message(FATAL_ERROR "${FILE}: expected one AddDescriptorsRunner object")
endif()
# Cut the whole line the marker sits on.
string(SUBSTRING "${text}" 0 ${at} head)
string(FIND "${head}" "\n" line_start REVERSE)
math(EXPR line_start "${line_start} + 1")
string(SUBSTRING "${text}" ${at} -1 tail)
string(FIND "${tail}" "\n" line_end)
math(EXPR line_end "${at} + ${line_end} + 1")
string(SUBSTRING "${text}" 0 ${line_start} before)
string(SUBSTRING "${text}" ${line_end} -1 after)
string(REPLACE "// Force running AddDescriptors() at dynamic initialization time.\n" "" before "${before}")
file(WRITE "${FILE}" "${before}// Descriptors are added on first use (cmake/LazyDescriptors.cmake).\n${after}")
