#include "copier.h"

#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "cuts.h"
#include "es.h"
#include "gopmarks.h"
#include "header.h"
#include "pagecache.h"
#include "preview.h"
#include "ring.h"
#include "sections.h"
#include "timeline.h"

// The job: the output stream and its name, whether EPG chunks are dropped, the
// bytes written per input (padding included), the bytes of all finished
// inputs, the EPG chunks dropped and the stream's length when the index was
// last written. Set by StartOutput.
struct JobState {
  bool plan;  // a plan: nothing is copied
  FILE* fhTSOut;
  char outTsName[kMaxPath];
  bool bStripEPG;
  off_t wroteSize[kMaxInputFiles];
  off_t totalWrote;
  int totalChunksRemoved;
  off_t indexedEnd;  // stream bytes written when the index was written last
};
static JobState s_job;

// The input in hand, set by StartInput and carried across the slices: its
// number, whether a frame was cut since the last progress mark, the frames
// written, whether the previous frame was cut, the progress interval, where
// the span copied last ends, the stream's size as last seen, its video PID,
// and the name of its stream.
struct InputState {
  int inputFile;
  bool anySnipped;
  int writtenFrames;
  bool prevFrameSnipped;
  int printAfter;
  off_t copiedEnd;
  off_t knownStreamSize;
  int videoPID;
  bool commandsFromStdin;
  bool direct;   // its bytes take the direct way, but where they are looked at
  bool looking;  // such an input's bytes are on the ring now
  int sectionEnd;     // the last frame of the section in hand, -1 while not known
  bool endScanned;    // its end's audio is found
  off_t carriedEnd;   // where the stream it carries behind its end ends
  bool stretchLines;  // its kept stretches printed as they end (a preview)
  char streamName[kMaxPath];
};
static InputState s_in;
// The progress marks of frames copied while a command waited, not yet shown,
// and whether marks are being held back: CopyHeldFrames holds them, and
// CopyFrames shows them first, so that they come where they would had the
// frames been copied after the wait (behind its line).
static char s_heldMarks[kMaxHeldMarks];
static int s_heldMarkCount = 0;
static bool s_holdingMarks = false;

// Subtracted from every stored position of the input in hand: 0, or the
// offset of a timeslip recording. Written by StartInput only.
static off_t g_offsetOffset = 0;

// One kept frame's stretch of the input stream: where the copy starts and
// ends, and what its output entry needs to know about it.
struct Span {
  off_t framePosition;
  off_t readPosition;
  off_t startOfNextFrame;
  off_t frameSize;
  off_t removedPreviously;
  bool sectionStart;   // the first frame of a section
  bool sectionEnd;     // the last: the next frame is cut, or there is none
  uint32_t pts;        // the frame's time stamp, as the index holds it
  int chunksRemoved;   // EPG chunks left out, for the summary
  int removedAhead;    // chunks left out that lie wholly before framePosition
  int removedInFrame;  // chunks left out from framePosition on
  uint32_t carriedBytes;  // audio carried behind the span (a section's last)
};

// The lead-in of an input after the first, while it is being copied: it ends
// at the first frame's stored position; the input's video PID, and the PIDs
// whose first payload unit start it has passed.
struct LeadInFilter {
  bool active;
  off_t end;
  int videoPID;
  bool unitStarted[kPIDCount];
};
static LeadInFilter s_leadIn;

off_t RoundToChunkDown(off_t val) { return (val / kTSChunkSize) * kTSChunkSize; }

off_t RoundToChunkUp(off_t val) {
  return ((val + kTSChunkSize - 1) / kTSChunkSize) * kTSChunkSize;
}

// Zero bytes that make up a part of the stream to whole chunks.
static const unsigned char kZeros[kTSChunkSize] = {};

// Bytes in the output stream's file: its size where it is a regular file,
// otherwise the bytes it took.
static off_t StreamFileBytes() {
  struct stat st;
  int fd = fileno(s_job.fhTSOut);
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : RingBytesWritten();
}

// The bytes the stream holds once its held bytes end on a chunk boundary:
// made up with zero bytes as a finished input's part is, or where they can't
// be written cut back to its last whole chunk, unless that would cut into
// frames the index already holds.
static off_t WholeChunksHeld(off_t held) {
  off_t whole = RoundToChunkDown(held);
  if (whole == held) return held;
  if (FlushRing(kZeros, static_cast<size_t>(whole + kTSChunkSize - held))) return whole + kTSChunkSize;
  if (whole >= s_job.indexedEnd && ftruncate(fileno(s_job.fhTSOut), whole) == 0) return whole;
  return held;
}

