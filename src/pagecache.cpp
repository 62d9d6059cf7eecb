#include "pagecache.h"

#include <fcntl.h>

static bool s_enabled = false;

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
}

void NoteOutputWritten(size_t bytes) {
  if (!s_enabled) return;
  s_written += static_cast<off_t>(bytes);
  while (s_written - s_started >= kWritebackStep) {
    sync_file_range(s_outFd, s_started, kWritebackStep, SYNC_FILE_RANGE_WRITE);
    s_started += kWritebackStep;
    if (s_started - s_dropped <= kWritebackStepsInFlight * kWritebackStep) continue;
    // The oldest step has been on its way to the disk the longest; once it is
    // there its pages are clean and can go.
    sync_file_range(s_outFd, s_dropped, kWritebackStep,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    posix_fadvise(s_outFd, s_dropped, kWritebackStep, POSIX_FADV_DONTNEED);
    s_dropped += kWritebackStep;
  }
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

void EndOutputWrites() {
  if (!s_enabled || s_written == s_started) return;
  sync_file_range(s_outFd, s_started, s_written - s_started, SYNC_FILE_RANGE_WRITE);
  posix_fadvise(s_outFd, s_dropped, s_written - s_dropped, POSIX_FADV_DONTNEED);
  s_started = s_dropped = s_written;
}
