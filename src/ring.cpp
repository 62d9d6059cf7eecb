#include "ring.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base.h"
#include "header.h"
#include "index.h"
#include "pagecache.h"
#include "transfer.h"

// Stream data is read into the ring and written to the output from where it
// was read, without a copy in between: the dropped EPG chunks are simply left
// out of the write. Places in the ring are counted without wrapping (ring
// counters); byte c lives at s_ring[c % kRingSize]. A window is a stretch of one
// input read in one go; it starts on a ring counter that lies on the same chunk
// grid as its stream position, so that no chunk straddles the ring's end.
//
// The bytes handed over wait as pieces until a load is full (it ends on the
// output file's grid of kOutStreamBufferSize bytes) and the next byte is
// handed over; then the load is written in one call. The output thus leaves in
// the same loads, at the same moments, as through a buffered stream of that
// size, and a failed write shows at the same frame.
//
// Bytes that nobody looks at (no EPG chunks are dropped) are not read at all:
// in the direct way a window only makes sure that its file holds them, the
// pieces name stretches of the input file, and the kernel moves them from file
// to file when their load is written (transfer.h). The loads, and so the
// moments of every write and of a failed one, are the same as through the
// ring. The test variant trimwell-ring keeps every job on the ring.

static unsigned char s_ring[kRingSize];

// A stretch handed over to the output and not yet written: bytes of the ring
// (fd -1, start a ring counter) or bytes of the input file fd (start a byte
// position in it).
struct Piece {
  int fd;
  off_t start;
  size_t length;
};
static Piece s_pieces[kMaxOutPieces];
static int s_pieceCount = 0;
static size_t s_pendingBytes = 0;  // bytes of all pieces

// The window: s_consumed is the ring counter of stream byte s_nextPosition of
// s_windowFh, whose read position stands at ring counter s_readEnd. Bytes
// from s_consumed to s_readEnd are read and not yet taken.
static FILE* s_windowFh = nullptr;
static int s_windowFd = -1;  // s_windowFh's file
static off_t s_nextPosition = 0;
static off_t s_consumed = 0;
static off_t s_readEnd = 0;
// The direct way is taken for this job; the length of the window's file as
// last looked up (0: not looked up for this window).
static bool s_direct = false;
static off_t s_knownEnd = 0;
// In the direct way the ring holds only the pieces gathered into it
// (GatherPieces); they end at ring counter s_gatheredEnd.
static off_t s_gatheredEnd = 0;

static unsigned char* RingAt(off_t counter) {
  return s_ring + static_cast<size_t>(counter % kRingSize);
}

// The output stream's file, duplicated (see StartRing).
static int s_outFd = -1;

// The last refused hand-over or flush failed at the input, not the output.
static bool s_inputFailed = false;

bool RingInputFailed() { return s_inputFailed; }

// Bytes the output file took since StartRing.
static off_t s_written = 0;

off_t RingBytesWritten() { return s_written; }

// The stream's bytes written at the last commit.
static off_t s_committedAt = 0;

static bool WritePending(size_t count, const unsigned char* tail, size_t tailLength);

// The ring's finisher: what waits is written, as a stream's buffer is flushed
// when a run ends.
static void WriteWaiting() {
  if (s_outFd >= 0) WritePending(s_pendingBytes, nullptr, 0);
}

// An interrupted call is made again, unless the interruption was a stopping
// signal (which ends the run here).
static bool Interrupted(ssize_t result) {
  if (result >= 0 || errno != EINTR) return false;
  StopIfSignalled();
  return true;
}

// The build's variant, fixed when it is compiled: TRIMWELL_RING_ONLY (the
// test program trimwell-ring) lets no job take the direct way, and
// TRIMWELL_CACHE_KEPT (the benchmark program trimwell-cachekept) leaves the
// page cache to the kernel. The recorder's program is built with neither.
#ifdef TRIMWELL_RING_ONLY
static const bool kRingOnly = true;
#else
static const bool kRingOnly = false;
#endif
#ifdef TRIMWELL_CACHE_KEPT
static const bool kCacheKept = true;
#else
static const bool kCacheKept = false;
#endif

