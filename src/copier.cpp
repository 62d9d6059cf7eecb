#include "copier.h"

#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "cuts.h"
#include "header.h"

unsigned char g_copybuffer[kCopyBufferSize];
bool g_bStripEPG = true;
off_t g_offsetOffset = 0;
char g_outTsName[kMaxPath];

off_t wroteSize[kMaxInputFiles];
off_t totalWrote = 0;
uint32_t removedPlayTime = 0;
uint32_t startPlaytime = 0;
uint32_t prevFileOutPlaytime = 0;
int totalChunksRemoved = 0;

int inputFile = 0;
Frame firstFrameIn;
Frame prevFrameIn;
bool anySnipped = false;
int writtenFrames = 0;
bool prevFrameSnipped = true;
int printAfter = 0;
Frame* pFrameOut = nullptr;

static FILE* s_fhTSOut = nullptr;
static void StartStaging(FILE* fhTSOut);

// One kept frame's stretch of the input stream: where the copy starts and
// ends, and what its output entry needs to know about it.
struct Span {
  off_t framePosition;
  off_t readPosition;
  off_t startOfNextFrame;
  off_t frameSize;
  off_t removedPreviously;
  int chunksRemoved;
};

off_t RoundToChunkDown(off_t val) { return (val / kTSChunkSize) * kTSChunkSize; }

off_t RoundToChunkUp(off_t val) {
  return ((val + kTSChunkSize - 1) / kTSChunkSize) * kTSChunkSize;
}

static uint32_t PlayTimeOf(const Frame* frame) {
  return GetFrameField(frame, kPlayTime);
}

void StartOutput(FILE* fhTSOut, const char* tsName) {
  s_fhTSOut = fhTSOut;
  // Stream data goes to the file from the staging ring, never through the
  // stream's own buffer.
  setvbuf(fhTSOut, nullptr, _IONBF, 0);
  StartStaging(fhTSOut);
  snprintf(g_outTsName, sizeof g_outTsName, "%s", tsName);
  totalWrote = 0;
  removedPlayTime = 0;
  startPlaytime = 0;
  prevFileOutPlaytime = 0;
  totalChunksRemoved = 0;
}

void StartInput(int input, bool commandsFromStdin) {
  inputFile = input;
  firstFrameIn = *GetFrameDataIn(0);
  prevFrameIn = firstFrameIn;
  anySnipped = false;
  g_offsetOffset = 0;
  writtenFrames = 0;
  wroteSize[inputFile] = 0;
  prevFrameSnipped = true;
  printAfter = commandsFromStdin ? kProgressFramesStdin
                                 : g_numFrameEntriesIn / kProgressMarks;
  pFrameOut = nullptr;
}

static bool IsCut(int frame) { return inputFile == 0 && Snipped(frame); }

// At a section's first frame: the play time that the output timeline skips,
// so that it steps across the cut by one stored frame distance.
static void SetRemovedPlayTime(int i) {
  if (i > 0) {
    uint32_t before = PlayTimeOf(&prevFrameIn);
    bool anyOut = g_numFrameEntriesOut > 0 && pFrameOut != nullptr;
    removedPlayTime = anyOut ? before - PlayTimeOf(pFrameOut) : before;
  } else if (g_offsetOffset > 0) {
    removedPlayTime = PlayTimeOf(&firstFrameIn);
  }
}

// A section starts on the chunk grid; an input's first section also takes up
// to kExtraRoundDown bytes of stream ahead of its first frame.
static void StartSection(int i, Span& span) {
  if (writtenFrames == 0) {
    off_t start = span.framePosition < kExtraRoundDown
                      ? 0
                      : span.framePosition - kExtraRoundDown;
    span.readPosition = RoundToChunkDown(start);
    Debug("adding lead-in at frame %d (%d out) from %llu to %llu\n", i,
          g_numFrameEntriesOut,
          static_cast<unsigned long long>(span.framePosition),
          static_cast<unsigned long long>(span.readPosition));
  } else {
    span.readPosition = RoundToChunkDown(span.framePosition);
  }
  SetRemovedPlayTime(i);
  Debug("new Section - rounding down to chunk at frame %d (%d out) from %llu to %llu\n",
        i, g_numFrameEntriesOut,
        static_cast<unsigned long long>(span.framePosition),
        static_cast<unsigned long long>(span.readPosition));
}

