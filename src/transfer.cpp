#include "transfer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base.h"

// The ways of moving bytes, best first; a job goes down the list as ways are
// refused, never back up. splice through the program's own pipe comes first:
// it moves a whole load per pair of calls, where copy_file_range, on a file
// system without a copy of its own, goes through the kernel's smaller pipe
// and so makes more calls for the same bytes.
enum Way { kSplice, kCopyFileRange, kReadWrite };
static Way s_way = kSplice;

void StartTransfers() { s_way = kSplice; }

// Errors that refuse the way itself rather than the bytes: the call is
// missing, the files lie on different file systems or are of a kind (a
// device, a pipe) the call does not take.
static bool WayRefused(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
         error == EBADF;
}

// copy_file_range by its system call number: a C library too old to wrap it
// (the recorder's) still builds, and gets ENOSYS where the kernel lacks it.
static ssize_t CopyFileRange(int inFd, off_t position, int outFd, size_t length) {
#ifdef SYS_copy_file_range
  loff_t from = position;
  return syscall(SYS_copy_file_range, inFd, &from, outFd, nullptr, length, 0u);
#else
  (void)inFd, (void)position, (void)outFd, (void)length;
  errno = ENOSYS;
  return -1;
#endif
}

// Bytes the output took in the move in hand.
static size_t s_moved = 0;

// An interrupted call is made again, unless the interruption was a stopping
// signal (which ends the run here).
static bool Interrupted(ssize_t result) {
  if (result >= 0 || errno != EINTR) return false;
  StopIfSignalled();
  return true;
}

// Writes length bytes of buffer to outFd, repeating the call when the file
// takes fewer at a time. False when a write fails (a write refused after a
// stopping signal ends the run as the stop).
static bool WriteAll(int outFd, const unsigned char* buffer, size_t length) {
  while (length > 0) {
    ssize_t n = write(outFd, buffer, length);
    if (Interrupted(n)) continue;
    if (n <= 0) {
      StopIfSignalled();
      return false;
    }
    s_moved += static_cast<size_t>(n);
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

static unsigned char s_bounce[kBounceSize];

// The way of last resort: read into the bounce buffer, write from it.
static MoveResult ReadWrite(int inFd, off_t position, int outFd, size_t length) {
  while (length > 0) {
    size_t step = length < sizeof s_bounce ? length : sizeof s_bounce;
    ssize_t got = pread(inFd, s_bounce, step, position);
    if (Interrupted(got)) continue;
    if (got <= 0) return kMoveInputFailed;
    if (!WriteAll(outFd, s_bounce, static_cast<size_t>(got))) return kMoveOutputRefused;
    position += got;
    length -= static_cast<size_t>(got);
  }
  return kMoveDone;
}

// The pipe of the splice way, made when first needed. It is empty between
// moves: a move that fails with bytes still in it closes it (DiscardPipe), and
// the next move makes a new one.
static int s_pipe[2] = {-1, -1};

static void DiscardPipe() {
  close(s_pipe[0]);
  close(s_pipe[1]);
  s_pipe[0] = s_pipe[1] = -1;
}

static bool OpenPipe() {
  if (s_pipe[0] >= 0) return true;
  if (pipe(s_pipe) != 0) return false;
  // A pipe that keeps its size moves fewer bytes per pair of calls: the same
  // bytes go out, so a refusal changes nothing but the count of calls.
  // (A kernel before 2.6.35 has no such call.)
  fcntl(s_pipe[1], F_SETPIPE_SZ, kSplicePipeSize);
  return true;
}

// Empties length bytes of the pipe into outFd: by splice, or by read and write
// once the output refuses splice (the next move then tries the next way).
// False when the output refuses the bytes.
static bool DrainPipe(int outFd, size_t length) {
  bool spliced = true;
  while (length > 0) {
    ssize_t n;
    if (spliced) {
      n = splice(s_pipe[0], nullptr, outFd, nullptr, length, SPLICE_F_MOVE);
      if (Interrupted(n)) continue;
      if (n < 0 && WayRefused(errno)) {
        spliced = false;
        s_way = kCopyFileRange;
        continue;
      }
      if (n > 0) s_moved += static_cast<size_t>(n);
    } else {
      size_t step = length < sizeof s_bounce ? length : sizeof s_bounce;
      n = read(s_pipe[0], s_bounce, step);
      if (Interrupted(n)) continue;
      if (n > 0 && !WriteAll(outFd, s_bounce, static_cast<size_t>(n))) return false;
    }
    if (n <= 0) {
      StopIfSignalled();
      return false;
    }
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The splice way: the input's pages into the pipe, the pipe into the output.
// Moves bytes from *position on while the way holds, counting them off
// *length. kMoveDone also when the way was refused and bytes are left.
static MoveResult Splice(int inFd, off_t* position, int outFd, size_t* length) {
  if (!OpenPipe()) {
    s_way = kCopyFileRange;
    return kMoveDone;
  }
  while (*length > 0 && s_way == kSplice) {
    size_t step = *length < kSplicePipeSize ? *length : size_t{kSplicePipeSize};
    loff_t from = *position;
    ssize_t n = splice(inFd, &from, s_pipe[1], nullptr, step, SPLICE_F_MOVE);
    if (Interrupted(n)) continue;
    if (n < 0 && WayRefused(errno)) {
      s_way = kCopyFileRange;
      return kMoveDone;
    }
    if (n <= 0) return kMoveInputFailed;
    if (!DrainPipe(outFd, static_cast<size_t>(n))) {
      DiscardPipe();
      return kMoveOutputRefused;
    }
    *position += n;
    *length -= static_cast<size_t>(n);
  }
  return kMoveDone;
}

// The copy_file_range way, on the same terms. No byte moved at all means the
// input ends before the stretch does.
static MoveResult CopyRange(int inFd, off_t* position, int outFd, size_t* length) {
  while (*length > 0 && s_way == kCopyFileRange) {
    ssize_t n = CopyFileRange(inFd, *position, outFd, *length);
    if (Interrupted(n)) continue;
    if (n < 0 && WayRefused(errno)) {
      s_way = kReadWrite;
      return kMoveDone;
    }
    if (n == 0) return kMoveInputFailed;
    if (n < 0) {
      StopIfSignalled();
      return kMoveOutputRefused;
    }
    s_moved += static_cast<size_t>(n);
    *position += n;
    *length -= static_cast<size_t>(n);
  }
  return kMoveDone;
}

MoveResult MoveFileBytes(int inFd, off_t position, int outFd, size_t length, size_t* moved) {
  s_moved = 0;
  MoveResult result = kMoveDone;
  if (s_way == kSplice) result = Splice(inFd, &position, outFd, &length);
  if (result == kMoveDone && length > 0 && s_way == kCopyFileRange)
    result = CopyRange(inFd, &position, outFd, &length);
  if (result == kMoveDone && length > 0) result = ReadWrite(inFd, position, outFd, length);
  if (moved != nullptr) *moved = s_moved;
  return result;
}
