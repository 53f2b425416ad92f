# The probe kernel's payload sizes: tiny (the bare probe), a few MiB and
# about 40 MiB of hard-to-compress padding. Called from the directory that
# links the images, so that their payload rules see these files.
# A third field sets the header flags: uefi, uefi4m and uefi40m are the
# tiny, the 4 MiB and the 40 MiB probe with PROBE_FLAG_WAIT, which stay
# alive after their report; uefidraw also has PROBE_FLAG_DRAW and draws on
# the framebuffer first.
# A fourth field "code" pads with real A32 code mixed with random bytes
# instead (the benchmark payloads code4m and code40m): the executable
# sections of the cross toolchain's own A32 libraries.
function(add_probe_kernels)
  set(dir ${CMAKE_BINARY_DIR}/kernels)

  # The A32 multilibs of the toolchain (ARM state, not Thumb), and what of
  # their libraries is installed.
  set(archives)
  foreach(multilib "-marm" "-marm;-march=armv5te+fp;-mfloat-abi=softfp"
                   "-marm;-march=armv5te+fp;-mfloat-abi=hard")
    foreach(lib libc.a libm.a libstdc++.a libgcc.a)
      execute_process(COMMAND ${CMAKE_C_COMPILER} ${multilib} -print-file-name=${lib}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
        list(APPEND archives ${path})
      endif()
    endforeach()
  endforeach()
  set(corpus ${dir}/a32-code-corpus.bin)
  add_custom_command(OUTPUT ${corpus}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND python3 ${TOP}/tests/bench/make_code_corpus.py ${corpus} ${archives}
    DEPENDS ${TOP}/tests/bench/make_code_corpus.py ${archives})

  foreach(variant tiny:0 4m:0x400000 40m:0x2800000 uefi:0:1 uefi4m:0x400000:1 uefidraw:0:3
                  uefi40m:0x2800000:1 code4m:0x400000::code code40m:0x2800000::code)
    string(REPLACE ":" ";" parts ${variant})
    list(GET parts 0 tag)
    list(GET parts 1 total)
    set(flags)
    set(code)
    set(code_depends)
    list(LENGTH parts fields)
    if(fields GREATER 2)
      list(GET parts 2 flags)
    endif()
    if(fields GREATER 3)
      set(code --code ${corpus})
      set(code_depends ${corpus})
    endif()
    set(out ${dir}/probe-${tag}.bin)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND python3 ${TOP}/tests/probe/make_probe.py ${PROBE_BIN} ${out} ${total} ${flags}
              ${code}
      DEPENDS probe.elf ${TOP}/tests/probe/make_probe.py ${code_depends})
    add_custom_target(probe_kernel_${tag} DEPENDS ${out})
    set_property(GLOBAL PROPERTY "KERNEL_TARGET:${out}" probe_kernel_${tag})
    string(TOUPPER ${tag} TAG)
    set(PROBE_KERNEL_${TAG} ${out} PARENT_SCOPE)
  endforeach()
endfunction()