// The copier's finisher, for a job that ends early (a failed write or read, a
// stopping signal), after the ring's has written what was waiting: the stream
// ends on a chunk boundary, the index gets the staged entries whose frames
// lie within the bytes written (never within the padding: a failed write
// leaves a frame's last bytes unwritten), and the header claims up to the
// last of them, carrying no bookmark past that. Every step is tried; none
// ends the run.
static void FinishStopped() {
  if (s_job.fhTSOut == nullptr) return;
  off_t held = StreamFileBytes();
  off_t whole = WholeChunksHeld(held);
  const Frame* last = KeepOutputEntriesWithin(whole < held ? whole : held);
  if (last == nullptr) return;
  uint32_t length = SinceOutputStart(PlayTimeOf(last)) / kMsPerSecond;
  uint32_t marks[kMaxBookMarks];
  int count = 0;
  for (int k = 0; k < GetLE16(g_header + kHeaderBookMarkCount) && k < kMaxBookMarks; k++) {
    uint32_t at = GetLE32(g_header + kHeaderBookMark + kBookMarkSize * k);
    if (at <= length) marks[count++] = at;
  }
  SetBookMarks(marks, count);
  HeaderWritten(length);
}

void StartPlan() {
  s_job = JobState{};
  s_job.plan = true;
  StartTimeline();
}

void StartOutput(FILE* fhTSOut, const char* tsName, bool stripEPG) {
  s_job = JobState{};
  StartTimeline();
  s_job.fhTSOut = fhTSOut;
  snprintf(s_job.outTsName, sizeof s_job.outTsName, "%s", tsName);
  s_job.bStripEPG = stripEPG;
  // Stream data goes to the file from the staging ring, never through the
  // stream's own buffer.
  setvbuf(fhTSOut, nullptr, _IONBF, 0);
  bool started = StartRing(fhTSOut);
  AddFinisher(FinishStopped);
  if (!started) Fatal("Write failure on %s\n", tsName);
}

void StartInput(const InputStart& start) {
  s_in = InputState{};
  s_heldMarkCount = 0;
  s_in.inputFile = start.number;
  s_in.prevFrameSnipped = true;
  s_in.printAfter = start.commandsFromStdin ? kProgressFramesStdin
                                            : InputEntryCount() / kProgressMarks;
  s_in.stretchLines = start.stretchLines;
  if (start.stretchLines) s_in.printAfter = 0;
  snprintf(s_in.streamName, sizeof s_in.streamName, "%s", start.streamName);
  s_in.videoPID = start.videoPID;
  s_in.commandsFromStdin = start.commandsFromStdin;
  StartTimelineInput(start.number, start.firstFrame, start.name, start.bookMarkCuts);
  g_offsetOffset = start.timeslipOffset;
  if (s_job.plan) return;
  SetInputLive(start.commandsFromStdin);
  // The bytes of the first input are looked at only to drop EPG chunks; a
  // later input's lead-in is looked at for what continues from before it.
  s_in.direct = !s_job.bStripEPG && start.number == 0;
  // Nothing waits between inputs (FinishInput wrote it all): no bytes are
  // read for the change of way.
  SetDirectWay(s_in.direct);
  s_job.wroteSize[s_in.inputFile] = 0;
  s_leadIn.active = false;
  s_leadIn.videoPID = start.videoPID;
  StartSectionsInput(start.videoPID, start.audioPID);
}

// Whether frame is cut, remembered for the frame asked about last: a kept
// frame's span asks about the next frame, which the loop then asks about
// again. The cut list changes only between slices, and each slice starts
// afresh (-1: nothing remembered).
static int s_cutAskedFor = -1;
static bool s_cutAnswer = false;

static bool IsCut(int frame) {
  if (frame != s_cutAskedFor) {
    s_cutAskedFor = frame;
    s_cutAnswer = (s_in.inputFile == 0 && Snipped(frame)) || PreviewLeavesOut(frame);
  }
  return s_cutAnswer;
}

// A section starts on the chunk grid; an input's first section also takes up
// to kExtraRoundDown bytes of stream ahead of its first frame.
static void StartSection(int i, Span& span) {
  if (s_in.writtenFrames == 0) {
    off_t start = span.framePosition < kExtraRoundDown
                      ? 0
                      : span.framePosition - kExtraRoundDown;
    span.readPosition = RoundToChunkDown(start);
    Debug("adding lead-in at frame %d (%d out) from %llu to %llu\n", i,
          OutputFrames(),
          static_cast<unsigned long long>(span.framePosition),
          static_cast<unsigned long long>(span.readPosition));
  } else {
    span.readPosition = RoundToChunkDown(span.framePosition);
  }
  SetRemovedPlayTime(i, g_offsetOffset > 0);
  Debug("new Section - rounding down to chunk at frame %d (%d out) from %llu to %llu\n",
        i, OutputFrames(),
        static_cast<unsigned long long>(span.framePosition),
        static_cast<unsigned long long>(span.readPosition));
}

