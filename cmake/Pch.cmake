# Precompiled headers. The gRPC, protobuf, GoogleTest and JSON headers are
# most of what a generated or test unit parses, and every unit parsed them
# again. Each kind of target below shares one precompiled header, built once
# per build folder: one per target would cost its compile time and some
# hundreds of MB each.
#
# Only third-party headers go in, so a file of ours still has to include
# what it uses (the build without them, -DRZ_PCH=OFF, stays a check of that).
# The libraries of the program take none: through a precompiled header GCC
# 12 reports libstdc++'s false -Warray-bounds and -Wstringop-overread
# findings in optimised code that inlines it, which it keeps quiet
# otherwise. ccache caches the units that use one given the sloppiness set
# on its launcher (CMakeLists.txt).
option(RZ_PCH "Share precompiled third-party headers between the units of a kind" ON)

set(RZ_PCH_STD <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <set>
  <string> <string_view> <thread> <unordered_map> <utility> <vector>)
set(RZ_PCH_PROTOBUF <google/protobuf/arena.h> <google/protobuf/arenastring.h>
  <google/protobuf/descriptor.h> <google/protobuf/extension_set.h>
  <google/protobuf/generated_enum_reflection.h> <google/protobuf/generated_message_bases.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/generated_message_util.h>
  <google/protobuf/io/coded_stream.h> <google/protobuf/map.h> <google/protobuf/map_entry.h>
  <google/protobuf/map_field_inl.h> <google/protobuf/message.h> <google/protobuf/metadata_lite.h>
  <google/protobuf/repeated_field.h> <google/protobuf/unknown_field_set.h>)
# What every generated gRPC header includes.
set(RZ_PCH_GRPC <grpcpp/client_context.h> <grpcpp/completion_queue.h>
  <grpcpp/generic/async_generic_service.h> <grpcpp/impl/codegen/proto_utils.h>
  <grpcpp/impl/codegen/server_callback_handlers.h> <grpcpp/impl/rpc_method.h>
  <grpcpp/impl/service_type.h> <grpcpp/server_context.h> <grpcpp/support/async_stream.h>
  <grpcpp/support/async_unary_call.h> <grpcpp/support/client_callback.h>
  <grpcpp/support/message_allocator.h> <grpcpp/support/method_handler.h>
  <grpcpp/support/server_callback.h> <grpcpp/support/status.h> <grpcpp/support/stub_options.h>
  <grpcpp/support/sync_stream.h>)
set(RZ_PCH_HEADERS_generated ${RZ_PCH_STD} ${RZ_PCH_PROTOBUF} ${RZ_PCH_GRPC})
set(RZ_PCH_HEADERS_test ${RZ_PCH_STD} ${RZ_PCH_PROTOBUF} ${RZ_PCH_GRPC}
  <google/protobuf/util/json_util.h> <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)

# rz_use_pch(<target> <kind>): <target> reuses the precompiled header of
# <kind> (generated or test), made by a small target of its own,
# rz_pch_<kind>, created with the first user in that user's folder (so with
# that folder's flags). The compiler rejects a header precompiled under other
# flags, so a kind's targets must share theirs.
function(rz_use_pch target kind)
  if(NOT RZ_PCH)
    return()
  endif()
  set(owner rz_pch_${kind})
  if(NOT TARGET ${owner})
    set(unit ${CMAKE_BINARY_DIR}/pch/${owner}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "// The unit that precompiles ${kind} headers.\n")
    add_library(${owner} OBJECT EXCLUDE_FROM_ALL ${unit})
    if(kind STREQUAL "generated")
      target_link_libraries(${owner} PRIVATE rz_generated_settings)
    else()
      target_link_libraries(${owner} PRIVATE rz_settings GTest::gtest)
    endif()
    target_precompile_headers(${owner} PRIVATE ${RZ_PCH_HEADERS_${kind}})
  endif()
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${owner})
  # GoogleTest's headers read the macro its package defines, so every test
  # unit defines it as the header was made with it, those of the fakes too.
  if(kind STREQUAL "test")
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  endif()
endfunction()
