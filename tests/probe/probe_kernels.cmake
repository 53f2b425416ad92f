# The probe kernel's payload sizes: tiny (the bare probe), a few MiB and
# about 40 MiB of hard-to-compress padding. Called from the directory that
# links the images, so that their payload rules see these files.
# A third field sets the header flags: uefi, uefi4m and uefi40m are the
# tiny, the 4 MiB and the 40 MiB probe with PROBE_FLAG_WAIT, which stay
# alive after their report; uefidraw also has PROBE_FLAG_DRAW and draws on
# the framebuffer first.
function(add_probe_kernels)
  set(dir ${CMAKE_BINARY_DIR}/kernels)
  foreach(variant tiny:0 4m:0x400000 40m:0x2800000 uefi:0:1 uefi4m:0x400000:1 uefidraw:0:3
      uefi40m:0x2800000:1)
    string(REPLACE ":" ";" parts ${variant})
    list(GET parts 0 tag)
    list(GET parts 1 total)
    set(flags)
    list(LENGTH parts fields)
    if(fields GREATER 2)
      list(GET parts 2 flags)
    endif()
    set(out ${dir}/probe-${tag}.bin)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND python3 ${TOP}/tests/probe/make_probe.py ${PROBE_BIN} ${out} ${total} ${flags}
      DEPENDS probe.elf ${TOP}/tests/probe/make_probe.py)
    add_custom_target(probe_kernel_${tag} DEPENDS ${out})
    set_property(GLOBAL PROPERTY "KERNEL_TARGET:${out}" probe_kernel_${tag})
    string(TOUPPER ${tag} TAG)
    set(PROBE_KERNEL_${TAG} ${out} PARENT_SCOPE)
  endforeach()
endfunction()