// A stored position less the input's timeslip offset.
static off_t ShiftedPosition(const Frame* frame) {
  return WrappedSum(GetFramePosition(frame), 0 - static_cast<uint64_t>(g_offsetOffset));
}

// Where the span of kept frame i ends at most: where the next frame starts,
// or, before a cut or past the entries counted, on the chunk after its end.
static off_t StartOfNextFrame(int i, const Frame& frameIn) {
  if (i + 1 < InputEntryCount() && !IsCut(i + 1)) return ShiftedPosition(GetFrameDataIn(i + 1));
  off_t frameEnd = WrappedSum(ShiftedPosition(&frameIn), GetFrameField(&frameIn, kFrameSize));
  return WrappedSum(RoundToChunkDown(frameEnd), kTSChunkSize);
}

static Span WorkOutSpan(int i, const Frame& frameIn) {
  Span span;
  span.framePosition = ShiftedPosition(&frameIn);
  span.readPosition = span.framePosition;
  span.sectionEnd = i + 1 >= InputEntryCount() || IsCut(i + 1);
  span.startOfNextFrame = StartOfNextFrame(i, frameIn);
  if (s_in.prevFrameSnipped) StartSection(i, span);
  // A span never starts before the stream's first byte, and one whose end lies
  // before its start (a damaged index) is empty: only the input's own bytes are
  // copied, and never more than the transfer buffer holds at a time.
  if (span.readPosition < 0) span.readPosition = 0;
  if (span.readPosition > kTopReadPosition) span.readPosition = kTopReadPosition;
  // Nor below the end of the span copied before it (a damaged index steps
  // back): whatever the index says, the output is never longer than the
  // input's stream.
  if (span.readPosition < s_in.copiedEnd) span.readPosition = s_in.copiedEnd;
  span.frameSize = span.startOfNextFrame > span.readPosition
                       ? span.startOfNextFrame - span.readPosition
                       : 0;
  span.removedPreviously = span.readPosition - s_job.wroteSize[s_in.inputFile];
  span.sectionStart = s_in.prevFrameSnipped;
  span.pts = GetFrameField(&frameIn, kPESTimeStamp);
  span.chunksRemoved = 0;
  span.removedAhead = 0;
  span.removedInFrame = 0;
  span.carriedBytes = 0;
  s_leadIn.active = s_in.inputFile > 0 && s_in.prevFrameSnipped && s_in.writtenFrames == 0;
  if (s_leadIn.active) {
    s_leadIn.end = span.framePosition;
    memset(s_leadIn.unitStarted, 0, sizeof s_leadIn.unitStarted);
  }
  return span;
}

// Whether a chunk of a later input's lead-in continues a picture, an audio
// frame or a table begun before the input's stream does: a video chunk, or
// one ahead of its PID's first payload unit start.
static bool ContinuesEarlierData(const unsigned char* chunk) {
  int pid = ChunkPID(chunk);
  if (pid == s_leadIn.videoPID && pid != 0) return true;
  if (chunk[kChunkPIDHigh] & kChunkUnitStartMask) s_leadIn.unitStarted[pid] = true;
  return !s_leadIn.unitStarted[pid];
}

// The input stream's size now; ends the run with "Read failure on %s\n" when
// it can't be looked at.
static long long StreamSize(FILE* fh) {
  struct stat st;
  if (fstat(fileno(fh), &st) != 0) Fatal("Read failure on %s\n", s_in.streamName);
  return static_cast<long long>(st.st_size);
}

// After the ring refused bytes: a failure of the input stream ends the run as
// a read failure, whatever the caller would report for the output.
static void StopIfInputFailed() {
  if (RingInputFailed()) Fatal("Read failure on %s\n", s_in.streamName);
}

// Ends the run after the stream's bytes could not be written or synced at
// frame i: as a read failure when the input failed.
static void StopAtStreamFailure(int i) {
  StopIfInputFailed();
  Fatal("Write failure at frame %d\n", i);
}

// Hands over window bytes [offset, offset + count) of frame i, counting them as written for its input;
// ends the run when the output can't take them, or the input can't give them.
static void WriteStream(size_t offset, size_t count, int i) {
  if (count == 0) return;
  s_job.wroteSize[s_in.inputFile] += static_cast<off_t>(count);
  if (HandOver(offset, count)) return;
  StopIfInputFailed();
  Fatal("Write failure at frame %d\n", i);
}

