// Call faults for the end-to-end tests: preloaded (LD_PRELOAD) into a
// dynamically linked trimwell, this library counts the program's system calls
// and stdio calls by kind and makes one chosen call fail, as a disk, a file
// system or the kernel can make it fail. Chosen by the environment:
//
//   TRIMWELL_FAULT_CALL   the kind of call (below); unset: nothing fails
//   TRIMWELL_FAULT_NTH    which call of that kind fails, counting from 1
//   TRIMWELL_FAULT_ERROR  EIO, ENOSPC, EINTR, EAGAIN, EROFS, EINVAL, EBADF,
//                         ENOTSUP, or "short" (a read or write that moves only
//                         half the bytes asked for; other calls fail with EIO)
//   TRIMWELL_FAULT_FILE   only calls on this file count (its path ends in
//                         this name, as a whole last part or more); unset:
//                         every call counts
//   TRIMWELL_FAULT_LOG    every call of every kind is appended to this file,
//                         one line each: "KIND SYMBOL TARGET", TARGET the path
//                         of the file (or "-"), and "FAILED" after the call
//                         made to fail
//
// The kinds and the calls of each:
//   open       open, open64, openat, openat64, creat
//   fopen      fopen, fopen64, fdopen
//   close      close                     fclose     fclose
//   dup        dup, dup2, dup3           fcntl      fcntl, fcntl64
//   flock      flock                     fstat      fstat, fstat64, fstatat, fstatat64
//   stat       stat, stat64, lstat, lstat64
//   lseek      lseek, lseek64, fseek, fseeko, fseeko64, rewind
//   read       read, readv, pread, pread64
//   fread      fread, fread_unlocked, getc, fgetc, _IO_getc
//   write      write, writev, pwrite, pwrite64
//   fwrite     fwrite, fwrite_unlocked   fflush     fflush
//   fdatasync  fdatasync, fsync          ftruncate  ftruncate, ftruncate64
//   rename     rename, renameat, renameat2
//   unlink     unlink, unlinkat          splice     splice
//   sync_file_range  sync_file_range     pipe       pipe, pipe2
//   copy_file_range  syscall(SYS_copy_file_range, ...)
//   getdents   syscall(SYS_getdents64, ...)
//
// How a call fails: a call that would hand out a descriptor or a stream hands
// out none; close and fclose release the file first, as Linux does, and then
// report the error; fflush, fwrite, fread and getc set the stream's error
// indicator; rewind leaves the position where it was (it has no way to say);
// a short read or write moves the first half of the bytes and reports them;
// every other call does nothing and reports the error. The C library's own
// calls inside its functions (the write inside fflush, the close inside
// fclose) are not seen: the kinds of the stdio functions stand for them.

// Both plain and 64-bit forms are defined here under their own names.
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The error to give, or kShort for a short count.
constexpr int kShort = -1;

struct Choice {
  bool read = false;
  const char* kind = nullptr;
  long nth = 0;
  int error = EIO;
  const char* file = nullptr;
  const char* log = nullptr;
  long count = 0;  // calls of the chosen kind (on the chosen file) so far
};
Choice s_choice;

int ErrorNamed(const char* name) {
  static const struct {
    const char* name;
    int error;
  } kErrors[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EINTR", EINTR},   {"EAGAIN", EAGAIN},
                 {"EROFS", EROFS}, {"EINVAL", EINVAL}, {"EBADF", EBADF},   {"ENOTSUP", ENOTSUP},
                 {"EPERM", EPERM}, {"EMFILE", EMFILE}, {"short", kShort}};
  if (name != nullptr)
    for (const auto& e : kErrors)
      if (strcmp(name, e.name) == 0) return e.error;
  return EIO;
}

Choice& Chosen() {
  if (!s_choice.read) {
    s_choice.read = true;
    s_choice.kind = getenv("TRIMWELL_FAULT_CALL");
    const char* nth = getenv("TRIMWELL_FAULT_NTH");
    s_choice.nth = nth == nullptr ? 0 : strtol(nth, nullptr, 10);
    s_choice.error = ErrorNamed(getenv("TRIMWELL_FAULT_ERROR"));
    s_choice.file = getenv("TRIMWELL_FAULT_FILE");
    if (s_choice.file != nullptr && *s_choice.file == '\0') s_choice.file = nullptr;
    s_choice.log = getenv("TRIMWELL_FAULT_LOG");
    if (s_choice.log != nullptr && *s_choice.log == '\0') s_choice.log = nullptr;
  }
  return s_choice;
}

