# rz_generate_protos(OUT_SRCS OUT_HDRS PROTO_ROOT <dir> FILES <rel paths>...)
# Runs protoc and grpc_cpp_plugin once per schema file. Every file yields a
# .pb.cc and a .grpc.pb.cc under ${CMAKE_CURRENT_BINARY_DIR}/gen.
function(rz_generate_protos out_srcs out_hdrs)
  cmake_parse_arguments(P "" "PROTO_ROOT" "FILES" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen})
  set(srcs)
  set(hdrs)
  foreach(rel IN LISTS P_FILES)
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(o ${gen}/${stem}.pb.cc ${gen}/${stem}.grpc.pb.cc)
    set(h ${gen}/${stem}.pb.h ${gen}/${stem}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${o} ${h}
      COMMAND ${RZ_PROTOC} -I ${P_PROTO_ROOT} -I /usr/include
              --cpp_out=${gen} --grpc_out=${gen}
              --plugin=protoc-gen-grpc=${RZ_GRPC_PLUGIN} ${P_PROTO_ROOT}/${rel}
      DEPENDS ${P_PROTO_ROOT}/${rel} ${RZ_PROTOC}
      COMMENT "protoc ${rel}" VERBATIM)
    list(APPEND srcs ${o})
    list(APPEND hdrs ${h})
  endforeach()
  set(${out_srcs} ${srcs} PARENT_SCOPE)
  set(${out_hdrs} ${hdrs} PARENT_SCOPE)
endfunction()