// Hands over lead + length bytes from the window's place: lead bytes that go
// out whole (the span's piece up to the chunk grid, or none), then a block of
// length bytes of the span's chunks starting at stream position at, leaving
// out whole EPG chunks when stripping, what a later input's lead-in must not
// carry, and what a section's start leaves out (sections.h). Each run of
// consecutive kept bytes is one piece of the output; a short last piece is
// never left out. Counts the chunks left out in span.
static void CopyBlock(size_t lead, size_t length, off_t at, int i, Span& span) {
  size_t end = lead + length;
  size_t run = 0;
  bool judged = SectionEdgeJudged(at - static_cast<off_t>(lead));
  if (s_job.bStripEPG || s_leadIn.active || judged) {
    for (size_t chunk = lead; end - chunk >= kTSChunkSize; chunk += kTSChunkSize) {
      off_t chunkEnd = at + static_cast<off_t>(chunk - lead) + kTSChunkSize;
      bool epg = s_job.bStripEPG && ChunkPID(WindowAt(chunk)) == kEPGPID;
      bool continues = s_leadIn.active && chunkEnd <= s_leadIn.end &&
                       ContinuesEarlierData(WindowAt(chunk));
      bool edge = judged && LeftOutAtSectionEdge(WindowAt(chunk), chunkEnd);
      if (!epg && !continues && !edge) continue;
      WriteStream(run, chunk - run, i);
      run = chunk + kTSChunkSize;
      if (epg) span.chunksRemoved++;
      if (chunkEnd <= span.framePosition) {
        span.removedAhead++;
      } else {
        span.removedInFrame++;
      }
    }
  }
  WriteStream(run, end - run, i);
  TakeWindow(end);
}

// Bytes of the span's next block, when toWrite bytes of it are left.
static size_t BlockOf(off_t toWrite) {
  return toWrite < kCopyBufferSize ? static_cast<size_t>(toWrite) : size_t{kCopyBufferSize};
}

// Brings count bytes of the window in that the stream holds; a read that
// fails now lost them (a failing disk, or a stream cut short under the job).
static void ReadHeld(size_t count) {
  if (!FillWindow(count)) Fatal("Read failure on %s\n", s_in.streamName);
}

// Whether the stream holds all of the span, whose piece up to the chunk grid
// is first bytes long. When it does not, prints the line of the read that
// comes up short: the first piece's, or the block's (step numbers count
// chunks), except when nothing of the span can be read and its first piece
// is empty. A recording in progress grows: its size is looked at again when
// the span reaches past the size last seen.
static bool StreamHolds(FILE* fhTSIn, int i, const Span& span, size_t first, int endFrame) {
  off_t spanEnd = span.readPosition + span.frameSize;
  if (span.frameSize == 0 || spanEnd <= s_in.knownStreamSize) return true;
  s_in.knownStreamSize = StreamSize(fhTSIn);
  if (spanEnd <= s_in.knownStreamSize) return true;
  off_t blockStart = span.readPosition + static_cast<off_t>(first);
  if (first > 0 && blockStart > s_in.knownStreamSize) {
    printf("\nRead failure/EOF at frame %d skipping rest of file (endframe %d)\n",
           i, endFrame);
    return false;
  }
  off_t toWrite = span.frameSize - static_cast<off_t>(first);
  int step = 0;
  for (; blockStart + static_cast<off_t>(BlockOf(toWrite)) <= s_in.knownStreamSize;
       step += kCopyBufferChunks) {
    blockStart += static_cast<off_t>(BlockOf(toWrite));
    toWrite -= static_cast<off_t>(BlockOf(toWrite));
  }
  if (!(first == 0 && step == 0))
    printf("\nRead failure/EOF within frame %d, readPosition %lld Fsize %lld, chunk %d, frameSize %lld, towrite %lld, skipping rest of file\n",
           i, static_cast<long long>(span.readPosition), static_cast<long long>(s_in.knownStreamSize),
           step, static_cast<long long>(span.frameSize), static_cast<long long>(toWrite));
  return false;
}

// The span's piece up to the chunk grid, in bytes.
static size_t FirstPiece(const Span& span) {
  off_t chunkstart = RoundToChunkUp(span.readPosition);
  off_t spanEnd = span.readPosition + span.frameSize;
  return static_cast<size_t>(chunkstart < spanEnd ? chunkstart - span.readPosition : span.frameSize);
}

// For an input whose bytes take the direct way: the ring while they are
// looked at, the direct way again once they are not. The waiting bytes are
// read into the ring on the way onto it; ends the run when they can't be.
static void LookAtBytes(bool look) {
  if (!s_in.direct || look == s_in.looking) return;
  if (!SetDirectWay(!look)) Fatal("Read failure on %s\n", s_in.streamName);
  s_in.looking = look;
}

// A position of the index (a damaged one can hold any) as a place a read can
// start: no lower than the stream's first byte, no higher than
// kTopReadPosition.
static off_t ReadablePosition(off_t position) {
  if (position < 0) return 0;
  return position > kTopReadPosition ? kTopReadPosition : position;
}

// Frame number frame + count, no higher than the largest an int holds (an
// index of that many entries is 64 GiB).
static int FramesOn(int frame, int count) {
  return frame < INT32_MAX - count ? frame + count : INT32_MAX;
}

