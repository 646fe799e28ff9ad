# Third-party libraries, all from Debian packages.
#
# The gRPC / protobuf / abseil stack is linked statically: every shared object
# costs start-up time, and the program runs before nearly every shell prompt.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Static where Debian ships the archive: each shared object costs start-up time.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# The package's own CMake target names the shared object; the static
# archive beside it is found by name instead.
find_library(RZ_YAML_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
find_path(RZ_YAML_INCLUDE yaml-cpp/yaml.h REQUIRED)
add_library(rz_yaml INTERFACE)
target_link_libraries(rz_yaml INTERFACE ${RZ_YAML_ARCHIVE})
target_include_directories(rz_yaml INTERFACE ${RZ_YAML_INCLUDE})
find_package(nlohmann_json REQUIRED)
pkg_check_modules(FUSE3 REQUIRED fuse3)
# libfuse3: the bucket mount (static, as above).
find_library(RZ_FUSE3_ARCHIVE NAMES libfuse3.a REQUIRED)
add_library(rz_fuse3 INTERFACE)
target_include_directories(rz_fuse3 INTERFACE ${FUSE3_INCLUDE_DIRS})
target_link_libraries(rz_fuse3 INTERFACE ${RZ_FUSE3_ARCHIVE} Threads::Threads dl rt)

set(RZ_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
file(GLOB RZ_ABSL_ARCHIVES ${RZ_LIBDIR}/libabsl_*.a)
set(RZ_GRPC_ARCHIVES
  ${RZ_LIBDIR}/libgrpc++.a ${RZ_LIBDIR}/libgrpc.a ${RZ_LIBDIR}/libupb.a
  ${RZ_LIBDIR}/libgpr.a ${RZ_LIBDIR}/libaddress_sorting.a ${RZ_LIBDIR}/libcares.a
  ${RZ_LIBDIR}/libre2.a ${RZ_LIBDIR}/libprotobuf.a)
foreach(a IN LISTS RZ_GRPC_ARCHIVES)
  if(NOT EXISTS ${a})
    message(FATAL_ERROR "missing static archive ${a}: run scripts/install-deps")
  endif()
endforeach()
# Schemas are added to the generated pool on first use, protobuf's own
# (LazyBuiltinDescriptors.cmake) and ours (Proto.cmake): a start-up saving,
# taken only where each rewrite confirms what it removes. OFF builds both as
# shipped (the sanitizer builds keep that way built).
option(RZ_LAZY_DESCRIPTORS "Add protobuf's and our schemas on first use instead of at start-up" ON)
if(RZ_LAZY_DESCRIPTORS)
  include(LazyBuiltinDescriptors)
  rz_lazy_protobuf_archive(${RZ_LIBDIR}/libprotobuf.a RZ_LAZY_PROTOBUF_ARCHIVE)
  list(TRANSFORM RZ_GRPC_ARCHIVES REPLACE "^${RZ_LIBDIR}/libprotobuf\\.a$" ${RZ_LAZY_PROTOBUF_ARCHIVE})
else()
  message(STATUS "Schemas are added at start-up (RZ_LAZY_DESCRIPTORS is OFF)")
endif()
# zlib too (gRPC's compression, the gzip members of packaged sources): one
# shared object fewer for the loader to map and relocate.
find_library(RZ_ZLIB_ARCHIVE NAMES libz.a REQUIRED)
add_library(rz_zlib INTERFACE)
target_link_libraries(rz_zlib INTERFACE ${RZ_ZLIB_ARCHIVE})

add_library(rz_grpc INTERFACE)
target_link_libraries(rz_grpc INTERFACE
  -Wl,--start-group ${RZ_GRPC_ARCHIVES} ${RZ_ABSL_ARCHIVES} ${RZ_ZLIB_ARCHIVE} -Wl,--end-group
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads dl rt atomic)

set(RZ_PROTOC /usr/bin/protoc)
set(RZ_GRPC_PLUGIN /usr/bin/grpc_cpp_plugin)