// The path of descriptor fd, or "-".
void PathOfFd(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = fd < 0 ? -1 : readlink(link, path, size - 1);
  if (length <= 0) {
    snprintf(path, size, "-");
    return;
  }
  path[length] = '\0';
}

// Whether path names the chosen file.
bool IsChosenFile(const char* path) {
  const char* wanted = Chosen().file;
  if (wanted == nullptr) return true;
  size_t pathLength = strlen(path), wantedLength = strlen(wanted);
  if (pathLength < wantedLength || strcmp(path + pathLength - wantedLength, wanted) != 0) return false;
  return pathLength == wantedLength || path[pathLength - wantedLength - 1] == '/';
}

// Appends one line to the log, through a descriptor of its own kept far above
// the program's.
void Log(const char* kind, const char* symbol, const char* target, bool failed) {
  static int fd = -2;
  const char* log = Chosen().log;
  if (log == nullptr) return;
  if (fd == -2) {
    using OpenFn = int (*)(const char*, int, ...);
    using FcntlFn = int (*)(int, int, ...);
    using CloseFn = int (*)(int);
    int opened = Next<OpenFn>("open")(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    fd = opened;
    if (opened >= 0) {
      int high = Next<FcntlFn>("fcntl")(opened, F_DUPFD_CLOEXEC, 200);
      if (high >= 0) {
        Next<CloseFn>("close")(opened);
        fd = high;
      }
    }
  }
  if (fd < 0) return;
  char line[4200];
  int length = snprintf(line, sizeof line, "%s %s %s%s\n", kind, symbol, target, failed ? " FAILED" : "");
  if (length <= 0) return;
  if (static_cast<size_t>(length) >= sizeof line) length = sizeof line - 1;
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  static const WriteFn realWrite = Next<WriteFn>("write");
  ssize_t ignored = realWrite(fd, line, static_cast<size_t>(length));
  (void)ignored;
}

// Counts a call of kind on target (a path; on the chosen file when onChosen)
// and logs it; true when this call is the one to fail, with errno set to the
// chosen error (EIO for a short count).
bool FailsOn(const char* kind, const char* symbol, const char* target, bool onChosen) {
  Choice& c = Chosen();
  bool fail = false;
  if (c.kind != nullptr && strcmp(c.kind, kind) == 0 && onChosen) fail = ++c.count == c.nth;
  Log(kind, symbol, target, fail);
  if (fail) errno = c.error == kShort ? EIO : c.error;
  return fail;
}

bool Fails(const char* kind, const char* symbol, const char* target) {
  return FailsOn(kind, symbol, target, IsChosenFile(target));
}

// A move between two descriptors counts on either file: it reads one and
// writes the other. Its target reads "IN>OUT".
bool FailsOnMove(const char* kind, const char* symbol, int fdIn, int fdOut) {
  char in[4096], out[4096], both[8300];
  PathOfFd(fdIn, in, sizeof in);
  PathOfFd(fdOut, out, sizeof out);
  snprintf(both, sizeof both, "%s>%s", in, out);
  return FailsOn(kind, symbol, both, IsChosenFile(in) || IsChosenFile(out));
}

bool FailsOnFd(const char* kind, const char* symbol, int fd) {
  char path[4096];
  PathOfFd(fd, path, sizeof path);
  return Fails(kind, symbol, path);
}

bool FailsOnStream(const char* kind, const char* symbol, FILE* fh) {
  return FailsOnFd(kind, symbol, fh == nullptr ? -1 : fileno(fh));
}

bool Short() { return Chosen().error == kShort; }

// Half of count, at least 1 where there is anything at all to move.
size_t Half(size_t count) { return count < 2 ? count : count / 2; }

void MarkStreamFailed(FILE* fh) { fh->_flags |= _IO_ERR_SEEN; }

// The path argument of an *at call, made absolute enough to match.
const char* AtPath(int dirfd, const char* path, char* buffer, size_t size) {
  if (path == nullptr) return "-";
  if (path[0] == '/' || dirfd == AT_FDCWD) return path;
  char dir[2048];
  PathOfFd(dirfd, dir, sizeof dir);
  snprintf(buffer, size, "%.2047s/%.2047s", dir, path);
  return buffer;
}

// The third argument of open and friends, there only with O_CREAT or O_TMPFILE.
mode_t ModeOf(int flags, va_list args) {
  if ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE) return static_cast<mode_t>(va_arg(args, int));
  return 0;
}

