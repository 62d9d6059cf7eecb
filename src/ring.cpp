#include "ring.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

// Stream data is read into the ring and written to the output from where it
// was read, without a copy in between: the dropped EPG chunks are simply left
// out of the write. Places in the ring are counted without wrapping (ring
// counters); byte c lives at s_ring[c % kRingSize]. A window is a stretch of one
// input read in one go; it starts on a ring counter that lies on the same chunk
// grid as its stream position, so that no chunk straddles the ring's end.
//
// The bytes handed over wait as pieces until a whole load of
// kOutStreamBufferSize bytes is waiting and the next byte is handed over; then
// the load is written in one call. The output thus leaves in the same loads, at
// the same moments, as through a buffered stream of that size, and a failed
// write shows at the same frame.

static unsigned char s_ring[kRingSize];

// A stretch of the ring handed over to the output and not yet written.
struct Piece {
  off_t start;  // ring counter
  size_t length;
};
static Piece s_pieces[kMaxOutPieces];
static int s_pieceCount = 0;
static size_t s_pendingBytes = 0;  // bytes of all pieces

// The window: s_consumed is the ring counter of stream byte s_nextPosition of
// s_windowFh, whose read position stands at ring counter s_readEnd. Bytes
// from s_consumed to s_readEnd are read and not yet taken.
static FILE* s_windowFh = nullptr;
static off_t s_nextPosition = 0;
static off_t s_consumed = 0;
static off_t s_readEnd = 0;

static unsigned char* RingAt(off_t counter) {
  return s_ring + static_cast<size_t>(counter % kRingSize);
}

// The output stream's file, duplicated (see StartRing).
static int s_outFd = -1;

static bool WritePending(size_t count, const unsigned char* tail, size_t tailLength);

static void WriteWaitingAtExit() {
  if (s_outFd >= 0) WritePending(s_pendingBytes, nullptr, 0);
}

void StartRing(FILE* fhOut) {
  s_pieceCount = 0;
  s_pendingBytes = 0;
  s_windowFh = nullptr;
  s_nextPosition = 0;
  s_consumed = 0;
  s_readEnd = 0;
  static bool exitWriteSet = false;
  if (!exitWriteSet) exitWriteSet = atexit(WriteWaitingAtExit) == 0;
  if (s_outFd >= 0) close(s_outFd);
  s_outFd = dup(fileno(fhOut));
}

void ForgetWindow() {
  s_windowFh = nullptr;
  s_readEnd = s_consumed;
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
    s_pieces[0].start = end;
    s_pieces[0].length = s_pendingBytes;
    s_pieceCount = 1;
  }
}

// Writes the n byte stretches of iov, repeating the call when the file takes
// fewer bytes at a time. False when a write fails.
static bool WriteAll(struct iovec* iov, int n) {
  for (int k = 0; k < n;) {
    ssize_t written = writev(s_outFd, iov + k, n - k);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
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

// Writes the first count waiting bytes in one call, and tail (bytes from
// outside the ring) behind them. False when the write fails.
static bool WritePending(size_t count, const unsigned char* tail, size_t tailLength) {
  static struct iovec iov[2 * kMaxOutPieces + 1];
  int n = 0;
  int done = 0;
  for (size_t left = count; left > 0;) {
    Piece& piece = s_pieces[done];
    size_t take = piece.length < left ? piece.length : left;
    size_t index = static_cast<size_t>(piece.start % kRingSize);
    size_t first = take < kRingSize - index ? take : kRingSize - index;
    iov[n++] = {s_ring + index, first};
    if (first < take) iov[n++] = {s_ring, take - first};
    piece.start += static_cast<off_t>(take);
    piece.length -= take;
    if (piece.length == 0) done++;
    left -= take;
  }
  if (tailLength > 0) iov[n++] = {const_cast<unsigned char*>(tail), tailLength};
  s_pieceCount -= done;
  memmove(s_pieces, s_pieces + done, sizeof s_pieces[0] * static_cast<size_t>(s_pieceCount));
  s_pendingBytes -= count;
  return WriteAll(iov, n);
}

bool HandOver(size_t offset, size_t length) {
  off_t counter = s_consumed + static_cast<off_t>(offset);
  while (length > 0) {
    if (s_pendingBytes == kOutStreamBufferSize && !WritePending(s_pendingBytes, nullptr, 0))
      return false;
    size_t take = kOutStreamBufferSize - s_pendingBytes;
    if (take > length) take = length;
    Piece* last = s_pieceCount > 0 ? &s_pieces[s_pieceCount - 1] : nullptr;
    if (last != nullptr && last->start + static_cast<off_t>(last->length) == counter) {
      last->length += take;
    } else {
      if (s_pieceCount == kMaxOutPieces) CompactPieces(last->start + static_cast<off_t>(last->length));
      s_pieces[s_pieceCount++] = {counter, take};
    }
    s_pendingBytes += take;
    counter += static_cast<off_t>(take);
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
  if (s_pieceCount > 0) {
    const Piece& last = s_pieces[s_pieceCount - 1];
    s_consumed = last.start + static_cast<off_t>(last.length);
  }
  s_consumed += (position % kTSChunkSize - s_consumed % kTSChunkSize + kTSChunkSize) %
                kTSChunkSize;
  s_readEnd = s_consumed;
  s_nextPosition = position;
  s_windowFh = fh;
}

void TakeWindow(size_t count) {
  s_consumed += static_cast<off_t>(count);
  s_nextPosition += static_cast<off_t>(count);
}

bool FillWindow(size_t count) {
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
    ssize_t got = pread(fileno(s_windowFh), s_ring + index, room, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ForgetWindow();
      return false;
    }
    s_readEnd += static_cast<off_t>(got);
  }
  return true;
}


const unsigned char* WindowAt(size_t offset) {
  return RingAt(s_consumed + static_cast<off_t>(offset));
}

size_t WaitingBytes() { return s_pendingBytes; }

void CloseRing() {
  close(s_outFd);
  s_outFd = -1;
}