bool StartRing(FILE* fhOut) {
  s_direct = false;
  s_inputFailed = false;
  StartTransfers();
  s_knownEnd = 0;
  s_gatheredEnd = 0;
  s_pieceCount = 0;
  s_pendingBytes = 0;
  s_windowFh = nullptr;
  s_nextPosition = 0;
  s_consumed = 0;
  s_readEnd = 0;
  s_written = 0;
  s_committedAt = 0;
  AddFinisher(WriteWaiting);
  if (s_outFd >= 0) {
    ForgetUnblock(s_outFd);
    close(s_outFd);
  }
  // Without its own descriptor the ring has no output: every write is
  // refused, the last one of the job too.
  s_outFd = dup(fileno(fhOut));
  if (s_outFd < 0) return false;
  UnblockAtStop(s_outFd);
  StartCacheLimits(s_outFd, !kCacheKept);
  return true;
}

// Forgets the window without ending the input's stretch of reads.
static void DropWindow() {
  s_windowFh = nullptr;
  s_readEnd = s_consumed;
  s_knownEnd = 0;
}

static bool GatherPieces();
static void CompactPieces(off_t end);

bool SetDirectWay(bool bytesUnseen) {
  bool direct = bytesUnseen && !kRingOnly;
  DropWindow();
  if (direct == s_direct) return true;
  s_direct = direct;
  if (s_pieceCount == 0) return true;
  // Onto the ring: the waiting file pieces are read into it. Off it: the
  // waiting pieces, all in the ring, become one, the only one there.
  if (!direct) return GatherPieces();
  const Piece& last = s_pieces[s_pieceCount - 1];
  s_gatheredEnd = last.start + static_cast<off_t>(last.length);
  CompactPieces(s_gatheredEnd);
  return true;
}

void ForgetWindow() {
  DropWindow();
  EndInputReads();
}

// Moves length bytes of the ring from counter from up to counter to (to >
// from), last byte first, in pieces that cross neither place's ring end.
static void RingMoveUp(off_t to, off_t from, size_t length) {
  while (length > 0) {
    size_t fromEnd = static_cast<size_t>((from + static_cast<off_t>(length) - 1) % kRingSize) + 1;
    size_t toEnd = static_cast<size_t>((to + static_cast<off_t>(length) - 1) % kRingSize) + 1;
    size_t n = length < fromEnd ? length : fromEnd;
    if (toEnd < n) n = toEnd;
    memmove(s_ring + toEnd - n, s_ring + fromEnd - n, n);
    length -= n;
  }
}

// Moves the waiting pieces together so that they end at ring counter end,
// when dropped chunks between them hold too much of the ring or too many
// pieces are waiting. Nothing the output still needs lies between the last
// piece and end.
static void CompactPieces(off_t end) {
  for (int p = s_pieceCount - 1; p >= 0; p--) {
    off_t to = end - static_cast<off_t>(s_pieces[p].length);
    if (to != s_pieces[p].start) RingMoveUp(to, s_pieces[p].start, s_pieces[p].length);
    end = to;
  }
  if (s_pieceCount > 0) {
    s_pieces[0] = {-1, end, s_pendingBytes};
    s_pieceCount = 1;
  }
}

