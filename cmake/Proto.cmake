# rz_generate_protos(OUT_SRCS OUT_HDRS PROTO_ROOT <dir> FILES <rel paths>...
#                    [NO_GRPC <rel paths>...])
# Runs protoc once per schema file into ${CMAKE_CURRENT_BINARY_DIR}/gen: every
# file yields a .pb.cc/.pb.h; a file that declares a service also yields a
# .grpc.pb.cc/.grpc.pb.h, unless it is listed under NO_GRPC (services that
# never travel over gRPC). Schemas without a service get no gRPC output: the
# empty stub units would still pull in the whole gRPC header set, which costs
# seconds per file. Each schema is a configure dependency, so adding a
# service re-runs CMake and the gRPC output appears.
function(rz_generate_protos out_srcs out_hdrs)
  cmake_parse_arguments(P "" "PROTO_ROOT" "FILES;NO_GRPC" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen})
  set(srcs)
  set(hdrs)
  foreach(rel IN LISTS P_FILES)
    set(path ${P_PROTO_ROOT}/${rel})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(STRINGS ${path} service_lines REGEX "^[ \t]*service[ \t]")
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(o ${gen}/${stem}.pb.cc)
    set(h ${gen}/${stem}.pb.h)
    set(grpc_args)
    if(service_lines AND NOT rel IN_LIST P_NO_GRPC)
      list(APPEND o ${gen}/${stem}.grpc.pb.cc)
      list(APPEND h ${gen}/${stem}.grpc.pb.h)
      set(grpc_args --grpc_out=${gen} --plugin=protoc-gen-grpc=${RZ_GRPC_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${o} ${h}
      COMMAND ${RZ_PROTOC} -I ${P_PROTO_ROOT} -I /usr/include --cpp_out=${gen} ${grpc_args} ${path}
      DEPENDS ${path} ${RZ_PROTOC}
      COMMENT "protoc ${rel}" VERBATIM)
    list(APPEND srcs ${o})
    list(APPEND hdrs ${h})
  endforeach()
  set(${out_srcs} ${srcs} PARENT_SCOPE)
  set(${out_hdrs} ${hdrs} PARENT_SCOPE)
endfunction()
