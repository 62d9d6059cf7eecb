#include "breaks.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "es.h"
#include "header.h"
#include "index.h"

// --- What the index tells ----------------------------------------------------

// A frame is tiny when kTinyRatio times its size stays within the typical
// size of its type: the median of the last kTypicalI I-frames (kTypicalPB
// P- or B-frames) that were not tiny themselves.
enum { kTinyRatio = 3, kTinyRatioI = 2, kTypicalI = 8, kTypicalPB = 16 };
// Tiny I-frames of one candidate kept: the first, from which its pictures
// are looked at.
enum { kMaxTinyI = 1 };
// Entries read ahead to learn the typical sizes before the scan starts, and
// the frame period (ms) taken when the play times give none.
enum { kWarmEntries = 400, kDefaultPeriodMs = 40, kPeriodSample = 64 };
// Values a median is taken of at most.
enum { kMedianRoom = 64 };
// A run of tiny I- and P-frames (the B-frames between them neither end nor
// start one: they are small anyway, and a frame's size in the index takes in
// the chunks of the sound that lie between its pictures) counts as a
// candidate from this many P-frames on; one with an I-frame always does.
enum { kMinTinyAnchors = 1 };
// In the stream, a stretch of black pictures holds a black I-frame, or at
// least kMinBlankFrames pictures that code next to nothing (a P- or B-frame
// that repeats a black picture; a still picture's do the same, so such a
// stretch needs the sound to agree all the more). Frames looked at before a
// run's first frame and after its last.
enum { kMinBlankFrames = 3, kLookAround = 3 };
// Candidates closer than this (ms) are looked at as one, up to kMaxLookedAt
// frames.
enum { kMergeMs = 500, kMaxLookedAt = 250 };
// Candidates looked at in one recording at most: more than a night's
// recording has black runs.
enum { kMaxCandidates = 512 };
// A time stamp that steps back, or forward beyond what the frames between
// can take, by more than this (ms) is a jump; frames of reordering allowed.
enum { kJumpMs = 1000, kMaxReorder = 16 };
// The format grid: I-frames at least kGridMinMs apart, at most
// kMaxGridSamples of them over the recording.
enum { kGridMinMs = 4000, kMaxGridSamples = 256 };

// --- What the stream tells ---------------------------------------------------

// Bytes of one read of the stream: small, so that a job that finds breaks
// before it cuts stays within the program's memory.
enum { kReadBytes = 32768 };
// Elementary stream bytes of one picture kept for reading it: black pictures
// and the headers of any picture lie well within.
enum { kPictureBytes = 32768 };
// Stream bytes read for one picture at most, for its format alone, and for
// the first audio frame after a picture of the format grid; elementary stream
// bytes that carry a picture's sequence header or parameter sets.
enum { kPictureSpan = 131072, kFormatSpan = 32768, kGridSoundSpan = 131072, kFormatBytes = 4096 };
// Milliseconds of stream read on each side of a candidate for its sound.
enum { kMarginMs = 1000 };
// Audio frames one candidate's window holds at most.
enum { kMaxAudioFrames = 512 };
// An audio frame at or below this level (dB below full scale) is silent; a
// run of at least kMinSilentFrames of them is silence, and it belongs to a
// candidate when it reaches within kSilenceSlackMs of its pictures.
enum { kSilenceDb = -70, kMinSilentFrames = 3, kSilenceSlackMs = 300 };
// Coded bytes per macroblock at and below which a tiny I-frame is black:
// MPEG-2 in its largest slice (a flat picture codes each block's DC alone,
// about 4 bytes a macroblock; its slices must also start dark), and H.264.
enum { kBlackBytesPerMbMPEG2 = 5, kBlackBytesPerMbH264 = 2 };

// --- What makes a break ------------------------------------------------------

// A boundary needs this many signals.
enum { kMinSignals = 2 };
// Adverts last at most kMaxAdvertMs; the stretches between boundaries fall
// into adverts and programme where their lengths jump by at least
// kClusterRatioTenths / 10 from one to the next longer.
enum { kMaxAdvertMs = 120000, kClusterRatioTenths = 15 };
// A break of one advert needs its format to differ from the programme's at
// both ends, or a jump at both; otherwise it takes at least kMinAdverts.
enum { kMinAdverts = 2 };

struct BreakCandidate {
  int first, last;     // entries of the run (the I-frame for a format change)
  int tinyI[kMaxTinyI];  // the tiny I-frames in the run
  int tinyICount;
  bool tiny;           // found as a run of tiny frames
  bool jump;           // the time stamps jump at first
  bool format;         // the format grid found a change of format in it
};

struct Boundary {
  int entry;
  unsigned signals;
};

static BreakCandidate s_candidates[kMaxCandidates];
static int s_candidateCount = 0;
// The places looked at (where a boundary would be, and its signals), and
// those of them that are boundaries.
static Boundary s_looked[kMaxCandidates];
static int s_lookedCount = 0;
static Boundary s_boundaries[kMaxCandidates];
static int s_boundaryCount = 0;
static int s_gridEntry[kMaxGridSamples];
static int s_gridCount = 0;
static Break s_breaks[kMaxBreaks];
static int s_breakCount = 0;

