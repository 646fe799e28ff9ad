# Shared compile settings. Every target of ours links rz_settings; generated
# code links rz_generated_settings (no warnings we could act on; -O0, which
# cuts the build of generated code by a third while the heavy lifting stays in
# the optimised protobuf runtime).
add_library(rz_settings INTERFACE)
target_compile_features(rz_settings INTERFACE cxx_std_20)
target_compile_options(rz_settings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(rz_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)

add_library(rz_generated_settings INTERFACE)
target_compile_features(rz_generated_settings INTERFACE cxx_std_20)
target_compile_options(rz_generated_settings INTERFACE -O0 -w)

set(CMAKE_CXX_EXTENSIONS OFF)

# A folder library may have no sources yet; give it an empty unit.
function(rz_nonempty_sources var name)
  if(NOT ${var})
    set(f ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${f} "")
    set(${var} ${f} PARENT_SCOPE)
  endif()
endfunction()

# Sanitizers for every target of ours (a second build folder in CI), for
# example -DRZ_SANITIZE=address,undefined. Any finding ends the process.
set(RZ_SANITIZE "" CACHE STRING "Sanitizers to build with (-fsanitize=...)")
if(RZ_SANITIZE)
  target_compile_options(rz_settings INTERFACE -fsanitize=${RZ_SANITIZE} -fno-sanitize-recover=all
                                               -fno-omit-frame-pointer)
  target_link_options(rz_settings INTERFACE -fsanitize=${RZ_SANITIZE})
endif()
