// Read faults for the end-to-end tests: preloaded (LD_PRELOAD) into a
// dynamically linked trimwell, this library makes the reads of one chosen file
// fail as a disk with a bad stretch does. Every byte of the file from offset
// TRIMWELL_FAULT_AFTER on (0 when unset) is unreadable: a read that starts
// there fails with EIO, and a read that reaches into it returns only the bytes
// before it. The file is the one whose path ends in TRIMWELL_FAULT_FILE ("in.ts"
// names in.ts in any directory, not main.ts); without that variable nothing
// changes.
//
// read, pread and pread64 are taken over for descriptors, splice for the
// kernel's moves out of a file (the direct copy), fread and fread_unlocked for
// streams (the C library's streams read through its own
// internal calls, which no preloaded library sees). A stream's failure sets its
// error indicator, as a failed read of the C library's own does.

// Both read and read64 forms are defined here under their own names, so the
// 64-bit file interface must not rename them.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off64_t);
using FreadFn = size_t (*)(void*, size_t, size_t, FILE*);
using SpliceFn = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned int);

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// True when descriptor fd is open on the chosen file.
bool Faulty(int fd) {
  const char* wanted = getenv("TRIMWELL_FAULT_FILE");
  if (wanted == nullptr || *wanted == '\0' || fd < 0) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  size_t pathLength = static_cast<size_t>(length);
  size_t wantedLength = strlen(wanted);
  if (pathLength < wantedLength || strcmp(path + pathLength - wantedLength, wanted) != 0)
    return false;
  return pathLength == wantedLength || path[pathLength - wantedLength - 1] == '/';
}

// The first unreadable byte of the chosen file.
uint64_t BadFrom() {
  const char* after = getenv("TRIMWELL_FAULT_AFTER");
  return after == nullptr ? 0 : strtoull(after, nullptr, 10);
}

// Bytes of a read of count bytes at offset that lie before the bad stretch;
// -1 when the read starts inside it.
long long Readable(off64_t offset, size_t count) {
  uint64_t bad = BadFrom();
  if (offset < 0 || static_cast<uint64_t>(offset) >= bad) return -1;
  uint64_t room = bad - static_cast<uint64_t>(offset);
  return static_cast<long long>(room < count ? room : count);
}

ssize_t FaultyPread(PreadFn real, int fd, void* buffer, size_t count, off64_t offset) {
  if (count == 0 || !Faulty(fd)) return real(fd, buffer, count, offset);
  long long readable = Readable(offset, count);
  if (readable < 0) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, static_cast<size_t>(readable), offset);
}

size_t FaultyFread(FreadFn real, void* buffer, size_t size, size_t n, FILE* fh) {
  if (size == 0 || n == 0 || !Faulty(fileno(fh))) return real(buffer, size, n, fh);
  off64_t at = ftello64(fh);
  long long readable = Readable(at, size * n);
  size_t items = readable < 0 ? 0 : static_cast<size_t>(readable) / size;
  if (items == n) return real(buffer, size, n, fh);
  size_t got = items == 0 ? 0 : real(buffer, size, items, fh);
  if (got == items) {
    fh->_flags |= _IO_ERR_SEEN;
    errno = EIO;
  }
  return got;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
  static const ReadFn real = Next<ReadFn>("read");
  static const PreadFn realPread = Next<PreadFn>("pread64");
  if (count == 0 || !Faulty(fd)) return real(fd, buffer, count);
  off64_t at = lseek64(fd, 0, SEEK_CUR);
  if (at < 0) return real(fd, buffer, count);
  ssize_t got = FaultyPread(realPread, fd, buffer, count, at);
  if (got > 0) lseek64(fd, at + got, SEEK_SET);
  return got;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static const PreadFn real = Next<PreadFn>("pread64");
  return FaultyPread(real, fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  static const PreadFn real = Next<PreadFn>("pread64");
  return FaultyPread(real, fd, buffer, count, offset);
}

size_t fread(void* buffer, size_t size, size_t n, FILE* fh) {
  static const FreadFn real = Next<FreadFn>("fread");
  return FaultyFread(real, buffer, size, n, fh);
}

size_t fread_unlocked(void* buffer, size_t size, size_t n, FILE* fh) {
  static const FreadFn real = Next<FreadFn>("fread_unlocked");
  return FaultyFread(real, buffer, size, n, fh);
}

// A move out of the chosen file by position: the bytes before the bad stretch
// move, one that starts in it fails with EIO.
ssize_t splice(int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t length,
               unsigned int flags) {
  static const SpliceFn real = Next<SpliceFn>("splice");
  if (length == 0 || offIn == nullptr || !Faulty(fdIn))
    return real(fdIn, offIn, fdOut, offOut, length, flags);
  long long readable = Readable(*offIn, length);
  if (readable < 0) {
    errno = EIO;
    return -1;
  }
  return real(fdIn, offIn, fdOut, offOut, static_cast<size_t>(readable), flags);
}

}  // extern "C"