// Where the stream of an edge's audio, from stream position from on, may be
// scanned to: no further than frame `last` (its section starts there when it
// is kept), than the frames indexed so far, than kAudioReachBytes from and
// than the stream's whole chunks. *streamEnds: the stream's end stops it.
static off_t AudioSearchEnd(FILE* fhTSIn, int last, off_t from, bool* streamEnds) {
  off_t end = from < kTopReadPosition - kAudioReachBytes ? from + kAudioReachBytes : kTopReadPosition;
  if (last < InputEntryCount()) {
    off_t stop = RoundToChunkDown(ReadablePosition(ShiftedPosition(GetFrameDataIn(last))));
    if (stop < end) end = stop;
  }
  off_t size = RoundToChunkDown(StreamSize(fhTSIn));
  *streamEnds = size <= end;
  return *streamEnds ? size : end;
}

// Scans the stream from `from` (on the chunk grid) up to end for the audio of
// the edge in hand (ScanEdgeChunk), until its place in every followed PID's
// audio is known; returns where the scan stopped. A scan that ends within its
// first block leaves the window at `from`, its bytes read for the copy that
// follows. A read that fails ends the scan there: the job reads those bytes
// again only where it copies them.
static off_t ScanEdge(FILE* fhTSIn, off_t from, off_t end) {
  LookAtBytes(true);
  SeekWindow(fhTSIn, from);
  off_t at = from;
  while (at < end) {
    size_t block = BlockOf(end - at);
    if (!FillWindow(block)) return at;
    size_t chunk = 0;
    for (; chunk < block && !EdgeScanKnown(); chunk += kTSChunkSize)
      ScanEdgeChunk(WindowAt(chunk), at + static_cast<off_t>(chunk));
    at += static_cast<off_t>(chunk);
    if (chunk < block || at == end || EdgeScanKnown()) break;
    TakeWindow(block);
  }
  return at;
}

// Before frame i's span, the first of a section: the stream of the section's
// first kAudioReachFrames frames is scanned for where its audio starts
// (sections.h), so that the span and those after it leave out what plays
// before its first picture.
static void ScanSectionStart(FILE* fhTSIn, int i, const Span& span) {
  off_t from = RoundToChunkUp(span.readPosition);
  bool afterCut = i > 0;
  if (!StartSectionEdge(span.pts, span.framePosition, from, s_in.writtenFrames == 0, afterCut)) return;
  bool streamEnds = false;
  off_t end = AudioSearchEnd(fhTSIn, FramesOn(i, kAudioReachFrames), from, &streamEnds);
  off_t scanned = end > from ? ScanEdge(fhTSIn, from, end) : from;
  EndEdgeScan(scanned, streamEnds && scanned == end);
}

// The last frame of the section that frame `from` is in or starts: the frame
// before the first cut at or after from, or, where the input ends, its last
// frame; -1 while an input followed from standard input may still grow.
static int SectionEndFrom(int from) {
  int cut = s_in.inputFile == 0 ? FirstCutFrom(from) : -1;
  if (cut >= 0 && cut < InputEntryCount()) return cut - 1;
  return s_in.commandsFromStdin ? -1 : InputEntryCount() - 1;
}

// Where the section's last frame `last` ends its span, as WorkOutSpan ends it.
static off_t SpanEndOfLast(int last) {
  const Frame* frame = GetFrameDataIn(last);
  off_t frameEnd = WrappedSum(ShiftedPosition(frame), GetFrameField(frame, kFrameSize));
  return ReadablePosition(WrappedSum(RoundToChunkDown(frameEnd), kTSChunkSize));
}

// Before frame i's span, kAudioReachFrames frames or fewer before the last of
// its section: the stream from this span on, through the section's end and
// behind it (up to the first frame kept behind the cut, or the
// kAudioReachFrames-th), is scanned for where the section's audio ends
// (sections.h), so that the spans from here on leave out what plays past its
// last picture, and the end carries what its span left behind.
static void ScanSectionEnd(FILE* fhTSIn, int i, const Span& span) {
  int last = s_in.sectionEnd;
  bool beforeCut = last + 1 < InputEntryCount();
  for (int j = i; j <= last; j++) SectionFrameKept(GetFrameField(GetFrameDataIn(j), kPESTimeStamp));
  off_t bytesEnd = SpanEndOfLast(last);
  off_t from = RoundToChunkUp(span.readPosition);
  if (bytesEnd > from && bytesEnd - from > kAudioReachBytes) from = RoundToChunkDown(bytesEnd - kAudioReachBytes);
  s_in.carriedEnd = bytesEnd;
  if (from > bytesEnd || !StartSectionEnd(from, bytesEnd, span.pts, beforeCut)) return;
  int stop = last + 1;
  while (stop < FramesOn(last + 1, kAudioReachFrames) && stop + 1 < InputEntryCount() && IsCut(stop)) stop++;
  if (!beforeCut) stop = InputEntryCount();
  bool streamEnds = false;
  off_t end = AudioSearchEnd(fhTSIn, stop, bytesEnd, &streamEnds);
  off_t scanned = end > from ? ScanEdge(fhTSIn, from, end) : from;
  s_in.carriedEnd = EndEdgeScan(scanned, streamEnds && scanned == end);
}