// A stored position less the input's timeslip offset.
static off_t ShiftedPosition(const Frame* frame) {
  return WrappedSum(GetFramePosition(frame), 0 - static_cast<uint64_t>(g_offsetOffset));
}

static Span WorkOutSpan(int i, const Frame& frameIn) {
  Span span;
  span.framePosition = ShiftedPosition(&frameIn);
  span.readPosition = span.framePosition;
  if (i + 1 >= g_numFrameEntriesIn || IsCut(i + 1)) {
    off_t frameEnd = WrappedSum(span.framePosition, GetFrameField(&frameIn, kFrameSize));
    span.startOfNextFrame = WrappedSum(RoundToChunkDown(frameEnd), kTSChunkSize);
  } else {
    span.startOfNextFrame = ShiftedPosition(GetFrameDataIn(i + 1));
  }
  if (prevFrameSnipped) StartSection(i, span);
  // A span never starts before the stream's first byte, and one whose end lies
  // before its start (a damaged index) is empty: only the input's own bytes are
  // copied, and never more than the transfer buffer holds at a time.
  if (span.readPosition < 0) span.readPosition = 0;
  if (span.readPosition > kTopReadPosition) span.readPosition = kTopReadPosition;
  span.frameSize = span.startOfNextFrame > span.readPosition
                       ? span.startOfNextFrame - span.readPosition
                       : 0;
  span.removedPreviously = span.readPosition - wroteSize[inputFile];
  span.chunksRemoved = 0;
  return span;
}

static bool IsEPGChunk(const unsigned char* chunk) {
  int pid = (chunk[kChunkPIDHigh] & kPIDHighMask) * 256 + chunk[kChunkPIDLow];
  return pid == kEPGPID;
}