// The recording in hand: entries, frame period, stream file and its size,
// bytes read, the video and audio PIDs and the video's coding.
struct Recording {
  int entries;
  uint32_t periodMs;
  int fd;
  char streamName[kMaxPath];
  off_t streamSize;
  off_t bytesRead;
  int videoPID, audioPID;
  VideoContext video;
};
static Recording s_rec;

static unsigned char s_read[kReadBytes];
static unsigned char s_picture[kPictureBytes];

int BreakCount() { return s_breakCount; }
const Break& BreakAt(int k) { return s_breaks[k]; }
off_t BreakBytesRead() { return s_rec.bytesRead; }
off_t BreakStreamSize() { return s_rec.streamSize; }

void ResetBreaks() {
  s_breakCount = 0;
  s_candidateCount = 0;
  s_boundaryCount = 0;
  s_lookedCount = 0;
  s_gridCount = 0;
}

// --- Entries -----------------------------------------------------------------

static uint32_t TypeOf(int i) { return GetFrameType(GetFrameDataIn(i)); }
static uint32_t PlayTimeOf(int i) { return GetFrameField(GetFrameDataIn(i), kPlayTime); }
static uint32_t PtsOf(int i) { return GetFrameField(GetFrameDataIn(i), kPESTimeStamp); }
// Where entry i's frame starts, within the stream: a damaged index can name
// any position, and no read may go outside the stream or overflow.
static off_t PositionOf(int i) {
  off_t position = GetFramePosition(GetFrameDataIn(i));
  if (position < 0) return 0;
  return position > s_rec.streamSize ? s_rec.streamSize : position;
}

// Frames in ms milliseconds, at least one.
static int FramesIn(uint32_t ms) {
  int frames = static_cast<int>(ms / s_rec.periodMs);
  return frames > 0 ? frames : 1;
}

// The median of count values (count at least 1), by a small sort of a copy.
static uint32_t Median(const uint32_t* values, int count) {
  uint32_t sorted[kMedianRoom];
  memcpy(sorted, values, sizeof(uint32_t) * static_cast<size_t>(count));
  for (int i = 1; i < count; i++)
    for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; j--) {
      uint32_t t = sorted[j];
      sorted[j] = sorted[j - 1];
      sorted[j - 1] = t;
    }
  return sorted[count / 2];
}

// The play time step of most frames.
static uint32_t FramePeriod() {
  uint32_t steps[kPeriodSample];
  int count = 0;
  for (int i = 1; i < s_rec.entries && count < kPeriodSample; i++) {
    uint32_t step = PlayTimeOf(i) - PlayTimeOf(i - 1);
    if (step > 0 && step < static_cast<uint32_t>(kJumpMs)) steps[count++] = step;
  }
  return count > 0 ? Median(steps, count) : static_cast<uint32_t>(kDefaultPeriodMs);
}

// The typical sizes of one frame type: the last sizes of frames that were
// not tiny, in a ring.
struct Typical {
  uint32_t size[kTypicalPB];
  int count, next, room;
};
static Typical s_typicalI, s_typicalP, s_typicalB;

static Typical& TypicalOf(uint32_t type) {
  if (type == kFrameTypeI) return s_typicalI;
  return type == kFrameTypeP ? s_typicalP : s_typicalB;
}

static void Learn(Typical& t, uint32_t size) {
  t.size[t.next] = size;
  t.next = (t.next + 1) % t.room;
  if (t.count < t.room) t.count++;
}

// The sizes of each frame type over the whole recording, counted in steps
// of an eighth of an octave: bucket 8 k + j holds the sizes from 2^k (1 +
// j / 8) up to the next bucket's.
enum { kStepsPerOctave = 8, kOctaves = 32, kSizeBuckets = kStepsPerOctave * kOctaves, kFrameTypes = 4 };
static uint32_t s_sizeCount[kFrameTypes][kSizeBuckets];
// The median size of each type over the recording (the low end of its
// bucket).
static uint32_t s_recordingMedian[kFrameTypes];

static int BucketOf(uint32_t size) {
  if (size == 0) return 0;
  int octave = 31 - __builtin_clz(size);
  uint32_t steps = octave >= 3 ? (size >> (octave - 3)) & (kStepsPerOctave - 1)
                               : (size << (3 - octave)) & (kStepsPerOctave - 1);
  return octave * kStepsPerOctave + static_cast<int>(steps);
}

static uint32_t LowEndOf(int bucket) {
  int octave = bucket / kStepsPerOctave, steps = bucket % kStepsPerOctave;
  uint64_t low = (static_cast<uint64_t>(kStepsPerOctave + steps) << octave) / kStepsPerOctave;
  return static_cast<uint32_t>(low);
}

static int TypeIndex(uint32_t type) { return static_cast<int>((type >> 24) & (kFrameTypes - 1)); }

// A frame is tiny against the larger of its type's median in the recording
// and its median of late.
static bool IsTiny(uint32_t type, uint32_t size) {
  const Typical& t = TypicalOf(type);
  uint32_t typical = s_recordingMedian[TypeIndex(type)];
  if (t.count > 0) {
    uint32_t late = Median(t.size, t.count);
    if (late > typical) typical = late;
  }
  uint64_t ratio = type == kFrameTypeI ? kTinyRatioI : kTinyRatio;
  return typical > 0 && static_cast<uint64_t>(size) * ratio <= typical;
}

