# Benchmark-only copies of the probe images for uefi_bench.py: the image's
# objects and libraries (link_boot_image), the payload object of the image
# copied, and the counter shims of uefi_bench_shim.S wrapped
# around the PE/COFF entry and the hand-over entry. Built only on request,
# by the target uefi_bench_images, into this directory's images/.

add_library(uefi_bench_shim OBJECT ${CMAKE_CURRENT_LIST_DIR}/uefi_bench_shim.S)
target_compile_options(uefi_bench_shim PRIVATE -march=armv7-a -marm -mfloat-abi=soft
  -Wa,--fatal-warnings)
set_target_properties(uefi_bench_shim PROPERTIES EXCLUDE_FROM_ALL ON)
add_custom_target(uefi_bench_images)

# The image's linker script, its layout checks naming the real entry
# points: with --wrap, the script's uefi_handover_entry and (in its checks)
# uefi_image_entry are the shims. The input section named after
# uefi_image_entry keeps its name.
file(READ ${BOOT_LINKER_SCRIPT} script)
string(REPLACE "uefi_handover_entry" "__real_uefi_handover_entry" script "${script}")
string(REPLACE "uefi_image_entry ==" "__real_uefi_image_entry ==" script "${script}")
set(UEFI_BENCH_LINKER_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/uefi_bench_image.ld)
file(CONFIGURE OUTPUT ${UEFI_BENCH_LINKER_SCRIPT} CONTENT "${script}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BOOT_LINKER_SCRIPT})

# add_uefi_bench_image(BASE): BASE-uefibench.img (.elf, .map, .syms) around
# the payload of the image BASE.
function(add_uefi_bench_image base)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/images)
  set(name ${base}-uefibench)
  set(elf ${dir}/${name}.elf)
  add_executable(${name}.elf EXCLUDE_FROM_ALL $<TARGET_OBJECTS:boot_asm>
    $<TARGET_OBJECTS:${base}_payload> $<TARGET_OBJECTS:uefi_bench_shim>)
  link_boot_image(${name}.elf ${dir} ${name} ${UEFI_BENCH_LINKER_SCRIPT}
    -Wl,--wrap=uefi_image_entry -Wl,--wrap=uefi_handover_entry)
  add_custom_command(TARGET ${name}.elf POST_BUILD
    COMMAND python3 ${TOP}/tools/check_image.py --elf ${elf} --readelf ${CMAKE_READELF}
            --nm ${CMAKE_NM} --syms-out ${dir}/${name}.syms
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${dir}/${name}.img
    VERBATIM)
  add_dependencies(uefi_bench_images ${name}.elf)
endfunction()

foreach(base probe-tiny probe-4m probe-40m)
  add_uefi_bench_image(${base})
endforeach()
