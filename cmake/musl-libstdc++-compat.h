/* Forced into every C++ compilation of the box build (mips-box.cmake).
   The C++ headers of Debian's cross compiler were configured for glibc and
   test its version with __GLIBC_PREREQ, which musl does not define: answering
   "older" keeps them on their portable paths. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