static long long StreamSize(FILE* fh) {
  struct stat st;
  return fstat(fileno(fh), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// --- The staging ring ---------------------------------------------------------
//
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

// The output stream's file, duplicated: the bytes still waiting when the run
// ends on a fatal condition are written at exit, as a stream's buffer is
// flushed then, even where the stream itself has been closed meanwhile.
static int s_outFd = -1;

static bool WritePending(size_t count, const unsigned char* tail, size_t tailLength);

static void WriteWaitingAtExit() {
  if (s_outFd >= 0) WritePending(s_pendingBytes, nullptr, 0);
}

// A job starts with an empty ring, writing to its own copy of the output
// stream's file.
static void StartStaging(FILE* fhTSOut) {
  s_pieceCount = 0;
  s_pendingBytes = 0;
  s_windowFh = nullptr;
  s_nextPosition = 0;
  s_consumed = 0;
  s_readEnd = 0;
  static bool exitWriteSet = false;
  if (!exitWriteSet) exitWriteSet = atexit(WriteWaitingAtExit) == 0;
  if (s_outFd >= 0) close(s_outFd);
  s_outFd = dup(fileno(fhTSOut));
}

// Forgets the window's bytes not yet taken: a stream that is still being
// recorded may have grown since they were read, and the timeslip scan moves
// the input's read position.
static void ForgetWindow() {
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

// Hands ring bytes [counter, counter + length) over to the output; a full load
// leaves as soon as a byte beyond it comes. False when that write fails.
static bool HandOver(off_t counter, size_t length) {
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

// Hands over the bytes of frame i, counting them as written for its input;
// ends the run when the output can't take them.
static void WriteStream(off_t counter, size_t count, int i) {
  if (count == 0) return;
  wroteSize[inputFile] += static_cast<off_t>(count);
  if (!HandOver(counter, count)) Fatal("Write failure at frame %d\n", i);
}

// Writes everything waiting, then tail (bytes from outside the ring). False
// when the write fails.
static bool FlushOutput(const unsigned char* tail, size_t tailLength) {
  return WritePending(s_pendingBytes, tail, tailLength);
}

// Points the window at byte position of the stream fh. Bytes already read
// from there on are taken as they are (the bytes skipped are left out);
// anywhere else a new window starts right behind the last waiting piece (what
// lies beyond it is no longer needed), on a ring counter on the stream's chunk
// grid.
static void SeekWindow(FILE* fh, off_t position) {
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

// Takes count bytes of the window.
static void TakeWindow(size_t count) {
  s_consumed += static_cast<off_t>(count);
  s_nextPosition += static_cast<off_t>(count);
}

// Reads on until count bytes (at most kCopyBufferSize) from the window's place
// on are in the ring; false when the stream ends first, and the window is
// forgotten then. Each read fills the free ring up to its end; reads go by
// position, straight from the file into the ring, so the input stream's own
// buffer and position play no part.
static bool FillWindow(size_t count) {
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

// Hands over one block of the span's chunks from the window, leaving out whole
// EPG chunks when stripping: each run of consecutive kept chunks is one piece
// of the output. A short last piece is never left out. Returns the number of
// chunks left out.
static int CopyBlock(size_t length, int i) {
  int removed = 0;
  off_t run = s_consumed;
  off_t end = s_consumed + static_cast<off_t>(length);
  if (g_bStripEPG) {
    for (off_t chunk = s_consumed; end - chunk >= kTSChunkSize; chunk += kTSChunkSize) {
      if (!IsEPGChunk(RingAt(chunk))) continue;
      WriteStream(run, static_cast<size_t>(chunk - run), i);
      run = chunk + kTSChunkSize;
      removed++;
    }
  }
  WriteStream(run, static_cast<size_t>(end - run), i);
  TakeWindow(length);
  return removed;
}

// Copies the rest of the span, which starts on the chunk grid, in blocks of
// up to kCopyBufferChunks chunks (step numbers count chunks). A block is
// handed over only once all of it has been read, so a short read leaves the
// bytes of the earlier blocks in the output and none of its own. Returns false
// when a block can't be read in full.
static bool CopyChunks(FILE* fhTSIn, int i, Span& span, off_t toWrite, bool firstPieceEmpty) {
  for (int step = 0; toWrite > 0; step += kCopyBufferChunks) {
    size_t block = toWrite < kCopyBufferSize ? static_cast<size_t>(toWrite)
                                             : size_t{kCopyBufferSize};
    if (!FillWindow(block)) {
      if (!(firstPieceEmpty && step == 0))
        printf("\nRead failure/EOF within frame %d, readPosition %lld Fsize %lld, chunk %d, frameSize %lld, towrite %lld, skipping rest of file\n",
               i, static_cast<long long>(span.readPosition), StreamSize(fhTSIn), step,
               static_cast<long long>(span.frameSize), static_cast<long long>(toWrite));
      return false;
    }
    span.chunksRemoved += CopyBlock(block, i);
    toWrite -= static_cast<off_t>(block);
  }
  return true;
}

// Copies the span: first the piece up to the chunk grid, then whole chunks.
// Returns false when the stream came up short.
static bool CopySpan(FILE* fhTSIn, int i, Span& span, int endFrame) {
  off_t chunkstart = RoundToChunkUp(span.readPosition);
  off_t spanEnd = span.readPosition + span.frameSize;
  size_t first = static_cast<size_t>(
      chunkstart < spanEnd ? chunkstart - span.readPosition : span.frameSize);
  SeekWindow(fhTSIn, span.readPosition);
  if (!FillWindow(first)) {
    printf("\nRead failure/EOF at frame %d skipping rest of file (endframe %d)\n",
           i, endFrame);
    return false;
  }
  WriteStream(s_consumed, first, i);
  TakeWindow(first);
  return CopyChunks(fhTSIn, i, span, span.frameSize - static_cast<off_t>(first), first == 0);
}

// The frame's output entry: its position in the output stream, its size less
// the dropped chunks, e7 cleared, its play time on the joined timeline.
static void AppendOutputFrame(const Frame& frameIn, const Span& span) {
  pFrameOut = GetFrameDataOut(g_numFrameEntriesOut);
  memcpy(pFrameOut->bytes, frameIn.bytes, g_frameDataSize);
  off_t framePosition = ShiftedPosition(pFrameOut);
  SetFrameField(pFrameOut, kE7, 0);
  off_t position = framePosition - span.removedPreviously;
  uint32_t size = GetFrameField(pFrameOut, kFrameSize) -
                  kTSChunkSize * static_cast<uint32_t>(span.chunksRemoved);
  SetFrameField(pFrameOut, kFrameSize, size);
  uint32_t playTime = PlayTimeOf(pFrameOut);
  if (inputFile > 0) {
    position += totalWrote;
    playTime += prevFileOutPlaytime - PlayTimeOf(&firstFrameIn);
  } else {
    playTime -= removedPlayTime;
    if (g_numFrameEntriesOut == 0) startPlaytime = playTime;
  }
  SetFramePosition(pFrameOut, position);
  SetFrameField(pFrameOut, kPlayTime, playTime);
  g_numFrameEntriesOut++;
}

// A mark after every printAfter frames: "-" when a frame was cut since the
// last one, otherwise "+" and the header rewritten with the length so far.
static void ShowProgress(int i) {
  if (printAfter <= 0 || i % printAfter != printAfter - 1) return;
  if (anySnipped) {
    printf("-");
  } else {
    printf("+");
    if (pFrameOut != nullptr)
      WriteHeader(g_fhOutHMT, (PlayTimeOf(pFrameOut) - startPlaytime) / kMsPerSecond);
  }
  anySnipped = false;
}

int CopyFrames(FILE* fhTSIn, int startFrame, int endFrame) {
  ForgetWindow();
  for (int i = startFrame; i < endFrame; i++) {
    Frame frameIn = *GetFrameDataIn(i);
    bool cut = IsCut(i);
    if (cut) {
      anySnipped = true;
    } else {
      Span span = WorkOutSpan(i, frameIn);
      if (!CopySpan(fhTSIn, i, span, endFrame)) return i;
      totalChunksRemoved += span.chunksRemoved;
      writtenFrames++;
      AppendOutputFrame(frameIn, span);
    }
    prevFrameSnipped = cut;
    prevFrameIn = frameIn;
    ShowProgress(i);
  }
  return endFrame;
}

static void CloseOutput(FILE* fh, const char* name) {
  if (fclose(fh) != 0) Fatal("Write failure on %s\n", name);
}

void FinishInput(FILE* fhTSIn, const char* inName, const char* outName) {
  if (pFrameOut != nullptr) prevFileOutPlaytime = PlayTimeOf(pFrameOut);
  printf("\n");
  static const unsigned char kZeros[kTSChunkSize] = {};
  uint32_t padding = static_cast<uint32_t>(
      (kTSChunkSize - wroteSize[inputFile] % kTSChunkSize) % kTSChunkSize);
  // The input's part of the stream is flushed with its padding, so that a
  // failing disk shows before the job reports anything as written.
  ForgetWindow();
  if (!FlushOutput(kZeros, padding)) Fatal("Write failure on %s\n", g_outTsName);
  wroteSize[inputFile] += padding;
  Debug("Wrote %llu bytes from %s.ts to %s.ts with %u padding for alignment\n",
        static_cast<unsigned long long>(wroteSize[inputFile]), inName, outName,
        padding);
  fclose(fhTSIn);
  totalWrote += wroteSize[inputFile];
  fclose(g_indexFramesFh);
  g_indexFramesFh = nullptr;
}

void FinishOutput(const char* outName) {
  FlushFrameDataOut();
  long long strippedBytes = static_cast<long long>(totalChunksRemoved) * kTSChunkSize;
  printf("Wrote %u entries to %s. Stripped %d packets (%dk) of EPG data\n",
         g_OutNtsCount, outName, totalChunksRemoved,
         static_cast<int>(strippedBytes / kBytesPerK));
  CloseOutput(g_fhOutNts, g_outNtsName);
  g_fhOutNts = nullptr;
  WriteHeader(g_fhOutHMT, (prevFileOutPlaytime - startPlaytime) / kMsPerSecond);
  CloseOutput(g_fhOutHMT, g_outHmtName);
  g_fhOutHMT = nullptr;
  uint32_t length = GetLE32(g_header + kHeaderEndTime) - GetLE32(g_header + kHeaderStartTime);
  printf("New Program Length = %ds\n", static_cast<int>(length));
  if (!FlushOutput(nullptr, 0)) Fatal("Write failure on %s\n", g_outTsName);
  close(s_outFd);
  s_outFd = -1;
  CloseOutput(s_fhTSOut, g_outTsName);
  s_fhTSOut = nullptr;
}
