# rz_lazy_protobuf_archive(<system libprotobuf.a> <output variable>)
# The rule of LazyDescriptors.cmake applied to the schemas compiled into
# protobuf itself (descriptor.proto, struct.proto, ...): a copy of the
# archive whose *.pb.o members lose the static initialiser that adds their
# file to the generated pool, so that protobuf adds each on first use, with
# the first of our schemas that imports it. Registering them all before main
# is more than half of the instructions of a short run.
#
# Each member's priority-102 initialiser must be exactly protoc's
# AddDescriptorsRunner (one tail call with the file's descriptor table); a
# member that holds anything else there fails the configure step rather
# than losing a static initialiser. Runs at configure time; a changed system
# archive re-runs it.
function(rz_lazy_protobuf_archive system_archive out_var)
  set(work ${CMAKE_BINARY_DIR}/lazy-protobuf)
  set(out ${work}/libprotobuf.a)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${system_archive} ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
  set(${out_var} ${out} PARENT_SCOPE)
  if(EXISTS ${out} AND NOT ${system_archive} IS_NEWER_THAN ${out}
     AND NOT ${CMAKE_CURRENT_FUNCTION_LIST_FILE} IS_NEWER_THAN ${out})
    return()
  endif()
  foreach(tool CMAKE_AR CMAKE_OBJCOPY CMAKE_OBJDUMP)
    if(NOT ${tool})
      message(FATAL_ERROR "lazy protobuf archive: ${tool} not found")
    endif()
  endforeach()

  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/members)
  execute_process(COMMAND ${CMAKE_AR} t ${system_archive}
    OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]+\\.pb\\.o" members "${listing}")
  if(NOT members)
    message(FATAL_ERROR "${system_archive}: no compiled schemas (*.pb.o) found")
  endif()
  execute_process(COMMAND ${CMAKE_AR} x ${system_archive} ${members}
    WORKING_DIRECTORY ${work}/members COMMAND_ERROR_IS_FATAL ANY)

  foreach(member IN LISTS members)
    set(object ${work}/members/${member})
    execute_process(COMMAND ${CMAKE_OBJDUMP} -dr --no-show-raw-insn ${object}
      OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
    # The initialiser's body: from its label to the next blank line.
    string(REGEX MATCH "<_GLOBAL__sub_I\\.00102_[^>]*>:\n([^\n]+\n)+" body "${dump}")
    string(REGEX MATCHALL "R_X86_64_[A-Z0-9_]+[ \t]+[^\n]+" relocations "${body}")
    set(runner FALSE)
    foreach(r IN LISTS relocations)
      if(r MATCHES "AddDescriptorsRunnerC[12]E")
        set(runner TRUE)
      elseif(NOT r MATCHES "[ \t](descriptor_table_[A-Za-z0-9_]+|\\.bss)[-+]")
        message(FATAL_ERROR "${member}: its priority-102 initialiser does more than "
                            "add the file's descriptors (${r})")
      endif()
    endforeach()
    if(NOT runner)
      message(FATAL_ERROR "${member}: expected protoc's AddDescriptorsRunner initialiser")
    endif()
    execute_process(COMMAND ${CMAKE_OBJCOPY}
      --remove-section=.init_array.00102 --remove-section=.rela.init_array.00102 ${object}
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  file(COPY_FILE ${system_archive} ${out}.tmp)
  execute_process(COMMAND ${CMAKE_AR} r ${out}.tmp ${members}
    WORKING_DIRECTORY ${work}/members COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${out}.tmp ${out})
  file(REMOVE_RECURSE ${work}/members)
endfunction()