// The sizes of the recording counted (a pass over the index), and the
// first ones learnt as the sizes of late.
static void StartTypicalSizes() {
  s_typicalI = Typical{{}, 0, 0, kTypicalI};
  s_typicalP = Typical{{}, 0, 0, kTypicalPB};
  s_typicalB = Typical{{}, 0, 0, kTypicalPB};
  memset(s_sizeCount, 0, sizeof s_sizeCount);
  uint32_t counted[kFrameTypes] = {};
  for (int i = 0; i < s_rec.entries; i++) {
    const Frame* f = GetFrameDataIn(i);
    int type = TypeIndex(GetFrameType(f));
    s_sizeCount[type][BucketOf(GetFrameField(f, kFrameSize))]++;
    counted[type]++;
    if (i < kWarmEntries) Learn(TypicalOf(GetFrameType(f)), GetFrameField(f, kFrameSize));
  }
  for (int type = 0; type < kFrameTypes; type++) {
    s_recordingMedian[type] = 0;
    uint32_t seen = 0;
    for (int b = 0; b < kSizeBuckets && counted[type] > 0; b++) {
      seen += s_sizeCount[type][b];
      if (2 * seen < counted[type]) continue;
      s_recordingMedian[type] = LowEndOf(b);
      break;
    }
  }
}

// Adds a candidate, or widens the last one when it lies within kMergeMs;
// tinyI is a tiny I-frame in it, or -1.
static void AddCandidate(int first, int last, int tinyI, bool tiny, bool jump) {
  BreakCandidate* c = s_candidateCount > 0 ? &s_candidates[s_candidateCount - 1] : nullptr;
  if (c == nullptr || first - c->last > FramesIn(kMergeMs) || last - c->first >= kMaxLookedAt - 2 * kLookAround) {
    if (s_candidateCount == kMaxCandidates) {
      Debug("breaks: candidate at frame %d left out, %d kept\n", first, kMaxCandidates);
      return;
    }
    c = &s_candidates[s_candidateCount++];
    *c = BreakCandidate{first, last, {}, 0, false, false, false};
  }
  if (last > c->last) c->last = last;
  if (tinyI >= 0 && c->tinyICount < kMaxTinyI) c->tinyI[c->tinyICount++] = tinyI;
  c->tiny |= tiny;
  c->jump |= jump;
}

// The run of tiny frames being gathered by the scan.
struct TinyRun {
  int first, last;  // -1: none
  int anchors;
  int firstI;  // its first I-frame, or -1
};

static void EndRun(TinyRun& run) {
  if (run.first >= 0 && (run.firstI >= 0 || run.anchors >= kMinTinyAnchors))
    AddCandidate(run.first, run.last, run.firstI, true, false);
  run = TinyRun{-1, -1, 0, -1};
}

// Whether anchor frame i's time stamp jumps from the anchor before it.
static bool Jumps(int before, uint32_t beforePts, int i, uint32_t pts) {
  int64_t step = static_cast<int32_t>(pts - beforePts);
  int64_t most = static_cast<int64_t>(i - before + kMaxReorder) * s_rec.periodMs * kPESTicksPerMs;
  int64_t slack = static_cast<int64_t>(kJumpMs) * kPESTicksPerMs;
  return step < -slack || step > most + slack;
}

// One pass over the index: candidates from runs of tiny frames and from time
// stamp jumps, and the I-frames of the format grid.
static void ScanIndex() {
  StartTypicalSizes();
  uint32_t span = s_rec.entries > 0 ? PlayTimeOf(s_rec.entries - 1) - PlayTimeOf(0) : 0;
  uint32_t step = span / kMaxGridSamples;
  if (step < static_cast<uint32_t>(kGridMinMs)) step = kGridMinMs;
  TinyRun run = {-1, -1, 0, -1};
  int anchor = -1;
  uint32_t anchorPts = 0, lastSample = 0;
  for (int i = 0; i < s_rec.entries; i++) {
    const Frame* f = GetFrameDataIn(i);
    uint32_t type = GetFrameType(f), size = GetFrameField(f, kFrameSize);
    uint32_t pts = GetFrameField(f, kPESTimeStamp), playTime = GetFrameField(f, kPlayTime);
    bool tiny = IsTiny(type, size);
    bool anchorType = type == kFrameTypeI || type == kFrameTypeP;
    if (!tiny) Learn(TypicalOf(type), size);
    if (anchorType && tiny) {
      if (run.first < 0) run.first = i;
      run.last = i;
      run.anchors++;
      if (type == kFrameTypeI && run.firstI < 0) run.firstI = i;
    } else if (anchorType) {
      EndRun(run);
    }
    if (type == kFrameTypeI || type == kFrameTypeP) {
      if (anchor >= 0 && Jumps(anchor, anchorPts, i, pts)) AddCandidate(anchor + 1, anchor + 1, -1, false, true);
      anchor = i;
      anchorPts = pts;
    }
    if (type == kFrameTypeI && s_gridCount < kMaxGridSamples &&
        (s_gridCount == 0 || playTime - lastSample >= step)) {
      s_gridEntry[s_gridCount++] = i;
      lastSample = playTime;
    }
  }
  EndRun(run);
}

