# The box files: the program alone, static, for any 32-bit MIPS recorder of
# one byte order, against musl built by scripts/box/musl. Everything in the
# file is compiled for MIPS32 release 1 with the 32-bit FPU register model and
# no floating point (scripts/box/flags); nothing of Debian's glibc, libstdc++
# or libgcc is linked (they are built for release 2 and hard floating point):
# the only support routines are the 64-bit integer routines of tools/box/int64.c.
# A floating-point operation anywhere would need a soft-float routine that
# nothing here offers, so it fails to link. scripts/box/build drives it:
#   cmake -S . -B build-box-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mips-box.cmake \
#     -DTRIMWELL_BOX_ARCH=mipsel -DTRIMWELL_BOX_MUSL=<musl prefix> \
#     -DTRIMWELL_BOX_FLAGS=<scripts/box/flags> -DTRIMWELL_BOX_SUPPORT=<int64 archive> \
#     -DTRIMWELL_TESTS=OFF
#
# The C++ headers are those of Debian's cross compiler (configured for glibc:
# musl-libstdc++-compat.h answers their glibc version test); the program uses
# no part of the C++ library that needs its compiled code.

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRIMWELL_BOX_ARCH TRIMWELL_BOX_MUSL TRIMWELL_BOX_FLAGS
  TRIMWELL_BOX_SUPPORT)
if(NOT TRIMWELL_BOX_ARCH MATCHES "^(mipsel|mips)$")
  message(FATAL_ERROR "TRIMWELL_BOX_ARCH must be mipsel or mips")
endif()
if(NOT EXISTS "${TRIMWELL_BOX_MUSL}/lib/libc.a")
  message(FATAL_ERROR "TRIMWELL_BOX_MUSL must name a musl built by scripts/box/musl")
endif()
set(TRIMWELL_CROSS_TRIPLE ${TRIMWELL_BOX_ARCH}-linux-gnu)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TRIMWELL_BOX_ARCH})
set(CMAKE_C_COMPILER ${TRIMWELL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TRIMWELL_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH ${TRIMWELL_BOX_MUSL})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The configure checks compile; they cannot link before the support routines exist.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

execute_process(COMMAND ${TRIMWELL_CROSS_TRIPLE}-gcc -dumpversion
  OUTPUT_VARIABLE TRIMWELL_GCC_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
set(TRIMWELL_CXX_INCLUDE /usr/${TRIMWELL_CROSS_TRIPLE}/include/c++/${TRIMWELL_GCC_VERSION})
set(TRIMWELL_GCC_INCLUDE /usr/lib/gcc-cross/${TRIMWELL_CROSS_TRIPLE}/${TRIMWELL_GCC_VERSION}/include)
set(TRIMWELL_MUSL_INCLUDE ${TRIMWELL_BOX_MUSL}/include)
set(TRIMWELL_MUSL_LIB ${TRIMWELL_BOX_MUSL}/lib)

# No unwind tables (nothing unwinds: no exceptions), no guards for local
# statics (one thread). Link-time optimisation lets the calls between the
# program's rooms be inlined and their unused parts dropped, which the box
# file's size limit needs; the link repeats -Os for the code it generates.
# The program is a static executable, so its own code addresses its data
# directly (-mno-shared) instead of through the global offset table, still
# calling musl's code by the same conventions.
set(TRIMWELL_BOX_CODE "${TRIMWELL_BOX_FLAGS} -mno-shared -flto -fno-asynchronous-unwind-tables -fno-unwind-tables")
set(CMAKE_C_FLAGS_INIT
  "${TRIMWELL_BOX_CODE} -nostdinc -isystem ${TRIMWELL_MUSL_INCLUDE} -isystem ${TRIMWELL_GCC_INCLUDE}")
set(CMAKE_CXX_FLAGS_INIT
  "${TRIMWELL_BOX_CODE} -fno-threadsafe-statics -nostdinc -isystem ${TRIMWELL_CXX_INCLUDE} -isystem ${TRIMWELL_CXX_INCLUDE}/${TRIMWELL_CROSS_TRIPLE} -isystem ${TRIMWELL_CXX_INCLUDE}/backward -isystem ${TRIMWELL_MUSL_INCLUDE} -isystem ${TRIMWELL_GCC_INCLUDE} -include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdc++-compat.h")
# Release builds: -Os for size (from the box flags); the copy's speed is the
# kernel's. CMake appends its own -O3 to the *_RELEASE_INIT flags, after the
# box flags on the command line, so the release flags are set outright.
set(CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Box release flags: the optimisation is -Os" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "Box release flags: the optimisation is -Os" FORCE)

# musl's start files, the objects, the support routines, musl's C library:
# nothing else.
set(TRIMWELL_BOX_START "${TRIMWELL_MUSL_LIB}/crt1.o ${TRIMWELL_MUSL_LIB}/crti.o")
set(TRIMWELL_BOX_END "${TRIMWELL_BOX_SUPPORT} ${TRIMWELL_MUSL_LIB}/libc.a")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -nostdlib -mno-shared -flto -Os -Wl,--gc-sections")
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> ${TRIMWELL_BOX_START} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -Wl,--start-group ${TRIMWELL_BOX_END} -Wl,--end-group ${TRIMWELL_MUSL_LIB}/crtn.o")
set(CMAKE_C_LINK_EXECUTABLE ${CMAKE_CXX_LINK_EXECUTABLE})
