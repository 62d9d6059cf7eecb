# Cross build for big-endian 32-bit MIPS with Debian's g++-mips-linux-gnu;
# programs run under qemu-mips on the build machine. It proves that every
# field of the recorder's files is decoded byte by byte, whatever the CPU's
# byte order.
#   cmake -S . -B build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake
set(TRIMWELL_CROSS_TRIPLE mips-linux-gnu)
set(TRIMWELL_CROSS_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/mips32-linux-gnu-common.cmake)