// --- Reading the stream ------------------------------------------------------

// Reads count bytes (at most kReadBytes) of the stream from position into the
// read buffer; returns the bytes read (fewer at the stream's end). Ends the
// run with "Read failure on %s\n" when a read fails.
static size_t ReadStream(off_t position, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = pread(s_rec.fd, s_read + got, count - got, position + static_cast<off_t>(got));
    if (n < 0) Fatal("Read failure on %s\n", s_rec.streamName);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  s_rec.bytesRead += static_cast<off_t>(got);
  return got;
}

// Something that takes the packets of a stretch of the stream; it answers
// true when it has had enough.
typedef bool (*PacketVisitor)(void* context, const unsigned char* pkt);

// Hands every packet of the chunks from position from (rounded down to the
// chunk grid) up to to to visit, in stream order, until visit has had
// enough.
static void VisitPackets(off_t from, off_t to, PacketVisitor visit, void* context) {
  from = from / kTSChunkSize * kTSChunkSize;
  if (from < 0) from = 0;
  if (to > s_rec.streamSize) to = s_rec.streamSize;
  while (from < to) {
    off_t left = to - from;
    size_t want = left < kReadBytes ? static_cast<size_t>(left) : static_cast<size_t>(kReadBytes);
    want = want / kTSChunkSize * kTSChunkSize;
    if (want == 0) want = kTSChunkSize;
    size_t got = ReadStream(from, want);
    for (size_t at = 0; at + kTSChunkSize <= got; at += kTSChunkSize) {
      const unsigned char* pkt = s_read + at + kChunkPrefixSize;
      if (pkt[0] == kSyncByte && visit(context, pkt)) return;
    }
    if (got < want) return;
    from += static_cast<off_t>(got);
  }
}

// The scrambling bits of a packet's fourth byte.
enum { kScrambled = 0xC0 };

static int PacketPID(const unsigned char* pkt) { return (pkt[1] & kPIDHighMask) << 8 | pkt[2]; }

// The elementary stream of one PID gathered from the payload unit start on
// into a buffer.
struct Gather {
  int pid;
  unsigned char* buffer;
  size_t room;
  size_t filled;
  bool started;
};

// The payload of packet pkt when it is an unscrambled packet of pid: where it
// starts and its size, past the PES header when the packet starts a unit
// (*pes then read, *starts set). False for another PID, a scrambled packet,
// one without payload or a unit start whose PES header can't be read.
static bool PIDPayload(const unsigned char* pkt, int pid, const unsigned char** payload, size_t* size,
                       PESHeader* pes, bool* starts) {
  if (PacketPID(pkt) != pid || (pkt[3] & kScrambled)) return false;
  int offset = PayloadOffset(pkt);
  if (offset < 0) return false;
  *payload = pkt + offset;
  *size = static_cast<size_t>(kTSPacketSize - offset);
  *starts = (pkt[1] & kChunkUnitStartMask) != 0;
  if (!*starts) return true;
  if (!ReadPESHeader(*payload, *size, pes)) return false;
  *payload += pes->headerBytes;
  *size -= pes->headerBytes;
  return true;
}

static bool GatherPacket(void* context, const unsigned char* pkt) {
  Gather* g = static_cast<Gather*>(context);
  const unsigned char* payload;
  size_t size;
  PESHeader pes;
  bool starts;
  if (!PIDPayload(pkt, g->pid, &payload, &size, &pes, &starts)) return false;
  if (starts) g->started = true;
  if (!g->started) return false;
  size_t take = size < g->room - g->filled ? size : g->room - g->filled;
  memcpy(g->buffer + g->filled, payload, take);
  g->filled += take;
  return g->filled == g->room;
}

// The picture of entry i: its elementary stream bytes from its chunk up to
// the next entry's (at most span bytes of stream, room bytes of it) read into
// *picture. A picture that fills the room has more slice bytes than any.
static void ReadPictureAt(int i, PictureData* picture, size_t room = kPictureBytes, off_t span = kPictureSpan) {
  off_t from = PositionOf(i);
  off_t to = i + 1 < s_rec.entries ? PositionOf(i + 1) : s_rec.streamSize;
  if (to - from > span || to <= from) to = from + span;
  Gather g = {s_rec.videoPID, s_picture, room, 0, false};
  VisitPackets(from, to, GatherPacket, &g);
  if (s_rec.video.kind == kVideoUnknown) s_rec.video.kind = KindOfVideo(s_picture, g.filled);
  ReadPicture(&s_rec.video, s_picture, g.filled, picture);
  if (g.filled == room) picture->sliceBytes = UINT32_MAX;
}

// Whether the tiny I-frame i is black by its own coded data: few coded
// bytes per macroblock and, for MPEG-2, every slice read starting dark.
static bool BlackPicture(int i) {
  PictureData picture;
  ReadPictureAt(i, &picture);
  Debug("breaks: picture %d: %u slice bytes (largest %u), %u macroblocks, %d of %d slices dark\n", i,
        picture.sliceBytes, picture.largestSlice, picture.macroblocks, picture.darkSlices, picture.slicesRead);
  if (picture.macroblocks == 0) return false;
  if (s_rec.video.kind == kVideoMPEG2) {
    return picture.slicesRead > 0 && picture.darkSlices == picture.slicesRead &&
           picture.largestSlice <= picture.macroblocksAcross * kBlackBytesPerMbMPEG2;
  }
  return picture.sliceBytes <= picture.macroblocks * kBlackBytesPerMbH264;
}

