#include "pagecache.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

static bool s_enabled = false;
// The output is looked after: a regular file, while its write-back works.
static bool s_outCared = false;

// The output: its file, the bytes written, the end of the write-back started,
// and the end of what has been dropped.
static int s_outFd = -1;
static off_t s_written = 0;
static off_t s_started = 0;
static off_t s_dropped = 0;

// The stretch of input being read: its file (-1 for none), where its pages
// have been dropped up to, and how far it has been read.
static int s_inFd = -1;
static off_t s_inDropped = 0;
static off_t s_inEnd = 0;
static bool s_live = false;

void StartCacheLimits(int outFd, bool enabled) {
  s_enabled = enabled;
  s_outFd = outFd;
  s_written = s_started = s_dropped = 0;
  s_inFd = -1;
  s_live = false;
  struct stat st;
  s_outCared = enabled && fstat(outFd, &st) == 0 && S_ISREG(st.st_mode);
}

// Errors of a write-back request that say the file or the kernel does not
// take such requests at all.
static bool WritebackRefused(int error) {
  return error == EINVAL || error == ENOSYS || error == ESPIPE || error == EOPNOTSUPP;
}

// Asks for the write-back of length bytes of the output from offset on, with
// the given flags: false when the kernel reports that the file's data did not
// reach the disk. A file or kernel that refuses such requests is no longer
// looked after.
static bool WrittenBack(off_t offset, off_t length, unsigned int flags) {
  if (sync_file_range(s_outFd, offset, length, flags) == 0) return true;
  if (!WritebackRefused(errno)) return false;
  s_outCared = false;
  return true;
}

bool NoteOutputWritten(size_t bytes) {
  if (!s_outCared) return true;
  s_written += static_cast<off_t>(bytes);
  while (s_outCared && s_written - s_started >= kWritebackStep) {
    if (!WrittenBack(s_started, kWritebackStep, SYNC_FILE_RANGE_WRITE)) return false;
    s_started += kWritebackStep;
    if (s_started - s_dropped <= kWritebackStepsInFlight * kWritebackStep) continue;
    // The oldest step has been on its way to the disk the longest; once it is
    // there its pages are clean and can go. A failure of its write-back shows
    // here, and a later sync of the file would not see it again.
    if (!WrittenBack(s_dropped, kWritebackStep,
                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
      return false;
    posix_fadvise(s_outFd, s_dropped, kWritebackStep, POSIX_FADV_DONTNEED);
    s_dropped += kWritebackStep;
  }
  return true;
}

void SetInputLive(bool live) { s_live = live; }

// Drops the stretch's pages from where they were last dropped up to end.
static void DropInput(off_t end) {
  if (end <= s_inDropped) return;
  posix_fadvise(s_inFd, s_inDropped, end - s_inDropped, POSIX_FADV_DONTNEED);
  s_inDropped = end;
}

static off_t KeptFrom(off_t end) { return s_live ? end - kLiveInputKept : end; }

// Drops go by whole steps of the file: the kernel keeps a large folio that a
// drop covers only in part, and steps aligned in the file cover each folio of
// up to a step whole, once.
static off_t StepDown(off_t position) { return position / kInputDropStep * kInputDropStep; }

void NoteInputRead(int fd, off_t start, off_t end) {
  if (!s_enabled) return;
  if (fd != s_inFd || start < s_inDropped || start > s_inEnd) {
    EndInputReads();
    s_inFd = fd;
    s_inDropped = StepDown(start);
    s_inEnd = start;
  }
  if (end > s_inEnd) s_inEnd = end;
  DropInput(StepDown(KeptFrom(s_inEnd)));
}

void EndInputReads() {
  if (!s_enabled || s_inFd < 0) return;
  // What the kernel read ahead of the last read goes too, unless the input is
  // followed live.
  DropInput(s_live ? StepDown(KeptFrom(s_inEnd)) : StepDown(s_inEnd) + kInputDropStep);
  s_inFd = -1;
}

bool EndOutputWrites() {
  if (!s_outCared || s_written == s_started) return true;
  if (!WrittenBack(s_started, s_written - s_started, SYNC_FILE_RANGE_WRITE)) return false;
  posix_fadvise(s_outFd, s_dropped, s_written - s_dropped, POSIX_FADV_DONTNEED);
  s_started = s_dropped = s_written;
  return true;
}