// Copies the span: first the piece up to the chunk grid, then whole chunks in
// blocks of up to kCopyBufferChunks chunks, each handed over once all of it
// is read; a span no longer than a block is read whole first, so that a read
// failing in it leaves none of it waiting for the output. Returns false,
// writing nothing, when the stream does not hold all of it. A plan reads and
// writes nothing, but the stream must hold the span as for the copy.
static bool CopySpan(FILE* fhTSIn, int i, Span& span, int endFrame) {
  off_t spanEnd = span.readPosition + span.frameSize;
  size_t first = FirstPiece(span);
  if (!StreamHolds(fhTSIn, i, span, first, endFrame)) return false;
  s_in.copiedEnd = spanEnd;
  if (s_job.plan) return true;
  // A section start's bytes are looked at for its GOP header, and its first
  // frames' for what its start leaves out: the direct way takes the ring.
  if (span.sectionStart) {
    ScanSectionStart(fhTSIn, i, span);
    s_in.sectionEnd = SectionEndFrom(i + 1);
    s_in.endScanned = false;
  }
  if (!s_in.endScanned && s_in.sectionEnd >= i && FramesOn(i, kAudioReachFrames) >= s_in.sectionEnd) {
    ScanSectionEnd(fhTSIn, i, span);
    s_in.endScanned = true;
  }
  bool mark = span.sectionStart && s_in.videoPID != 0;
  LookAtBytes(mark || SectionEdgeJudged(span.readPosition));
  SeekWindow(fhTSIn, span.readPosition);
  off_t at = span.readPosition + static_cast<off_t>(first);
  if (span.frameSize <= kCopyBufferSize) {
    // Read whole, so its first piece goes out with its one block.
    ReadHeld(static_cast<size_t>(span.frameSize));
    if (mark) MarkOpenGOP(span.framePosition, span.readPosition, static_cast<size_t>(span.frameSize), s_in.videoPID);
    CopyBlock(first, static_cast<size_t>(span.frameSize) - first, at, i, span);
  } else {
    ReadHeld(first);
    CopyBlock(first, 0, at, i, span);
    for (off_t toWrite = span.frameSize - static_cast<off_t>(first); toWrite > 0;) {
      size_t block = BlockOf(toWrite);
      ReadHeld(block);
      if (mark) MarkOpenGOP(span.framePosition, at, block, s_in.videoPID);
      mark = false;
      CopyBlock(0, block, at, i, span);
      toWrite -= static_cast<off_t>(block);
      at += static_cast<off_t>(block);
    }
  }
  return true;
}

// Hands over the chunks from `from` up to end that carry the audio of the
// section's end (CarriedBehindEnd), each run of them one piece, as part of
// frame i; returns where the carried stream ends (earlier when a read fails).
static off_t CarryBehind(FILE* fhTSIn, off_t from, off_t end, int i) {
  SeekWindow(fhTSIn, from);
  off_t at = from;
  while (at < end) {
    size_t block = BlockOf(end - at);
    if (!FillWindow(block)) break;
    size_t run = 0;
    for (size_t chunk = 0; chunk < block; chunk += kTSChunkSize) {
      if (CarriedBehindEnd(WindowAt(chunk), at + static_cast<off_t>(chunk))) continue;
      WriteStream(run, chunk - run, i);
      run = chunk + kTSChunkSize;
    }
    WriteStream(run, block - run, i);
    TakeWindow(block);
    at += static_cast<off_t>(block);
  }
  return at;
}

// After frame i's span, the last of its section, once its end's audio is
// found: the audio of its last pictures that the stream holds behind it is
// carried behind the span, and nothing else of that stream; the frame's entry
// counts the bytes carried in its size, as it counts the audio between its
// pictures. No later span starts before the carried stream's end.
static void CarryAudioBehind(FILE* fhTSIn, int i, Span& span) {
  off_t behind = RoundToChunkUp(s_in.copiedEnd);
  if (s_in.carriedEnd <= behind) return;
  off_t before = s_job.wroteSize[s_in.inputFile];
  s_in.copiedEnd = CarryBehind(fhTSIn, behind, s_in.carriedEnd, i);
  span.carriedBytes = static_cast<uint32_t>(s_job.wroteSize[s_in.inputFile] - before);
}

