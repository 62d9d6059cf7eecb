# The part shared by the glibc toolchain files (mipsel-linux-gnu.cmake,
# mips-linux-gnu.cmake): Debian's cross compilers for 32-bit MIPS (MIPS32r2,
# hardware floating point, o32) with glibc and libstdc++, fully static
# binaries, and qemu's user-mode emulator to run the build's programs (the
# tests, the companion tools) on the build machine. These builds carry the
# unit tests, which need a C++ library; the file for the recorder is the box
# build (mips-box.cmake).
#
# The including file sets TRIMWELL_CROSS_TRIPLE (mipsel-linux-gnu or
# mips-linux-gnu) and TRIMWELL_CROSS_PROCESSOR (mipsel or mips).
#
# Cache settings a build may change:
#   TRIMWELL_QEMU      the emulator program (qemu-mipsel / qemu-mips, or the
#                      -static variant of qemu-user-static)
#   TRIMWELL_QEMU_CPU  the CPU model the emulator runs the programs on;
#                      empty leaves qemu's choice (24Kf for these binaries)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TRIMWELL_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${TRIMWELL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TRIMWELL_CROSS_TRIPLE}-g++)
# Debian's cross packages install the target's headers and libraries here.
set(CMAKE_FIND_ROOT_PATH /usr/${TRIMWELL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program is linked statically: the recorder has no libstdc++ and maybe
# another C library, and the emulator then needs no target root (-L). Each
# function and object in a section of its own, and the linker dropping those
# nothing refers to, leave out about 45 KB of the C library's static code.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")

find_program(TRIMWELL_QEMU NAMES qemu-${TRIMWELL_CROSS_PROCESSOR} qemu-${TRIMWELL_CROSS_PROCESSOR}-static
  DOC "qemu user-mode emulator that runs the cross-built programs")
set(TRIMWELL_QEMU_CPU "" CACHE STRING "CPU model for the emulator (qemu -cpu); empty for qemu's default")
if(TRIMWELL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRIMWELL_QEMU})
  if(TRIMWELL_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${TRIMWELL_QEMU_CPU})
  endif()
endif()