// The format of the I-frame nearest to entry i in the direction step (-1
// back, +1 on), searching at most kFormatSearch entries.
enum { kFormatSearch = 300 };
static PictureFormat FormatNear(int i, int step) {
  for (int k = 0; k < kFormatSearch && i >= 0 && i < s_rec.entries; k++, i += step) {
    if (TypeOf(i) != kFrameTypeI) continue;
    PictureData picture;
    ReadPictureAt(i, &picture, kFormatBytes, kFormatSpan);
    if (picture.format.known) return picture.format;
  }
  return PictureFormat{false, kAspectUnknown, 0, 0, kNoAFD};
}

// --- Sound -------------------------------------------------------------------

struct HeardFrame {
  uint32_t pts;
  uint32_t durationTicks;
  int level;
  int channels;
};

// The audio frames of a stretch of stream, assembled from the audio PID's
// packets: the frame being put together (its first bytes), the time stamp
// due to the next frame that starts, and the frames heard.
struct Listener {
  unsigned char frame[kAudioLevelBytes];
  size_t have;        // bytes of the frame kept
  uint32_t taken;     // bytes of the frame passed
  bool haveHeader;
  AudioFrame header;
  bool started;       // a PES start was seen
  bool ptsDue;
  uint32_t duePts;
  uint32_t nextPts;
  HeardFrame heard[kMaxAudioFrames];
  int count;
  int wanted;  // frames after which the listening stops
};
static Listener s_listener;

static void HearFrame(Listener* l) {
  uint32_t pts = l->ptsDue ? l->duePts : l->nextPts;
  l->ptsDue = false;
  uint32_t ticks = static_cast<uint32_t>(static_cast<uint64_t>(l->header.samples) * kPESTicksPerSecond /
                                         (l->header.sampleRate ? l->header.sampleRate : 1));
  l->nextPts = pts + ticks;
  if (l->count == kMaxAudioFrames) return;
  size_t size = l->have < l->header.bytes ? l->have : l->header.bytes;
  l->heard[l->count++] = HeardFrame{pts, ticks, AudioLevel(l->header, l->frame, size), l->header.channels};
}

static void Listen(Listener* l, const unsigned char* data, size_t size) {
  for (size_t k = 0; k < size; k++) {
    if (!l->haveHeader) {
      l->frame[l->have++] = data[k];
      if (l->have < kAudioHeaderBytes) continue;
      if (ReadAudioHeader(l->frame, l->have, &l->header) && l->header.bytes >= kAudioHeaderBytes) {
        l->haveHeader = true;
        l->taken = static_cast<uint32_t>(l->have);
      } else {
        memmove(l->frame, l->frame + 1, --l->have);
      }
      continue;
    }
    if (l->have < kAudioLevelBytes) l->frame[l->have++] = data[k];
    if (++l->taken < l->header.bytes) continue;
    HearFrame(l);
    l->have = 0;
    l->haveHeader = false;
  }
}

static bool ListenPacket(void* context, const unsigned char* pkt) {
  Listener* l = static_cast<Listener*>(context);
  // A header that names no audio PID (0 is the PAT's) leaves nothing to hear.
  if (s_rec.audioPID == 0) return true;
  const unsigned char* payload;
  size_t size;
  PESHeader pes;
  bool starts;
  if (!PIDPayload(pkt, s_rec.audioPID, &payload, &size, &pes, &starts)) return false;
  if (starts) {
    if (!l->started) {
      l->started = true;
      l->have = 0;
      l->haveHeader = false;
    }
    if (pes.hasPts) {
      l->ptsDue = true;
      l->duePts = pes.pts;
    }
  }
  if (l->started) Listen(l, payload, size);
  return l->count >= l->wanted;
}

// Hears the audio frames of the stream from entry first's chunk up to entry
// last's, or only the first wanted of them.
static void Hear(off_t from, off_t to, int wanted) {
  s_listener.wanted = wanted;
  s_listener.have = 0;
  s_listener.haveHeader = false;
  s_listener.started = false;
  s_listener.ptsDue = false;
  s_listener.count = 0;
  VisitPackets(from, to, ListenPacket, &s_listener);
}

static void HearBetween(int first, int last, int wanted) {
  Hear(PositionOf(first), last + 1 < s_rec.entries ? PositionOf(last + 1) : s_rec.streamSize, wanted);
}

// Whether a, as a time stamp, lies in [from, from + length] (the 32-bit
// wrap followed).
static bool Within(uint32_t a, uint32_t from, uint32_t length) { return a - from <= length; }

