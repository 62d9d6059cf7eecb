# Cross build for the recorder's little-endian 32-bit MIPS CPU against musl
# instead of glibc (Debian's musl-dev:mipsel, a multiarch package: needs
# `dpkg --add-architecture mipsel`). Static like the glibc build, much smaller,
# and musl asks less of the kernel.
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-musl.cmake
#
# Debian ships musl's C library and headers for mipsel, but no C++ library
# built for it: the compiler is g++-mipsel-linux-gnu with its C headers and
# start files swapped for musl's, and its C++ headers (configured for glibc)
# kept. The program itself uses nothing of the C++ library and builds; the
# tests and the companion tools need it (locales, thread-safe statics, the
# unwinder) and don't: build only the target trimwell here, with
# TRIMWELL_TESTS=OFF (scripts/cross-build musl does).
set(TRIMWELL_CROSS_TRIPLE mipsel-linux-gnu)
set(TRIMWELL_CROSS_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/mips32-linux-gnu-common.cmake)

set(TRIMWELL_MUSL_LIB /usr/lib/mipsel-linux-musl)
set(TRIMWELL_MUSL_INCLUDE /usr/include/mipsel-linux-musl)
execute_process(COMMAND ${TRIMWELL_CROSS_TRIPLE}-gcc -dumpversion
  OUTPUT_VARIABLE TRIMWELL_GCC_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
set(TRIMWELL_CXX_INCLUDE /usr/${TRIMWELL_CROSS_TRIPLE}/include/c++/${TRIMWELL_GCC_VERSION})
set(TRIMWELL_GCC_INCLUDE /usr/lib/gcc-cross/${TRIMWELL_CROSS_TRIPLE}/${TRIMWELL_GCC_VERSION}/include)
if(NOT EXISTS ${TRIMWELL_MUSL_LIB}/libc.a)
  message(FATAL_ERROR "musl for mipsel is missing: dpkg --add-architecture mipsel; apt-get update; apt-get install musl-dev:mipsel")
endif()

# The search order of a normal C++ compilation, with musl's headers in place
# of glibc's: C++ headers, C library headers, the compiler's own.
set(TRIMWELL_MUSL_INCLUDES
  "-nostdinc -isystem ${TRIMWELL_CXX_INCLUDE} -isystem ${TRIMWELL_CXX_INCLUDE}/${TRIMWELL_CROSS_TRIPLE} -isystem ${TRIMWELL_CXX_INCLUDE}/backward -isystem ${TRIMWELL_MUSL_INCLUDE} -isystem ${TRIMWELL_GCC_INCLUDE} -include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdc++-compat.h")
set(CMAKE_C_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -nostdinc -isystem ${TRIMWELL_MUSL_INCLUDE} -isystem ${TRIMWELL_GCC_INCLUDE}")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT} ${TRIMWELL_MUSL_INCLUDES}")
# musl's start files and C library in place of glibc's, around the objects
# and the C++ and compiler libraries. The stack stays executable, as glibc's
# hard-float MIPS builds keep it: kernels before 4.8 run the delay slot of an
# emulated floating-point branch from the stack.
set(TRIMWELL_GCC_LIB /usr/lib/gcc-cross/${TRIMWELL_CROSS_TRIPLE}/${TRIMWELL_GCC_VERSION})
set(TRIMWELL_MUSL_START
  "${TRIMWELL_MUSL_LIB}/Scrt1.o ${TRIMWELL_MUSL_LIB}/crti.o ${TRIMWELL_GCC_LIB}/crtbeginS.o")
set(TRIMWELL_MUSL_END
  "-L${TRIMWELL_MUSL_LIB} -L${TRIMWELL_GCC_LIB} -lstdc++ -lm -Wl,--start-group -lc -lgcc -lgcc_eh -Wl,--end-group ${TRIMWELL_GCC_LIB}/crtendS.o ${TRIMWELL_MUSL_LIB}/crtn.o")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT} -nostdlib -Wl,-z,execstack")
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> ${TRIMWELL_MUSL_START} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${TRIMWELL_MUSL_END}")
