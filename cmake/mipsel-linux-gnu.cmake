# Cross build for the recorder's little-endian 32-bit MIPS CPU with Debian's
# g++-mipsel-linux-gnu; programs run under qemu-mipsel on the build machine.
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
set(TRIMWELL_CROSS_TRIPLE mipsel-linux-gnu)
set(TRIMWELL_CROSS_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/mips32-linux-gnu-common.cmake)