// The output entry of frame i: its position in the output stream, its size
// less the dropped chunks, e7 cleared, its play time on the joined timeline.
// An entry never points below the output's first byte (a damaged index whose
// positions go back below what was copied): such a frame is placed at the
// start of its bytes. When the entry starts a new block of the output index,
// the full block is written first, after the stream bytes of its entries are
// on the disk.
static void AppendOutputFrame(int i, const Frame& frameIn, const Span& span, uint32_t playTime) {
  if (OutputBlockFull()) {
    if (!SyncRing()) StopAtStreamFailure(i);
    s_job.indexedEnd = RingBytesWritten();
  }
  Frame* pFrameOut = NewFrameDataOut();
  memcpy(pFrameOut->bytes, frameIn.bytes, FrameDataSize());
  off_t framePosition = ShiftedPosition(pFrameOut);
  SetFrameField(pFrameOut, kE7, 0);
  // Chunks left out ahead of the frame bring its first byte forward; those
  // left out of it make it shorter. Wrapping: a damaged index can store any
  // position, far from the read position its span was raised to.
  off_t position = WrappedSum(framePosition, 0 - static_cast<uint64_t>(span.removedPreviously) -
                                                 kTSChunkSize * static_cast<uint64_t>(span.removedAhead));
  uint32_t size = GetFrameField(pFrameOut, kFrameSize) -
                  kTSChunkSize * static_cast<uint32_t>(span.removedInFrame) + span.carriedBytes;
  SetFrameField(pFrameOut, kFrameSize, size);
  if (s_in.inputFile > 0) position = WrappedSum(position, static_cast<uint64_t>(s_job.totalWrote));
  if (position < 0) position = s_job.totalWrote + span.readPosition - span.removedPreviously;
  SetFramePosition(pFrameOut, position);
  SetFrameField(pFrameOut, kPlayTime, playTime);
}

// Kept frame i has reached the output (or a plan's): its play time there.
static void PlaceOnTimeline(int i, const Frame& frameIn, const Span& span) {
  uint32_t playTime = TimelinePlayTime(frameIn);
  if (s_job.plan || s_in.stretchLines) ExtendStretch(i, frameIn, playTime);
  if (!s_job.plan) AppendOutputFrame(i, frameIn, span, playTime);
  FrameKept(i, frameIn, playTime);
}

static void ShowHeldMarks() {
  if (s_heldMarkCount > 0) printf("%.*s", s_heldMarkCount, s_heldMarks);
  s_heldMarkCount = 0;
}

// Prints mark, or holds it back while marks are held; a full store of held
// marks is shown first.
static void ShowMark(char mark) {
  if (!s_holdingMarks) {
    printf("%c", mark);
    return;
  }
  if (s_heldMarkCount == kMaxHeldMarks) ShowHeldMarks();
  s_heldMarks[s_heldMarkCount++] = mark;
}

// A mark after every s_in.printAfter frames: "-" when a frame was cut since the
// last one, otherwise "+", and once kCommitStreamBytes of stream went out
// since the last commit (at every "+" while following a recording), the
// output committed with the length so far.
static void ShowProgress(int i) {
  if (s_in.printAfter <= 0 || i % s_in.printAfter != s_in.printAfter - 1) return;
  if (s_in.anySnipped) {
    ShowMark('-');
  } else {
    ShowMark('+');
    // A recording followed as it is made commits at every "+" (once a
    // minute of the recording or so), so that the recorder sees it grow; the
    // job waits for the recording anyway, so the syncs cost nothing.
    if (AnyOut() && (s_in.commandsFromStdin || CommitDue())) {
      // The stream on the disk first, then the index, then the header: a job
      // killed now, or a power cut, leaves an index of frames the stream
      // holds and a header that claims no more than the index.
      if (!CommitToDisk(SinceOutputStart(LastOutPlayTime()) / kMsPerSecond)) StopAtStreamFailure(i);
      s_job.indexedEnd = RingBytesWritten();
    }
  }
  s_in.anySnipped = false;
}

// Whether the stream holds all it takes to copy frame i (frameIn), when it is
// kept, as the copy of a recording that may still grow works out its span:
// the entry after it counted (which may still move the span's end), and the
// stream up to where the span ends at most. Looks at the stream's size again
// only when the span reaches past the size last seen.
static bool HeldForCopy(FILE* fhTSIn, int i, const Frame& frameIn, bool cut) {
  if (i + 1 >= InputEntryCount()) return false;
  if (cut) return true;
  off_t end = StartOfNextFrame(i, frameIn);
  if (end <= s_in.knownStreamSize) return true;
  s_in.knownStreamSize = StreamSize(fhTSIn);
  return end <= s_in.knownStreamSize;
}