// Whether a run of silent frames heard reaches within the slack of the time
// stamps from to from + length.
static bool SilenceNear(uint32_t from, uint32_t length) {
  uint32_t slack = static_cast<uint32_t>(kSilenceSlackMs) * kPESTicksPerMs;
  uint32_t start = from - slack, reach = length + 2 * slack;
  const Listener& l = s_listener;
  for (int k = 0; k < l.count;) {
    if (l.heard[k].level > kSilenceDb) {
      k++;
      continue;
    }
    int end = k;
    while (end < l.count && l.heard[end].level <= kSilenceDb) end++;
    if (end - k >= kMinSilentFrames) {
      uint32_t runStart = l.heard[k].pts;
      uint32_t runLength = l.heard[end - 1].pts + l.heard[end - 1].durationTicks - runStart;
      if (Within(runStart, start, reach) || Within(start, runStart, runLength)) return true;
    }
    k = end;
  }
  return false;
}

// The time stamps of entries first to last: the earliest and how far the
// latest lies beyond it.
static void PtsSpan(int first, int last, uint32_t* from, uint32_t* length) {
  uint32_t base = PtsOf(first);
  int64_t low = 0, high = 0;
  for (int i = first; i <= last; i++) {
    int64_t d = static_cast<int32_t>(PtsOf(i) - base);
    if (d < low) low = d;
    if (d > high) high = d;
  }
  *from = base + static_cast<uint32_t>(low);
  *length = static_cast<uint32_t>(high - low) + s_rec.periodMs * kPESTicksPerMs;
}

// --- Candidates to boundaries ------------------------------------------------

// Frames before a boundary whose sound is looked at at most.
enum { kMaxBoundaryMs = 4000 };


// Looks at a place where a boundary may lie: the pictures first to boundary
// - 1 (black when black, the time stamps jumping at jump), the first picture
// after it at boundary: whether the sound falls silent there, whether the
// picture format or the channels change across it. Notes it with its signals.
static void LookAtPlace(int first, int boundary, bool black, int jump) {
  if (boundary >= s_rec.entries) boundary = s_rec.entries - 1;
  int last = boundary > first ? boundary - 1 : first;
  if (last - first > FramesIn(kMaxBoundaryMs)) first = last - FramesIn(kMaxBoundaryMs);
  unsigned signals = black ? static_cast<unsigned>(kSignalBlack) : 0u;
  int margin = FramesIn(kMarginMs);
  if (jump >= 0 && jump >= first - margin && jump <= boundary + margin) signals |= kSignalJump;
  int from = first - margin > 0 ? first - margin : 0;
  int to = last + margin < s_rec.entries - 1 ? last + margin : s_rec.entries - 1;
  HearBetween(from, to, kMaxAudioFrames);
  uint32_t ptsFrom, ptsLength;
  if (jump >= 0 && first == boundary) {
    PtsSpan(jump > 0 ? jump - 1 : 0, jump > 0 ? jump - 1 : 0, &ptsFrom, &ptsLength);
    bool before = SilenceNear(ptsFrom, ptsLength);
    PtsSpan(jump, jump, &ptsFrom, &ptsLength);
    if (before || SilenceNear(ptsFrom, ptsLength)) signals |= kSignalSilence;
  } else {
    PtsSpan(first, last, &ptsFrom, &ptsLength);
    if (SilenceNear(ptsFrom, ptsLength)) signals |= kSignalSilence;
  }
  const Listener& l = s_listener;
  if (l.count > 1 && l.heard[0].channels != l.heard[l.count - 1].channels) signals |= kSignalChannels;
  PictureFormat before = FormatNear(first - 1, -1);
  PictureFormat after = FormatNear(boundary, 1);
  if (FormatsDiffer(before, after)) signals |= kSignalAspect;
  Debug("breaks: frames %d to %d, boundary at %d: signals %x, %d audio frames\n", first, last, boundary, signals,
        l.count);
  if (s_lookedCount < kMaxCandidates) s_looked[s_lookedCount++] = Boundary{boundary, signals};
}

// Whether frame i codes a black picture: a black I-frame, or a P- or
// B-frame that codes next to nothing (at most one byte in kBlankMacroblocks
// macroblocks).
enum { kBlankMacroblocksMPEG2 = 2, kBlankMacroblocksH264 = 4 };
static bool BlankPicture(int i) {
  if (TypeOf(i) == kFrameTypeI) return BlackPicture(i);
  PictureData picture;
  ReadPictureAt(i, &picture);
  uint32_t per = s_rec.video.kind == kVideoMPEG2 ? kBlankMacroblocksMPEG2 : kBlankMacroblocksH264;
  Debug("breaks: picture %d: %u slice bytes, %u macroblocks\n", i, picture.sliceBytes, picture.macroblocks);
  return picture.macroblocks > 0 && picture.sliceBytes * per <= picture.macroblocks;
}

// Looks at candidate c in the stream, picture by picture from a little
// before its first frame to a little after its last: each stretch of black
// pictures (see kMinBlankFrames) ends at the first picture in stream order
// that is not black, the next scene's, and is a place of its own. A jump or
// a change of format without black pictures is looked at where it lies.
static void LookAt(const BreakCandidate& c) {
  int jump = c.jump ? c.first : -1;
  int places = 0;
  if (c.tiny) {
    int from = c.first - kLookAround > 0 ? c.first - kLookAround : 0;
    int to = c.last + kLookAround < s_rec.entries - 1 ? c.last + kLookAround : s_rec.entries - 1;
    if (to - from >= kMaxLookedAt) to = from + kMaxLookedAt - 1;
    int blackFrom = -1, blank = 0;
    bool blackI = false;
    for (int i = from; i <= to + 1; i++) {
      bool black = i <= to && BlankPicture(i);
      if (black) {
        if (blackFrom < 0) {
          blackFrom = i;
          blank = 0;
          blackI = false;
        }
        blank++;
        blackI |= TypeOf(i) == kFrameTypeI;
        continue;
      }
      if (blackFrom >= 0 && (blackI || blank >= kMinBlankFrames)) {
        LookAtPlace(blackFrom, i, true, jump);
        places++;
      }
      blackFrom = -1;
    }
  }
  if (places == 0 && (c.jump || c.format || !c.tiny)) LookAtPlace(c.first, c.tiny ? c.last + 1 : c.first, false, jump);
}

