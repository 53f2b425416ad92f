# Compile flags of the boot image and the function that links an image
# around a kernel file. Included by the cross build only.

# The bare path runs on every processor from ARMv4 on, with the MMU off:
# A32 state, no unaligned access, position-independent code whose only
# load-time fix-up is the GOT. GCC's own freestanding headers only.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE GCC_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include-fixed
                OUTPUT_VARIABLE GCC_INCLUDE_FIXED_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

set(BOOT_ARCH_FLAGS -march=armv4 -marm -mfloat-abi=soft -mno-unaligned-access)
set(BOOT_COMPILE_FLAGS
  ${BOOT_ARCH_FLAGS}
  -fpic -ffreestanding -fno-common
  -ffunction-sections -fdata-sections
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  # Joined to their directories, so that a path with spaces stays one argument.
  -nostdinc "-isystem${TOP}/boot/freestanding" "-isystem${GCC_INCLUDE_DIR}"
  "-isystem${GCC_INCLUDE_FIXED_DIR}"
  -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -std=gnu++17>
  $<$<COMPILE_LANGUAGE:C>:-std=gnu11>
  $<$<COMPILE_LANGUAGE:ASM>:-Wa,--fatal-warnings>
)

# The decoder's code generation, chosen by instruction counts (tests/bench,
# probe-code4m against XZ Embedded alone at -O3 -march=armv5te): -march
# stays armv4, so every object is still ARMv4 code. Plain -march=armv4
# tunes for the ARM7TDMI; the ARM1136's in-order pipeline model, which
# suits the in-order ARMv7-A cores as well, gives the fewest instructions
# of the tunings tried (ARM926, StrongARM, XScale, Cortex-A5/A7/A8/A9/A15).
# Unrolling the decoder's loops gains about 1.3% on top.
set(BOOT_DECODER_TUNE -mtune=arm1136j-s)
set(BOOT_DECODER_UNROLL -funroll-loops)

# boot_target_library(NAME SOURCES... [OPT level]): a static library built
# with the bare path's flags.
function(boot_target_library name)
  cmake_parse_arguments(A "" "OPT" "SOURCES;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(NOT A_OPT)
    set(A_OPT -O2)
  endif()
  target_compile_options(${name} PRIVATE ${BOOT_COMPILE_FLAGS} ${A_OPT})
  target_include_directories(${name} PRIVATE ${TOP}/include ${TOP}/boot ${A_INCLUDES})
endfunction()

set(BOOT_LINKER_SCRIPT ${TOP}/boot/image.ld)

# link_boot_image(TARGET DIR NAME SCRIPT [LINK_OPTIONS...]): links TARGET
# (the image's objects) with the image's libraries into DIR/NAME.elf with
# the linker script SCRIPT, keeping the relocations for the build check.
function(link_boot_image target dir name script)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir}
                        LINK_DEPENDS ${script} LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE ${BOOT_ARCH_FLAGS}
    -nostdlib -nostartfiles -static -Wl,--gc-sections -Wl,--emit-relocs
    -Wl,--no-warn-rwx-segments -Wl,-T,${script} -Wl,-Map,${dir}/${name}.map ${ARGN})
  target_link_libraries(${target} PRIVATE -Wl,--start-group
    tovak_uefi boot_decompress boot_probe boot_libfdt boot_libfdt_read boot_string gcc
    -Wl,--end-group)
endfunction()

# add_boot_image(NAME KERNEL file [OUTPUT path] [TRUNCATE bytes])
# Compresses KERNEL into a payload and links the image NAME.img (plus
# NAME.elf, NAME.map and NAME.syms) in the current binary directory; OUTPUT
# copies the image to a further path.
function(add_boot_image name)
  cmake_parse_arguments(A "" "KERNEL;OUTPUT;TRUNCATE" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/images)
  set(xz ${dir}/${name}.payload.xz)
  set(size ${dir}/${name}.payload.size)
  if(NOT A_TRUNCATE)
    set(A_TRUNCATE 0)
  endif()
  add_custom_command(
    OUTPUT ${xz} ${size}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${TOP}/tools/make_payload.sh ${A_KERNEL} ${xz} ${size} ${A_TRUNCATE}
    DEPENDS ${A_KERNEL} ${TOP}/tools/make_payload.sh
    COMMENT "Compressing ${A_KERNEL} for ${name}")

  # One source file per image, so that each payload object depends on its
  # own payload files only.
  set(payload_source ${dir}/${name}.payload.S)
  file(WRITE ${payload_source}.in
    "#define PAYLOAD_XZ \"${xz}\"\n#define PAYLOAD_SIZE \"${size}\"\n#include \"${TOP}/boot/payload.S\"\n")
  configure_file(${payload_source}.in ${payload_source} COPYONLY)
  add_library(${name}_payload OBJECT ${payload_source})
  target_compile_options(${name}_payload PRIVATE ${BOOT_ARCH_FLAGS})
  set_source_files_properties(${payload_source} PROPERTIES OBJECT_DEPENDS "${xz};${size}")
  add_custom_target(${name}_payload_files DEPENDS ${xz} ${size})
  add_dependencies(${name}_payload ${name}_payload_files)
  # A kernel built here (the probe kernels) is made by one target only, so
  # that parallel builds never run its rule twice.
  get_property(kernel_target GLOBAL PROPERTY "KERNEL_TARGET:${A_KERNEL}")
  if(kernel_target)
    add_dependencies(${name}_payload_files ${kernel_target})
  endif()

  set(elf ${dir}/${name}.elf)
  add_executable(${name}.elf $<TARGET_OBJECTS:boot_asm> $<TARGET_OBJECTS:${name}_payload>)
  link_boot_image(${name}.elf ${dir} ${name} ${BOOT_LINKER_SCRIPT})

  set(img ${dir}/${name}.img)
  add_custom_command(TARGET ${name}.elf POST_BUILD
    COMMAND python3 ${TOP}/tools/check_image.py --elf ${elf} --readelf ${CMAKE_READELF}
            --nm ${CMAKE_NM} --pre-fixup $<TARGET_FILE:boot_probe> $<TARGET_FILE:boot_string>
            $<TARGET_FILE:boot_libfdt_read>
            --bare-path $<TARGET_FILE:boot_decompress> $<TARGET_FILE:boot_probe>
            $<TARGET_FILE:boot_string> $<TARGET_FILE:boot_libfdt_read> $<TARGET_OBJECTS:boot_asm>
            --no-got $<TARGET_FILE:tovak_uefi> $<TARGET_FILE:boot_libfdt>
            --forbid-symbol __aeabi_uldivmod __aeabi_ldivmod
            --syms-out ${dir}/${name}.syms
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${img}
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${name}.elf)
  # The copy is a rule of its own, so that a copy removed after a failed
  # build is made again even when the image itself is up to date.
  if(A_OUTPUT)
    add_custom_command(OUTPUT ${A_OUTPUT}
      COMMAND ${CMAKE_COMMAND} -E copy ${img} ${A_OUTPUT}
      DEPENDS ${img}
      VERBATIM)
    add_custom_target(${name}_output ALL DEPENDS ${A_OUTPUT})
    add_dependencies(${name}_output ${name})
  endif()
endfunction()