// Reads length bytes of fd from byte position on into the ring at counter.
// False when the file can't give them.
static bool ReadIntoRing(int fd, off_t position, off_t counter, size_t length) {
  while (length > 0) {
    size_t index = static_cast<size_t>(counter % kRingSize);
    size_t step = length < kRingSize - index ? length : kRingSize - index;
    ssize_t got = pread(fd, s_ring + index, step, position);
    if (Interrupted(got)) continue;
    if (got <= 0) return false;
    NoteInputRead(fd, position, position + got);
    position += got;
    counter += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

// In the direct way, when the table of pieces is full (a live recording whose
// spans are tried again and again): the waiting pieces are read into the ring
// behind each other and become one piece. Only the first piece can lie in the
// ring already. False when the input can't give the bytes.
static bool GatherPieces() {
  bool first = s_pieces[0].fd < 0;
  off_t start = first ? s_pieces[0].start : s_gatheredEnd;
  off_t end = first ? start + static_cast<off_t>(s_pieces[0].length) : start;
  for (int p = first ? 1 : 0; p < s_pieceCount; p++) {
    if (!ReadIntoRing(s_pieces[p].fd, s_pieces[p].start, end, s_pieces[p].length)) {
      s_inputFailed = true;
      return false;
    }
    end += static_cast<off_t>(s_pieces[p].length);
  }
  s_pieces[0] = {-1, start, s_pendingBytes};
  s_pieceCount = 1;
  s_gatheredEnd = end;
  return true;
}

// Writes the n byte stretches of iov, repeating the call when the file takes
// fewer bytes at a time. False when a write fails, or the write-back of what
// was written (a write refused after a stopping signal ends the run as the
// stop).
static bool WriteAll(struct iovec* iov, int n) {
  for (int k = 0; k < n;) {
    ssize_t written = writev(s_outFd, iov + k, n - k);
    if (Interrupted(written)) continue;
    if (written <= 0) {
      StopIfSignalled();
      return false;
    }
    s_written += written;
    if (!NoteOutputWritten(static_cast<size_t>(written))) return false;
    for (size_t w = static_cast<size_t>(written); w > 0;) {
      size_t step = w < iov[k].iov_len ? w : iov[k].iov_len;
      iov[k].iov_base = static_cast<unsigned char*>(iov[k].iov_base) + step;
      iov[k].iov_len -= step;
      w -= step;
      if (iov[k].iov_len == 0) k++;
    }
  }
  return true;
}

// Moves a file piece's bytes from the input file to the output; the bytes a
// failed move wrote count as written.
static bool MovePiece(const Piece& piece) {
  size_t moved = 0;
  MoveResult result = MoveFileBytes(piece.fd, piece.start, s_outFd, piece.length, &moved);
  s_inputFailed = result == kMoveInputFailed;
  s_written += static_cast<off_t>(moved);
  bool noted = NoteOutputWritten(moved);
  if (result != kMoveDone || !noted) return false;
  NoteInputRead(piece.fd, piece.start, piece.start + static_cast<off_t>(piece.length));
  return true;
}

// Writes the first count waiting bytes, and tail (bytes from outside the ring)
// behind them: ring bytes in one call, each file piece moved by the kernel in
// its place among them. The pieces are taken off the table first, so that a
// failed write leaves nothing waiting. False when the write fails.
static bool WritePending(size_t count, const unsigned char* tail, size_t tailLength) {
  if (s_outFd < 0) return false;
  static struct iovec iov[2 * kMaxOutPieces + 1];
  static Piece load[kMaxOutPieces];
  int pieces = 0;
  int done = 0;
  for (size_t left = count; left > 0;) {
    Piece& piece = s_pieces[done];
    size_t take = piece.length < left ? piece.length : left;
    load[pieces++] = {piece.fd, piece.start, take};
    piece.start += static_cast<off_t>(take);
    piece.length -= take;
    if (piece.length == 0) done++;
    left -= take;
  }
  s_pieceCount -= done;
  memmove(s_pieces, s_pieces + done, sizeof s_pieces[0] * static_cast<size_t>(s_pieceCount));
  s_pendingBytes -= count;
  int n = 0;
  for (int p = 0; p < pieces; p++) {
    if (load[p].fd >= 0) {
      if (n > 0 && !WriteAll(iov, n)) return false;
      n = 0;
      if (!MovePiece(load[p])) return false;
      continue;
    }
    size_t index = static_cast<size_t>(load[p].start % kRingSize);
    size_t first = load[p].length < kRingSize - index ? load[p].length : kRingSize - index;
    iov[n++] = {s_ring + index, first};
    if (first < load[p].length) iov[n++] = {s_ring, load[p].length - first};
  }
  if (tailLength > 0) iov[n++] = {const_cast<unsigned char*>(tail), tailLength};
  return n == 0 || WriteAll(iov, n);
}

// Makes room in a full table of pieces: the ring's pieces are moved
// together, file pieces are gathered into the ring. False when the input
// can't give a gathered piece's bytes.
static bool MakeRoom() {
  if (s_direct) return GatherPieces();
  const Piece& last = s_pieces[s_pieceCount - 1];
  CompactPieces(last.start + static_cast<off_t>(last.length));
  return true;
}

// Bytes a full load holds now: up to the next multiple of
// kOutStreamBufferSize in the output file. Loads start on that grid, and
// after a write of what waits (at a progress mark) the next load ends on it
// again, so that every later write covers whole pages of the file.
static size_t LoadSize() {
  return kOutStreamBufferSize - static_cast<size_t>(s_written % kOutStreamBufferSize);
}

bool HandOver(size_t offset, size_t length) {
  // Where the bytes are: in the ring, or (direct way) in the window's file.
  int fd = -1;
  off_t at = s_consumed + static_cast<off_t>(offset);
  if (s_direct) {
    fd = s_windowFd;
    at = s_nextPosition + static_cast<off_t>(offset);
  }
  while (length > 0) {
    if (s_pendingBytes == LoadSize() && !WritePending(s_pendingBytes, nullptr, 0)) return false;
    size_t take = LoadSize() - s_pendingBytes;
    if (take > length) take = length;
    Piece* last = s_pieceCount > 0 ? &s_pieces[s_pieceCount - 1] : nullptr;
    if (last != nullptr && last->fd == fd && last->start + static_cast<off_t>(last->length) == at) {
      last->length += take;
    } else {
      if (s_pieceCount == kMaxOutPieces && !MakeRoom()) return false;
      s_pieces[s_pieceCount++] = {fd, at, take};
    }
    s_pendingBytes += take;
    at += static_cast<off_t>(take);
    length -= take;
  }
  return true;
}

bool FlushRing(const unsigned char* tail, size_t tailLength) {
  return WritePending(s_pendingBytes, tail, tailLength);
}

void SeekWindow(FILE* fh, off_t position) {
  if (fh == s_windowFh && position >= s_nextPosition &&
      position - s_nextPosition <= s_readEnd - s_consumed) {
    s_consumed += position - s_nextPosition;
    s_nextPosition = position;
    return;
  }
  if (s_pieceCount > 0 && !s_direct) {
    const Piece& last = s_pieces[s_pieceCount - 1];
    s_consumed = last.start + static_cast<off_t>(last.length);
  }
  s_knownEnd = 0;
  s_consumed += (position % kTSChunkSize - s_consumed % kTSChunkSize + kTSChunkSize) %
                kTSChunkSize;
  s_readEnd = s_consumed;
  s_nextPosition = position;
  s_windowFh = fh;
  s_windowFd = fileno(fh);
}

void TakeWindow(size_t count) {
  s_consumed += static_cast<off_t>(count);
  s_nextPosition += static_cast<off_t>(count);
}

// The direct way of FillWindow: the window's file is only asked for its
// length, and only when the bytes wanted reach beyond what it last gave.
static bool ReachWindow(size_t count) {
  off_t need = s_nextPosition + static_cast<off_t>(count);
  // No bytes are wanted of an empty span, wherever it lies, as on the ring.
  if (count > 0 && need > s_knownEnd) {
    // A stream that can't be looked at can't be known to hold them.
    struct stat st;
    if (fstat(s_windowFd, &st) != 0 || st.st_size < need) {
      ForgetWindow();
      return false;
    }
    s_knownEnd = st.st_size;
  }
  if (static_cast<size_t>(s_readEnd - s_consumed) < count)
    s_readEnd = s_consumed + static_cast<off_t>(count);
  return true;
}

bool FillWindow(size_t count) {
  if (s_direct) return ReachWindow(count);
  while (static_cast<size_t>(s_readEnd - s_consumed) < count) {
    off_t oldest = s_pieceCount > 0 ? s_pieces[0].start : s_consumed;
    if (s_consumed + static_cast<off_t>(count) - oldest > kRingSize) {
      CompactPieces(s_consumed);
      oldest = s_pieceCount > 0 ? s_pieces[0].start : s_consumed;
    }
    size_t index = static_cast<size_t>(s_readEnd % kRingSize);
    size_t room = kRingSize - static_cast<size_t>(s_readEnd - oldest);
    if (room > kRingSize - index) room = kRingSize - index;
    off_t at = s_nextPosition + (s_readEnd - s_consumed);
    // The end of the stream is looked for afresh: a recording in progress grows.
    ssize_t got = pread(s_windowFd, s_ring + index, room, at);
    if (Interrupted(got)) continue;
    if (got <= 0) {
      ForgetWindow();
      return false;
    }
    NoteInputRead(s_windowFd, at, at + got);
    s_readEnd += static_cast<off_t>(got);
  }
  return true;
}


unsigned char* WindowAt(size_t offset) {
  return RingAt(s_consumed + static_cast<off_t>(offset));
}

size_t WaitingBytes() { return s_pendingBytes; }

bool SyncRing() {
  return FlushRing(nullptr, 0) && FileSynced(s_outFd);
}

bool CommitToDisk(uint32_t lengthSeconds) {
  if (!SyncRing()) return false;
  s_committedAt = s_written;
  SyncFrameDataOut();
  WriteHeader(lengthSeconds);
  return true;
}

bool CommitDue() {
  return s_written + static_cast<off_t>(s_pendingBytes) - s_committedAt >= kCommitStreamBytes;
}

bool CloseRing() {
  bool written = EndOutputWrites();
  ForgetUnblock(s_outFd);
  // A failed close is a failed write: some file systems only tell there.
  bool closed = s_outFd < 0 || close(s_outFd) == 0;
  s_outFd = -1;
  return written && closed;
}