// The sound's channels and the picture's format at I-frame i.
struct Format {
  PictureFormat picture;
  int channels;
};

static Format FormatAt(int i) {
  Format f;
  PictureData picture;
  ReadPictureAt(i, &picture, kFormatBytes, kFormatSpan);
  f.picture = picture.format;
  Hear(PositionOf(i), PositionOf(i) + static_cast<off_t>(kGridSoundSpan), 1);
  f.channels = s_listener.count > 0 ? s_listener.heard[0].channels : 0;
  return f;
}

static bool Differ(const Format& a, const Format& b) {
  return FormatsDiffer(a.picture, b.picture) || (a.channels && b.channels && a.channels != b.channels);
}

// The first I-frame after entry i, or -1 before entry end.
static int NextIFrame(int i, int end) {
  for (int k = i + 1; k < end; k++)
    if (TypeOf(k) == kFrameTypeI) return k;
  return -1;
}

// Inserts a candidate for a change of format at I-frame i, unless one lies
// near it already.
static void AddFormatChange(int i) {
  int near = FramesIn(kMergeMs);
  int at = 0;
  while (at < s_candidateCount && s_candidates[at].last + near < i) at++;
  if (at < s_candidateCount && s_candidates[at].first - near <= i) {
    s_candidates[at].format = true;
    return;
  }
  if (s_candidateCount == kMaxCandidates) return;
  memmove(s_candidates + at + 1, s_candidates + at, sizeof(BreakCandidate) * static_cast<size_t>(s_candidateCount - at));
  s_candidates[at] = BreakCandidate{i, i, {}, 0, false, false, true};
  s_candidateCount++;
}

// The format grid: where two neighbouring samples differ, the I-frame where
// the new format starts is found by halving and becomes a candidate.
static void WalkFormatGrid() {
  if (s_gridCount == 0) return;
  Format previous = FormatAt(s_gridEntry[0]);
  for (int s = 1; s < s_gridCount; s++) {
    Format next = FormatAt(s_gridEntry[s]);
    if (Differ(previous, next)) {
      int low = s_gridEntry[s - 1], high = s_gridEntry[s];
      while (true) {
        int mid = NextIFrame(low + (high - low) / 2 - 1, high);
        if (mid < 0 || mid <= low) mid = NextIFrame(low, high);
        if (mid < 0) break;
        if (Differ(previous, FormatAt(mid))) {
          high = mid;
        } else {
          low = mid;
        }
      }
      Debug("breaks: format changes at frame %d\n", high);
      AddFormatChange(high);
    }
    previous = next;
  }
}

// --- Boundaries to breaks ----------------------------------------------------

static int CountSignals(unsigned signals) {
  int n = 0;
  for (; signals; signals &= signals - 1) n++;
  return n;
}

// Boundaries closer than this (ms) are one, at the later place: no advert
// is that short.
enum { kMinStretchMs = 2000 };

static void CollectBoundaries() {
  s_boundaryCount = 0;
  for (int k = 0; k < s_lookedCount; k++) {
    const Boundary& b = s_looked[k];
    if (CountSignals(b.signals) < kMinSignals) continue;
    Boundary* last = s_boundaryCount > 0 ? &s_boundaries[s_boundaryCount - 1] : nullptr;
    if (last && b.entry - last->entry < FramesIn(kMinStretchMs)) {
      last->signals |= b.signals;
      if (b.entry > last->entry) last->entry = b.entry;
      continue;
    }
    s_boundaries[s_boundaryCount++] = b;
  }
}

// Length in ms of the stretch between boundary k - 1 (the recording's start
// for k 0) and boundary k (its end for k = count), by frames: a jump of the
// time stamps adds nothing.
static uint32_t StretchMs(int k) {
  int from = k == 0 ? 0 : s_boundaries[k - 1].entry;
  int to = k == s_boundaryCount ? s_rec.entries : s_boundaries[k].entry;
  uint64_t ms = static_cast<uint64_t>(to - from) * s_rec.periodMs;
  return ms < UINT32_MAX ? static_cast<uint32_t>(ms) : UINT32_MAX;
}

