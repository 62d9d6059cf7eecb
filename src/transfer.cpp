#include "transfer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The ways of moving bytes, best first; the run goes down the list as ways
// are refused, never back up.
enum Way { kCopyFileRange, kSplice, kReadWrite };
static Way s_way = kCopyFileRange;

void StartTransfers() { s_way = kCopyFileRange; }

// Errors that refuse the way itself rather than the bytes: the call is
// missing, the files lie on different file systems or are of a kind (a
// device, a pipe) the call does not take.
static bool WayRefused(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
         error == EBADF;
}

// copy_file_range by its system call number: a C library too old to wrap it
// (the recorder's) still builds, and gets ENOSYS where the kernel lacks it.
static ssize_t CopyFileRange(int inFd, off_t* position, int outFd, size_t length) {
#ifdef SYS_copy_file_range
  loff_t from = *position;
  ssize_t n = syscall(SYS_copy_file_range, inFd, &from, outFd, nullptr, length, 0u);
  if (n > 0) *position += n;
  return n;
#else
  (void)inFd, (void)position, (void)outFd, (void)length;
  errno = ENOSYS;
  return -1;
#endif
}

// Writes length bytes of buffer to outFd, repeating the call when the file
// takes fewer at a time. False when a write fails.
static bool WriteAll(int outFd, const unsigned char* buffer, size_t length) {
  while (length > 0) {
    ssize_t n = write(outFd, buffer, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

static unsigned char s_bounce[kBounceSize];

// The way of last resort: read into the bounce buffer, write from it.
static bool ReadWrite(int inFd, off_t position, int outFd, size_t length) {
  while (length > 0) {
    size_t step = length < sizeof s_bounce ? length : sizeof s_bounce;
    ssize_t got = pread(inFd, s_bounce, step, position);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !WriteAll(outFd, s_bounce, static_cast<size_t>(got))) return false;
    position += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

// The pipe of the splice way, made when first needed; -1 when none could be.
static int s_pipe[2] = {-1, -1};

static bool OpenPipe() {
  if (s_pipe[0] >= 0) return true;
  if (pipe(s_pipe) != 0) return false;
  fcntl(s_pipe[1], F_SETPIPE_SZ, kSplicePipeSize);
  return true;
}

// Empties the pipe into outFd: by splice, or by read and write once the output
// refuses splice. False when the output refuses the bytes.
static bool DrainPipe(int outFd, size_t length) {
  while (length > 0) {
    ssize_t n = -1;
    if (s_way == kSplice) n = splice(s_pipe[0], nullptr, outFd, nullptr, length, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && s_way == kSplice && WayRefused(errno)) s_way = kReadWrite;
    if (s_way == kReadWrite) {
      size_t step = length < sizeof s_bounce ? length : sizeof s_bounce;
      n = read(s_pipe[0], s_bounce, step);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(outFd, s_bounce, static_cast<size_t>(n))) return false;
    }
    if (n <= 0) return false;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The splice way: the input's pages into the pipe, the pipe into the output.
// Bytes already moved count; the rest goes the next way when this one is
// refused.
static bool Splice(int inFd, off_t* position, int outFd, size_t* length) {
  if (!OpenPipe()) {
    s_way = kReadWrite;
    return true;
  }
  while (*length > 0 && s_way == kSplice) {
    size_t step = *length < kSplicePipeSize ? *length : size_t{kSplicePipeSize};
    loff_t from = *position;
    ssize_t n = splice(inFd, &from, s_pipe[1], nullptr, step, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WayRefused(errno)) {
      s_way = kReadWrite;
      return true;
    }
    if (n <= 0) return false;
    *position += n;
    *length -= static_cast<size_t>(n);
    if (!DrainPipe(outFd, static_cast<size_t>(n))) return false;
  }
  return true;
}

bool MoveFileBytes(int inFd, off_t position, int outFd, size_t length) {
  while (length > 0 && s_way == kCopyFileRange) {
    ssize_t n = CopyFileRange(inFd, &position, outFd, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WayRefused(errno)) {
      s_way = kSplice;
      break;
    }
    if (n <= 0) return false;
    length -= static_cast<size_t>(n);
  }
  if (length > 0 && s_way == kSplice && !Splice(inFd, &position, outFd, &length)) return false;
  if (length > 0) return ReadWrite(inFd, position, outFd, length);
  return true;
}
