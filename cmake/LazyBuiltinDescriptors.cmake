# rz_lazy_protobuf_archive(<system libprotobuf.a> <output variable>)
# The rule of LazyDescriptors.cmake applied to the schemas compiled into
# protobuf itself (descriptor.proto, struct.proto, ...): a copy of the
# archive whose *.pb.o members lose the static initialiser that adds their
# file to the generated pool, so that protobuf adds each on first use, with
# the first of our schemas that imports it. Registering them all before main
# is more than half of the instructions of a short run.
#
# Each member's priority-102 initialisers must be exactly one, protoc's
# AddDescriptorsRunner (one tail call with the file's descriptor table, read
# from x86-64 relocations), and its .init_array.00102 must hold that one
# pointer. Where any of this cannot be confirmed (another architecture,
# archive or objdump, a tool missing or failing), configure says why in one
# line and <output variable> names the system archive, linked unchanged: a
# start-up saving never stops the build. Runs at configure time; the outcome
# is kept until the system archive, this file or the tools change.
function(rz_lazy_protobuf_archive system_archive out_var)
  set(work ${CMAKE_BINARY_DIR}/lazy-protobuf)
  set(out ${work}/libprotobuf.a)
  set(stamp ${work}/outcome)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${system_archive} ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  set(inputs "${system_archive}|${CMAKE_AR}|${CMAKE_OBJCOPY}|${CMAKE_OBJDUMP}")

  set(outcome "")
  if(EXISTS ${stamp} AND NOT ${system_archive} IS_NEWER_THAN ${stamp}
     AND NOT ${CMAKE_CURRENT_FUNCTION_LIST_FILE} IS_NEWER_THAN ${stamp})
    file(STRINGS ${stamp} kept)
    list(POP_FRONT kept kept_inputs kept_outcome)
    if(kept_inputs STREQUAL inputs AND (NOT kept_outcome STREQUAL "rewritten" OR EXISTS ${out}))
      set(outcome "${kept_outcome}")
    endif()
  endif()
  if("${outcome}" STREQUAL "")
    file(REMOVE_RECURSE ${work})
    _rz_rewrite_protobuf_archive(${system_archive} ${work} ${out} reason)
    if(NOT "${reason}" STREQUAL "")
      file(REMOVE_RECURSE ${work})
      set(outcome "${reason}")
    else()
      set(outcome "rewritten")
    endif()
    # The reason is kept as one line of the stamp (and read back as one item).
    string(REGEX REPLACE "[\r\n;]+" " " outcome "${outcome}")
    file(WRITE ${stamp} "${inputs}\n${outcome}\n")
  endif()

  if(outcome STREQUAL "rewritten")
    set(${out_var} ${out} PARENT_SCOPE)
  else()
    message(NOTICE "protobuf's own schemas are added at start-up (${outcome}): "
                   "linking ${system_archive} unchanged")
    set(${out_var} ${system_archive} PARENT_SCOPE)
  endif()
endfunction()

# Gives up the rewrite: <reason_var> in the caller of the function that calls
# this says why.
macro(_rz_lazy_archive_give_up why)
  set(${reason_var} "${why}" PARENT_SCOPE)
  return()
endmacro()

# Runs a tool, its output in stdout; a failure gives up.
macro(_rz_lazy_archive_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT rc EQUAL 0)
    string(STRIP "${stderr}" stderr)
    if(NOT "${stderr}" STREQUAL "")
      string(PREPEND stderr ": ")
    endif()
    _rz_lazy_archive_give_up("${ARGV0} failed (${rc})${stderr}")
  endif()
endmacro()

# Writes the rewritten copy to <out>, or sets <reason_var> to why it cannot.
function(_rz_rewrite_protobuf_archive system_archive work out reason_var)
  set(${reason_var} "" PARENT_SCOPE)
  foreach(tool CMAKE_AR CMAKE_OBJCOPY CMAKE_OBJDUMP)
    if(NOT ${tool})
      _rz_lazy_archive_give_up("${tool} not found")
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${work}/members)
  _rz_lazy_archive_run(${CMAKE_AR} t ${system_archive})
  string(REGEX MATCHALL "[^\n]+\\.pb\\.o" members "${stdout}")
  if(NOT members)
    _rz_lazy_archive_give_up("no compiled schemas (*.pb.o) in the archive")
  endif()
  _rz_lazy_archive_run(${CMAKE_AR} x ${system_archive} ${members} WORKING_DIRECTORY ${work}/members)

  foreach(member IN LISTS members)
    set(object ${work}/members/${member})
    _rz_lazy_archive_run(${CMAKE_OBJDUMP} -h -dr --no-show-raw-insn ${object})
    # One pointer in the section that is removed: nothing else is lost.
    if(NOT stdout MATCHES "[ \t]\\.init_array\\.00102[ \t]+0*8[ \t]")
      _rz_lazy_archive_give_up("${member}: no .init_array.00102 of one pointer")
    endif()
    string(REGEX MATCHALL "<_GLOBAL__sub_I\\.00102_[^>]*>:\n" labels "${stdout}")
    list(LENGTH labels count)
    if(NOT count EQUAL 1)
      _rz_lazy_archive_give_up("${member}: ${count} priority-102 initialisers, expected one")
    endif()
    # The initialiser's body: from its label to the next blank line.
    string(REGEX MATCH "<_GLOBAL__sub_I\\.00102_[^>]*>:\n([^\n]+\n)+" body "${stdout}")
    string(REGEX MATCHALL "R_X86_64_[A-Z0-9_]+[ \t]+[^\n]+" relocations "${body}")
    set(runner FALSE)
    foreach(r IN LISTS relocations)
      if(r MATCHES "AddDescriptorsRunnerC[12]E")
        set(runner TRUE)
      elseif(NOT r MATCHES "[ \t](descriptor_table_[A-Za-z0-9_]+|\\.bss)[-+]")
        _rz_lazy_archive_give_up("${member}: its priority-102 initialiser does more than "
                                 "add the file's descriptors (${r})")
      endif()
    endforeach()
    if(NOT runner)
      _rz_lazy_archive_give_up("${member}: no x86-64 call of protoc's AddDescriptorsRunner found")
    endif()
    _rz_lazy_archive_run(${CMAKE_OBJCOPY} --remove-section=.init_array.00102
            --remove-section=.rela.init_array.00102 ${object})
  endforeach()

  file(COPY_FILE ${system_archive} ${out}.tmp)
  _rz_lazy_archive_run(${CMAKE_AR} r ${out}.tmp ${members} WORKING_DIRECTORY ${work}/members)
  file(RENAME ${out}.tmp ${out})
  file(REMOVE_RECURSE ${work}/members)
endfunction()