// The longest stretch between boundaries that still counts as an advert:
// where the sorted lengths of all stretches (from the recording's start to
// its end) jump most from one to the next longer, by the cluster ratio at
// least and from a length of at most kMaxAdvertMs; 0 when they never do.
static uint32_t LongestAdvert() {
  uint32_t lengths[kMaxCandidates + 1];
  int n = 0;
  for (int k = 0; k <= s_boundaryCount; k++) lengths[n++] = StretchMs(k);
  for (int i = 1; i < n; i++)
    for (int j = i; j > 0 && lengths[j - 1] > lengths[j]; j--) {
      uint32_t t = lengths[j];
      lengths[j] = lengths[j - 1];
      lengths[j - 1] = t;
    }
  uint32_t longest = 0;
  uint64_t bestUp = 1, bestDown = 1;  // the largest ratio so far, as a fraction
  for (int i = 0; i + 1 < n && lengths[i] <= kMaxAdvertMs; i++) {
    uint64_t up = lengths[i + 1], down = lengths[i] > 0 ? lengths[i] : 1;
    if (up * 10 < down * kClusterRatioTenths || up * bestDown <= bestUp * down) continue;
    bestUp = up;
    bestDown = down;
    longest = lengths[i];
  }
  return longest;
}

// Whether the boundaries first and last enclose a stretch set apart from the
// programme on both sides by the same signal: another format, or jumps of
// the time stamps into it and out again (one jump alone is what a cut
// leaves).
static bool SetApart(int first, int last) {
  unsigned a = s_boundaries[first].signals, b = s_boundaries[last].signals;
  return (a & b) & (kSignalAspect | kSignalChannels | kSignalJump);
}

static void AddBreak(int first, int last) {
  if (s_breakCount == kMaxBreaks) return;
  unsigned signals = 0;
  for (int k = first; k <= last; k++) signals |= s_boundaries[k].signals;
  Break& b = s_breaks[s_breakCount++];
  b.first = s_boundaries[first].entry;
  b.end = s_boundaries[last].entry;
  b.startMs = PlayTimeOf(b.first) - PlayTimeOf(0);
  b.endMs = PlayTimeOf(b.end) - PlayTimeOf(0);
  b.signals = signals;
}

// Breaks: runs of advert stretches between boundaries, programme on both
// sides, of several adverts or set apart by their format or a jump.
static void FindRuns() {
  uint32_t longest = LongestAdvert();
  Debug("breaks: %d boundaries, adverts up to %u ms\n", s_boundaryCount, longest);
  for (int k = 1; k < s_boundaryCount;) {
    if (StretchMs(k) > longest) {
      k++;
      continue;
    }
    int end = k;
    while (end < s_boundaryCount && StretchMs(end) <= longest) end++;
    // Stretches k to end - 1 are adverts, between boundaries k - 1 and end - 1.
    if (end - k >= kMinAdverts || SetApart(k - 1, end - 1)) AddBreak(k - 1, end - 1);
    k = end;
  }
}

// --- The job -----------------------------------------------------------------

static FILE* OpenStream(const char* base) {
  snprintf(s_rec.streamName, sizeof s_rec.streamName, "%s.ts", base);
  FILE* fh = OpenInputFile(s_rec.streamName);
  s_rec.fd = fileno(fh);
  s_rec.streamSize = lseek(s_rec.fd, 0, SEEK_END);
  if (s_rec.streamSize < 0) Fatal("Read failure on %s\n", s_rec.streamName);
  return fh;
}

void FindBreaks(const char* base) {
  ResetBreaks();
  s_rec = Recording{};
  s_rec.videoPID = HeaderVideoPID();
  s_rec.audioPID = GetLE16(g_header + kAudioPID);
  char indexName[kMaxPath];
  snprintf(indexName, sizeof indexName, "%s.nts", base);
  OpenInputIndex(indexName);
  SetInputEntryCount(CountIndexFrames());
  s_rec.entries = InputEntryCount();
  FILE* stream = OpenStream(base);
  if (s_rec.entries > 0) {
    s_rec.periodMs = FramePeriod();
    ScanIndex();
    Debug("breaks: %d entries, %u ms a frame, %d candidates, %d grid samples\n", s_rec.entries,
          s_rec.periodMs, s_candidateCount, s_gridCount);
    PictureData first;
    ReadPictureAt(0, &first);
    WalkFormatGrid();
    for (int k = 0; k < s_candidateCount; k++) LookAt(s_candidates[k]);
    CollectBoundaries();
    FindRuns();
  }
  fclose(stream);
  CloseInputIndex();
  Debug("breaks: read %lld of %lld stream bytes\n", static_cast<long long>(s_rec.bytesRead),
        static_cast<long long>(s_rec.streamSize));
}

// Signal names in the order they are printed.
struct SignalName {
  unsigned signal;
  const char* name;
};
static const SignalName kSignalNames[] = {
    {kSignalBlack, "black"},       {kSignalSilence, "silence"}, {kSignalAspect, "aspect"},
    {kSignalChannels, "channels"}, {kSignalJump, "jump"},
};

void PrintBreaks() {
  for (int k = 0; k < s_breakCount; k++) {
    const Break& b = s_breaks[k];
    char start[kClockTextSize];
    snprintf(start, sizeof start, "%s", ClockText(b.startMs / 100));
    printf("Break %d %s to %s:", k + 1, start, ClockText(b.endMs / 100));
    const char* separator = " ";
    for (const SignalName& s : kSignalNames) {
      if (!(b.signals & s.signal)) continue;
      printf("%s%s", separator, s.name);
      separator = ", ";
    }
    printf("\n");
  }
  printf("%d breaks found\n", s_breakCount);
}