// CopyFrames, but with heldOnly stopping, silently, before the first frame the
// stream does not hold all of yet (HeldForCopy).
static int CopyRange(FILE* fhTSIn, int startFrame, int endFrame, bool heldOnly) {
  ForgetWindow();
  s_cutAskedFor = -1;
  // The commands may have cut the section in hand short, or the index grown.
  if (!s_in.prevFrameSnipped && !s_in.endScanned) s_in.sectionEnd = SectionEndFrom(startFrame);
  for (int i = startFrame; i < endFrame; i++) {
    StopIfSignalled();
    // A copy of the entry: asking for entry i + 1 may move the input window.
    // Of the previous entry only the play time is kept.
    Frame frameIn = *GetFrameDataIn(i);
    bool cut = IsCut(i);
    if (heldOnly && !HeldForCopy(fhTSIn, i, frameIn, cut)) return i;
    if (cut) {
      s_in.anySnipped = true;
      FrameCut(i, frameIn);
    } else {
      Span span = WorkOutSpan(i, frameIn);
      if (!CopySpan(fhTSIn, i, span, endFrame)) return i;
      s_job.totalChunksRemoved += span.chunksRemoved;
      s_in.writtenFrames++;
      if (i == s_in.sectionEnd && s_in.endScanned && !s_job.plan) CarryAudioBehind(fhTSIn, i, span);
      PlaceOnTimeline(i, frameIn, span);
      SectionFrameKept(GetFrameField(&frameIn, kPESTimeStamp));
    }
    s_in.prevFrameSnipped = cut;
    FramePassed(frameIn);
    if (!s_job.plan) ShowProgress(i);
  }
  return endFrame;
}

int CopyFrames(FILE* fhTSIn, int startFrame, int endFrame) {
  ShowHeldMarks();
  return CopyRange(fhTSIn, startFrame, endFrame, false);
}

int CopyHeldFrames(FILE* fhTSIn, int startFrame, int endFrame) {
  s_holdingMarks = true;
  int reached = CopyRange(fhTSIn, startFrame, endFrame, true);
  s_holdingMarks = false;
  return reached;
}

off_t StreamBytesBefore(int frame) {
  if (frame <= 0) return 0;
  if (frame < InputEntryCount()) return ShiftedPosition(GetFrameDataIn(frame));
  // The last frame counted: its span ends on the chunk after its end.
  const Frame* last = GetFrameDataIn(frame - 1);
  off_t end = WrappedSum(ShiftedPosition(last), GetFrameField(last, kFrameSize));
  return WrappedSum(RoundToChunkDown(end), kTSChunkSize);
}

void FinishInput(const char* inName, const char* outName) {
  FinishTimelineInput();
  if (s_job.plan || s_in.stretchLines) EndStretch();
  if (s_job.plan) return;
  // The line after the marks; a preview's stretch lines end their own.
  if (!s_in.stretchLines) printf("\n");
  uint32_t padding = static_cast<uint32_t>(
      (kTSChunkSize - s_job.wroteSize[s_in.inputFile] % kTSChunkSize) % kTSChunkSize);
  // The input's part of the stream is flushed with its padding, so that a
  // failing disk shows before the job reports anything as written.
  ForgetWindow();
  if (!FlushRing(kZeros, padding)) {
    StopIfInputFailed();
    Fatal("Write failure on %s\n", s_job.outTsName);
  }
  s_job.wroteSize[s_in.inputFile] += padding;
  Debug("Wrote %llu bytes from %s.ts to %s.ts with %u padding for alignment\n",
        static_cast<unsigned long long>(s_job.wroteSize[s_in.inputFile]), inName, outName,
        padding);
  s_job.totalWrote += s_job.wroteSize[s_in.inputFile];
}

void FinishOutput(const char* outName) {
  if (s_job.plan) {
    FinishPlan();
    return;
  }
  // The stream is on the disk before the index, the index before the final
  // header claims it, and the header before the last line reports the job
  // done.
  if (!SyncRing()) {
    StopIfInputFailed();
    Fatal("Write failure on %s\n", s_job.outTsName);
  }
  s_job.indexedEnd = RingBytesWritten();
  FlushFrameDataOut();
  long long strippedBytes = static_cast<long long>(s_job.totalChunksRemoved) * kTSChunkSize;
  printf("Wrote %u entries to %s. Stripped %d packets (%dk) of EPG data\n",
         OutputEntriesWritten(), outName, s_job.totalChunksRemoved,
         static_cast<int>(strippedBytes / kBytesPerK));
  CloseOutputIndex();
  WriteHeader(OutputLength() / kMsPerSecond);
  CloseOutputHeader();
  // A failed close is a failed write: some file systems only tell there.
  if (!CloseRing()) Fatal("Write failure on %s\n", s_job.outTsName);
  FILE* fh = s_job.fhTSOut;
  s_job.fhTSOut = nullptr;
  if (fclose(fh) != 0) Fatal("Write failure on %s\n", s_job.outTsName);
}

void EndOutput() {
  if (s_job.plan) return;
  uint32_t length = GetLE32(g_header + kHeaderEndTime) - GetLE32(g_header + kHeaderStartTime);
  printf("New Program Length = %ds\n", static_cast<int>(length));
}
