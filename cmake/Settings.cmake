# Shared compile settings. Every target of ours links rz_settings; generated
# code links rz_generated_settings (no warnings we could act on; -O0, which
# cuts the build of generated code by a third while the heavy lifting stays in
# the optimised protobuf runtime).
add_library(rz_settings INTERFACE)
target_compile_features(rz_settings INTERFACE cxx_std_20)
target_compile_options(rz_settings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
target_include_directories(rz_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
option(RZ_WARNINGS_AS_ERRORS "Fail the build on any compiler warning (CI)" OFF)
if(RZ_WARNINGS_AS_ERRORS)
  target_compile_options(rz_settings INTERFACE -Werror)
endif()

add_library(rz_generated_settings INTERFACE)
target_compile_features(rz_generated_settings INTERFACE cxx_std_20)
target_compile_options(rz_generated_settings INTERFACE -O0 -w)

set(CMAKE_CXX_EXTENSIONS OFF)

# Sources compile a few to a unit (a unity build): most of a unit's time is
# the gRPC, protobuf and standard headers it shares with its neighbours, and
# its debug information of them. CMake's own UNITY_BUILD names each source
# by its absolute path, so no two clones would share a compiler cache entry;
# rz_unity names them by their path below an include root instead. A file
# with compile definitions or options of its own keeps its own unit. Names
# local to a file must stay distinct within its library (RZ_UNITY=OFF
# compiles file by file).
option(RZ_UNITY "Compile sources in batches (unity build)" ON)
set(RZ_UNITY_BATCH 16 CACHE STRING "Sources per unit of a unity build")

# rz_unity(<target> <root> [<group>]): the target's .cpp files under <root>,
# which is on its include path, compile RZ_UNITY_BATCH to a unit, in their
# order. With <group>, a regular expression whose first group names a file's
# group (matched against its path below <root>), a unit holds the files of
# one group only.
function(rz_unity target root)
  set(group_of)
  if(ARGC GREATER 2)
    set(group_of "${ARGV2}")
  endif()
  if(NOT RZ_UNITY OR RZ_UNITY_BATCH LESS 2)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(batch)
  set(text)
  set(count 0)
  set(index 0)
  list(LENGTH srcs total)
  set(group)
  foreach(src IN LISTS srcs)
    math(EXPR total "${total} - 1")
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    cmake_path(IS_PREFIX root "${src}" NORMALIZE under)
    if(src MATCHES "\\.cpp$" AND under AND NOT defs AND NOT opts)
      file(RELATIVE_PATH rel ${root} ${src})
      if(group_of)
        set(this_group)
        if(rel MATCHES "${group_of}")
          set(this_group "${CMAKE_MATCH_1}")
        endif()
        # A file of another group starts a unit of its own.
        if(count GREATER 0 AND NOT this_group STREQUAL group)
          rz_unity_flush()
        endif()
        set(group "${this_group}")
      endif()
      string(APPEND text "#include \"${rel}\"\n")
      list(APPEND batch ${src})
      math(EXPR count "${count} + 1")
    endif()
    if(count EQUAL RZ_UNITY_BATCH OR (total EQUAL 0 AND count GREATER 0))
      rz_unity_flush()
    endif()
  endforeach()
endfunction()

# Ends rz_unity's current batch: a unit of its files (one file compiles as
# it is).
macro(rz_unity_flush)
  if(count GREATER 1)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    set_source_files_properties(${batch} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${unit})
    math(EXPR index "${index} + 1")
  endif()
  set(batch)
  set(text)
  set(count 0)
endmacro()

# Debug information is most of the bytes of every object and program, and
# each test program carries that of every library it links: it is kept
# compressed (zlib, which gdb, binutils and elfutils read as it is). Only
# sections the loader never maps change, so start-up does not.
target_compile_options(rz_settings INTERFACE -gz)
target_compile_options(rz_generated_settings INTERFACE -gz)
target_link_options(rz_settings INTERFACE -gz)

# Programs are linked with lld where it is installed (scripts/install-deps
# installs it): GNU ld took a minute or more over the program and each test
# program, one link at a time at the end of the build, lld a fraction of
# that. -O2 merges the debug strings' common tails, which keeps the programs
# no larger than GNU ld's. -z keep-text-section-prefix keeps the compiler's
# .text.startup (static initialisers), .text.unlikely and .text.hot sections
# together, as GNU ld's script does: otherwise lld spreads the initialisers
# over the whole text, and start-up faults in a page (and the kernel's
# fault-around, 64 KiB) for nearly each of them, a third more time and 5 MB
# more memory before `--help` prints. RZ_LINKER=default keeps the compiler's
# own.
set(RZ_LINKER lld CACHE STRING "Linker of our programs: lld, or default for the compiler's own")
if(RZ_LINKER STREQUAL "lld")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" RZ_HAVE_LLD)
  if(RZ_HAVE_LLD)
    target_link_options(rz_settings INTERFACE -fuse-ld=lld -Wl,-O2 -Wl,-z,keep-text-section-prefix)
  else()
    message(NOTICE "lld not found: programs are linked with the compiler's own linker (slower)")
  endif()
elseif(NOT RZ_LINKER STREQUAL "default")
  message(FATAL_ERROR "RZ_LINKER is lld or default, not '${RZ_LINKER}'")
endif()
# Our static libraries are thin archives: they name their objects instead of
# holding a second copy of them.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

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
# RZ_SANITIZE_SKIP names libraries of ours compiled as in the plain build
# (their code runs unchecked, and ccache serves it from that build), so that
# a sanitized build of a few tests does not recompile the whole program.
set(RZ_SANITIZE "" CACHE STRING "Sanitizers to build with (-fsanitize=...)")
set(RZ_SANITIZE_SKIP "" CACHE STRING "Libraries of ours left uninstrumented by RZ_SANITIZE (a list)")
if(RZ_SANITIZE)
  set(checked "$<NOT:$<IN_LIST:$<TARGET_PROPERTY:NAME>,${RZ_SANITIZE_SKIP}>>")
  # Compiled at -O1, the level the sanitizers are made for, and with line
  # tables only (-g1), which is all their reports use: each takes about a
  # third off the compile time of the plain build's -O2 -g.
  set(flags -fsanitize=${RZ_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1)
  # GCC's -fsanitize=thread defines __SANITIZE_THREAD__, and protobuf's
  # map_field.h then gives every map field two more members: instrumented
  # files would read each message with a map through other offsets than the
  # generated code and libprotobuf (built without it) write. Undefined, the
  # protobuf, gRPC and abseil headers read as in the plain build (abseil only
  # drops annotations of its own locks, whose code is not instrumented
  # anyway); libstdc++'s shared_ptr keeps its ThreadSanitizer-aware release
  # through _GLIBCXX_TSAN, which changes no layout. tests/proto/layout_test
  # fails where the layouts differ. Code of ours asks RZ_THREAD_SANITIZER.
  if(RZ_SANITIZE MATCHES "thread")
    list(APPEND flags -DRZ_THREAD_SANITIZER=1)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      list(APPEND flags -U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1)
    endif()
  endif()
  # Generated code (rz_generated_settings) is never instrumented and keeps
  # the plain build's flags: ccache then serves every generated file that a
  # sanitized build compiles as the plain build does (the gRPC stubs).
  target_compile_options(rz_settings INTERFACE "$<${checked}:${flags}>")
  target_link_options(rz_settings INTERFACE -fsanitize=${RZ_SANITIZE})
  unset(checked)
  unset(flags)
endif()

# The program runs before nearly every shell prompt, so its start-up is kept
# near that of a process that only exits: linked non-PIE (addresses fixed at
# link time instead of tens of thousands of relocations at each start) and
# with the C++ runtime and libgcc inside (two fewer shared objects to load).
# Every C++ library it links is a static archive, so one C++ runtime serves
# the whole process.
function(rz_program_link target)
  target_link_options(${target} PRIVATE -no-pie -static-libstdc++ -static-libgcc)
endfunction()