// The part of iov that holds the first `bytes` bytes; returns its count.
int TrimmedIov(const struct iovec* iov, int count, size_t bytes, struct iovec* out, int room) {
  int n = 0;
  for (int k = 0; k < count && n < room && bytes > 0; k++) {
    out[n] = iov[k];
    if (out[n].iov_len > bytes) out[n].iov_len = bytes;
    bytes -= out[n].iov_len;
    n++;
  }
  return n;
}

size_t IovBytes(const struct iovec* iov, int count) {
  size_t total = 0;
  for (int k = 0; k < count; k++) total += iov[k].iov_len;
  return total;
}

}  // namespace

extern "C" {

// ---- Descriptors and streams handed out ----

int open(const char* path, int flags, ...) {
  using Fn = int (*)(const char*, int, ...);
  static const Fn real = Next<Fn>("open");
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Fails("open", "open", path)) return -1;
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  using Fn = int (*)(const char*, int, ...);
  static const Fn real = Next<Fn>("open64");
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Fails("open", "open64", path)) return -1;
  return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  using Fn = int (*)(int, const char*, int, ...);
  static const Fn real = Next<Fn>("openat");
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  char buffer[4096];
  if (Fails("open", "openat", AtPath(dirfd, path, buffer, sizeof buffer))) return -1;
  return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  using Fn = int (*)(int, const char*, int, ...);
  static const Fn real = Next<Fn>("openat64");
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  char buffer[4096];
  if (Fails("open", "openat64", AtPath(dirfd, path, buffer, sizeof buffer))) return -1;
  return real(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  using Fn = int (*)(const char*, mode_t);
  static const Fn real = Next<Fn>("creat");
  if (Fails("open", "creat", path)) return -1;
  return real(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  static const Fn real = Next<Fn>("fopen");
  if (Fails("fopen", "fopen", path)) return nullptr;
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  using Fn = FILE* (*)(const char*, const char*);
  static const Fn real = Next<Fn>("fopen64");
  if (Fails("fopen", "fopen64", path)) return nullptr;
  return real(path, mode);
}

FILE* fdopen(int fd, const char* mode) {
  using Fn = FILE* (*)(int, const char*);
  static const Fn real = Next<Fn>("fdopen");
  if (FailsOnFd("fopen", "fdopen", fd)) return nullptr;
  return real(fd, mode);
}

int dup(int fd) {
  using Fn = int (*)(int);
  static const Fn real = Next<Fn>("dup");
  if (FailsOnFd("dup", "dup", fd)) return -1;
  return real(fd);
}

int dup2(int fd, int to) {
  using Fn = int (*)(int, int);
  static const Fn real = Next<Fn>("dup2");
  if (FailsOnFd("dup", "dup2", fd)) return -1;
  return real(fd, to);
}

int dup3(int fd, int to, int flags) {
  using Fn = int (*)(int, int, int);
  static const Fn real = Next<Fn>("dup3");
  if (FailsOnFd("dup", "dup3", fd)) return -1;
  return real(fd, to, flags);
}

int pipe(int fds[2]) {
  using Fn = int (*)(int*);
  static const Fn real = Next<Fn>("pipe");
  if (Fails("pipe", "pipe", "-")) return -1;
  return real(fds);
}

int pipe2(int fds[2], int flags) {
  using Fn = int (*)(int*, int);
  static const Fn real = Next<Fn>("pipe2");
  if (Fails("pipe", "pipe2", "-")) return -1;
  return real(fds, flags);
}

// ---- Closing ----

int close(int fd) {
  using Fn = int (*)(int);
  static const Fn real = Next<Fn>("close");
  int saved = errno;
  if (!FailsOnFd("close", "close", fd)) {
    errno = saved;
    return real(fd);
  }
  int error = errno;
  real(fd);
  errno = error;
  return -1;
}

int fclose(FILE* fh) {
  using Fn = int (*)(FILE*);
  static const Fn real = Next<Fn>("fclose");
  if (!FailsOnStream("fclose", "fclose", fh)) return real(fh);
  int error = errno;
  real(fh);
  errno = error;
  return EOF;
}

// ---- Descriptor calls ----

int fcntl(int fd, int cmd, ...) {
  using Fn = int (*)(int, int, ...);
  static const Fn real = Next<Fn>("fcntl");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (FailsOnFd("fcntl", "fcntl", fd)) return -1;
  return real(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  using Fn = int (*)(int, int, ...);
  static const Fn real = Next<Fn>("fcntl64");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (FailsOnFd("fcntl", "fcntl64", fd)) return -1;
  return real(fd, cmd, arg);
}

int flock(int fd, int operation) {
  using Fn = int (*)(int, int);
  static const Fn real = Next<Fn>("flock");
  if (FailsOnFd("flock", "flock", fd)) return -1;
  return real(fd, operation);
}

int fstat(int fd, struct stat* st) {
  using Fn = int (*)(int, struct stat*);
  static const Fn real = Next<Fn>("fstat");
  if (FailsOnFd("fstat", "fstat", fd)) return -1;
  return real(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  using Fn = int (*)(int, struct stat64*);
  static const Fn real = Next<Fn>("fstat64");
  if (FailsOnFd("fstat", "fstat64", fd)) return -1;
  return real(fd, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  using Fn = int (*)(int, const char*, struct stat*, int);
  static const Fn real = Next<Fn>("fstatat");
  char buffer[4096];
  bool fails = *path == '\0' ? FailsOnFd("fstat", "fstatat", dirfd)
                                                  : Fails("fstat", "fstatat", AtPath(dirfd, path, buffer, sizeof buffer));
  if (fails) return -1;
  return real(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  using Fn = int (*)(int, const char*, struct stat64*, int);
  static const Fn real = Next<Fn>("fstatat64");
  char buffer[4096];
  bool fails = *path == '\0' ? FailsOnFd("fstat", "fstatat64", dirfd)
                                                  : Fails("fstat", "fstatat64", AtPath(dirfd, path, buffer, sizeof buffer));
  if (fails) return -1;
  return real(dirfd, path, st, flags);
}

int stat(const char* path, struct stat* st) {
  using Fn = int (*)(const char*, struct stat*);
  static const Fn real = Next<Fn>("stat");
  if (Fails("stat", "stat", path)) return -1;
  return real(path, st);
}

int stat64(const char* path, struct stat64* st) {
  using Fn = int (*)(const char*, struct stat64*);
  static const Fn real = Next<Fn>("stat64");
  if (Fails("stat", "stat64", path)) return -1;
  return real(path, st);
}

int lstat(const char* path, struct stat* st) {
  using Fn = int (*)(const char*, struct stat*);
  static const Fn real = Next<Fn>("lstat");
  if (Fails("stat", "lstat", path)) return -1;
  return real(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  using Fn = int (*)(const char*, struct stat64*);
  static const Fn real = Next<Fn>("lstat64");
  if (Fails("stat", "lstat64", path)) return -1;
  return real(path, st);
}

off_t lseek(int fd, off_t offset, int whence) {
  using Fn = off_t (*)(int, off_t, int);
  static const Fn real = Next<Fn>("lseek");
  if (FailsOnFd("lseek", "lseek", fd)) return -1;
  return real(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  using Fn = off64_t (*)(int, off64_t, int);
  static const Fn real = Next<Fn>("lseek64");
  if (FailsOnFd("lseek", "lseek64", fd)) return -1;
  return real(fd, offset, whence);
}

int fseek(FILE* fh, long offset, int whence) {
  using Fn = int (*)(FILE*, long, int);
  static const Fn real = Next<Fn>("fseek");
  if (FailsOnStream("lseek", "fseek", fh)) return -1;
  return real(fh, offset, whence);
}

int fseeko(FILE* fh, off_t offset, int whence) {
  using Fn = int (*)(FILE*, off_t, int);
  static const Fn real = Next<Fn>("fseeko");
  if (FailsOnStream("lseek", "fseeko", fh)) return -1;
  return real(fh, offset, whence);
}

int fseeko64(FILE* fh, off64_t offset, int whence) {
  using Fn = int (*)(FILE*, off64_t, int);
  static const Fn real = Next<Fn>("fseeko64");
  if (FailsOnStream("lseek", "fseeko64", fh)) return -1;
  return real(fh, offset, whence);
}

void rewind(FILE* fh) {
  using Fn = void (*)(FILE*);
  static const Fn real = Next<Fn>("rewind");
  if (FailsOnStream("lseek", "rewind", fh)) return;
  real(fh);
}

int ftruncate(int fd, off_t length) {
  using Fn = int (*)(int, off_t);
  static const Fn real = Next<Fn>("ftruncate");
  if (FailsOnFd("ftruncate", "ftruncate", fd)) return -1;
  return real(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  using Fn = int (*)(int, off64_t);
  static const Fn real = Next<Fn>("ftruncate64");
  if (FailsOnFd("ftruncate", "ftruncate64", fd)) return -1;
  return real(fd, length);
}

int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = Next<Fn>("fdatasync");
  if (FailsOnFd("fdatasync", "fdatasync", fd)) return -1;
  return real(fd);
}

int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = Next<Fn>("fsync");
  if (FailsOnFd("fdatasync", "fsync", fd)) return -1;
  return real(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  using Fn = int (*)(int, off64_t, off64_t, unsigned int);
  static const Fn real = Next<Fn>("sync_file_range");
  if (FailsOnFd("sync_file_range", "sync_file_range", fd)) return -1;
  return real(fd, offset, length, flags);
}

// ---- Names ----

int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static const Fn real = Next<Fn>("rename");
  if (Fails("rename", "rename", to)) return -1;
  return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using Fn = int (*)(int, const char*, int, const char*);
  static const Fn real = Next<Fn>("renameat");
  char buffer[4096];
  if (Fails("rename", "renameat", AtPath(toDir, to, buffer, sizeof buffer))) return -1;
  return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  static const Fn real = Next<Fn>("renameat2");
  char buffer[4096];
  if (Fails("rename", "renameat2", AtPath(toDir, to, buffer, sizeof buffer))) return -1;
  return real(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
  using Fn = int (*)(const char*);
  static const Fn real = Next<Fn>("unlink");
  if (Fails("unlink", "unlink", path)) return -1;
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  using Fn = int (*)(int, const char*, int);
  static const Fn real = Next<Fn>("unlinkat");
  char buffer[4096];
  if (Fails("unlink", "unlinkat", AtPath(dirfd, path, buffer, sizeof buffer))) return -1;
  return real(dirfd, path, flags);
}

// ---- Reads ----

ssize_t read(int fd, void* buffer, size_t count) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static const Fn real = Next<Fn>("read");
  if (!FailsOnFd("read", "read", fd)) return real(fd, buffer, count);
  return Short() ? real(fd, buffer, Half(count)) : -1;
}

ssize_t readv(int fd, const struct iovec* iov, int count) {
  using Fn = ssize_t (*)(int, const struct iovec*, int);
  static const Fn real = Next<Fn>("readv");
  if (!FailsOnFd("read", "readv", fd)) return real(fd, iov, count);
  if (!Short()) return -1;
  struct iovec part[1024];
  return real(fd, part, TrimmedIov(iov, count, Half(IovBytes(iov, count)), part, 1024));
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static const Fn real = Next<Fn>("pread");
  if (!FailsOnFd("read", "pread", fd)) return real(fd, buffer, count, offset);
  return Short() ? real(fd, buffer, Half(count), offset) : -1;
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off64_t);
  static const Fn real = Next<Fn>("pread64");
  if (!FailsOnFd("read", "pread64", fd)) return real(fd, buffer, count, offset);
  return Short() ? real(fd, buffer, Half(count), offset) : -1;
}

static size_t FaultyFread(size_t (*real)(void*, size_t, size_t, FILE*), const char* symbol,
                          void* buffer, size_t size, size_t n, FILE* fh) {
  if (!FailsOnStream("fread", symbol, fh)) return real(buffer, size, n, fh);
  int error = errno;
  size_t got = Short() && n > 1 ? real(buffer, size, n / 2, fh) : 0;
  MarkStreamFailed(fh);
  errno = error;
  return got;
}

size_t fread(void* buffer, size_t size, size_t n, FILE* fh) {
  using Fn = size_t (*)(void*, size_t, size_t, FILE*);
  static const Fn real = Next<Fn>("fread");
  return FaultyFread(real, "fread", buffer, size, n, fh);
}

size_t fread_unlocked(void* buffer, size_t size, size_t n, FILE* fh) {
  using Fn = size_t (*)(void*, size_t, size_t, FILE*);
  static const Fn real = Next<Fn>("fread_unlocked");
  return FaultyFread(real, "fread_unlocked", buffer, size, n, fh);
}

static int FaultyGetc(int (*real)(FILE*), const char* symbol, FILE* fh) {
  if (!FailsOnStream("fread", symbol, fh)) return real(fh);
  MarkStreamFailed(fh);
  return EOF;
}

int getc(FILE* fh) {
  using Fn = int (*)(FILE*);
  static const Fn real = Next<Fn>("getc");
  return FaultyGetc(real, "getc", fh);
}

int fgetc(FILE* fh) {
  using Fn = int (*)(FILE*);
  static const Fn real = Next<Fn>("fgetc");
  return FaultyGetc(real, "fgetc", fh);
}

int _IO_getc(FILE* fh) {
  using Fn = int (*)(FILE*);
  static const Fn real = Next<Fn>("_IO_getc");
  return FaultyGetc(real, "_IO_getc", fh);
}

// ---- Writes ----

ssize_t write(int fd, const void* buffer, size_t count) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static const Fn real = Next<Fn>("write");
  if (!FailsOnFd("write", "write", fd)) return real(fd, buffer, count);
  return Short() ? real(fd, buffer, Half(count)) : -1;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  using Fn = ssize_t (*)(int, const struct iovec*, int);
  static const Fn real = Next<Fn>("writev");
  if (!FailsOnFd("write", "writev", fd)) return real(fd, iov, count);
  if (!Short()) return -1;
  struct iovec part[1024];
  return real(fd, part, TrimmedIov(iov, count, Half(IovBytes(iov, count)), part, 1024));
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static const Fn real = Next<Fn>("pwrite");
  if (!FailsOnFd("write", "pwrite", fd)) return real(fd, buffer, count, offset);
  return Short() ? real(fd, buffer, Half(count), offset) : -1;
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  using Fn = ssize_t (*)(int, const void*, size_t, off64_t);
  static const Fn real = Next<Fn>("pwrite64");
  if (!FailsOnFd("write", "pwrite64", fd)) return real(fd, buffer, count, offset);
  return Short() ? real(fd, buffer, Half(count), offset) : -1;
}

static size_t FaultyFwrite(size_t (*real)(const void*, size_t, size_t, FILE*), const char* symbol,
                           const void* buffer, size_t size, size_t n, FILE* fh) {
  if (!FailsOnStream("fwrite", symbol, fh)) return real(buffer, size, n, fh);
  int error = Short() ? ENOSPC : errno;
  size_t put = Short() && n > 1 ? real(buffer, size, n / 2, fh) : 0;
  MarkStreamFailed(fh);
  errno = error;
  return put;
}

size_t fwrite(const void* buffer, size_t size, size_t n, FILE* fh) {
  using Fn = size_t (*)(const void*, size_t, size_t, FILE*);
  static const Fn real = Next<Fn>("fwrite");
  return FaultyFwrite(real, "fwrite", buffer, size, n, fh);
}

size_t fwrite_unlocked(const void* buffer, size_t size, size_t n, FILE* fh) {
  using Fn = size_t (*)(const void*, size_t, size_t, FILE*);
  static const Fn real = Next<Fn>("fwrite_unlocked");
  return FaultyFwrite(real, "fwrite_unlocked", buffer, size, n, fh);
}

int fflush(FILE* fh) {
  using Fn = int (*)(FILE*);
  static const Fn real = Next<Fn>("fflush");
  if (!FailsOnStream("fflush", "fflush", fh)) return real(fh);
  if (fh != nullptr) MarkStreamFailed(fh);
  return EOF;
}

// ---- Moves inside the kernel ----

ssize_t splice(int fdIn, loff_t* offIn, int fdOut, loff_t* offOut, size_t length, unsigned int flags) {
  using Fn = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned int);
  static const Fn real = Next<Fn>("splice");
  if (!FailsOnMove("splice", "splice", fdIn, fdOut)) return real(fdIn, offIn, fdOut, offOut, length, flags);
  return Short() ? real(fdIn, offIn, fdOut, offOut, Half(length), flags) : -1;
}

long syscall(long number, ...) {
  using Fn = long (*)(long, ...);
  static const Fn real = Next<Fn>("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
#ifdef SYS_copy_file_range
  if (number == SYS_copy_file_range &&
      FailsOnMove("copy_file_range", "syscall", static_cast<int>(a[0]), static_cast<int>(a[2]))) {
    if (!Short()) return -1;
    a[4] = static_cast<long>(Half(static_cast<size_t>(a[4])));
  }
#endif
#ifdef SYS_getdents64
  if (number == SYS_getdents64 && FailsOnFd("getdents", "syscall", static_cast<int>(a[0]))) return -1;
#endif
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
