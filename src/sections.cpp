#include "sections.h"

#include "format.h"

// The four edges: a section's start after a cut or at its input's start, its
// end before a cut or at its input's end.
enum EdgeKind { kStartAfterCut, kInputStart, kEndBeforeCut, kInputEnd };

// One followed audio PID. What the scan of the edge in hand found of it:
// whether its place is decided, the PES begun last whose end is not known yet
// (and the end of the PID's last chunk before it), the end of its last chunk
// seen, and the result, the end of the last chunk the edge acts on (the last
// left out at a start, the last kept at an end). The section's limits: its
// chunks that end by startLimit, or beyond endLimit, are left out; those
// behind its last span that end beyond startLimit and by carryLimit are
// carried. startOpen: the start's scan ended before it found the first PES
// the section keeps (audio further behind than the scan reached).
struct AudioTrack {
  int pid;
  bool decided;
  bool judged;
  bool startOpen;
  bool pending;
  off_t endBeforePending;
  off_t lastChunkEnd;
  off_t edgeEnd;
  off_t startLimit;
  off_t endLimit;
  off_t carryLimit;
};

// An end limit that leaves nothing out.
constexpr off_t kNoEndLimit = INT64_MAX;

// The input's video PID and followed audio PIDs.
static int s_videoPID = 0;
static AudioTrack s_tracks[kMaxAudioPIDs];
static int s_trackCount = 0;

// The section in hand: its first frame's time stamp and stored position,
// whether it opened with a lead-in, whether the lead-in's video ahead of the
// first frame is being left out or is known to be the frame's own; the
// latest time stamp of its frames and the one below it (as distances from its
// first frame's), each once one is seen. The edge being scanned: its kind,
// the time stamp it is judged by, the earliest picture of its stream (audio
// further before it runs on another clock), where its stream begins and
// where the section's bytes end. Where the chunks its start leaves out end,
// and whether its end is scanned.
struct SectionEdge {
  uint32_t firstPTS;
  off_t framePosition;
  bool leadIn;
  bool videoDropping;
  bool videoSettled;
  bool haveLatest, haveBelow;
  int32_t latest, below;
  EdgeKind kind;
  uint32_t edgePTS;
  uint32_t earliestPTS;
  off_t from;
  off_t bytesEnd;
  off_t startJudgedEnd;
  bool endScanned;
};
static SectionEdge s_edge;
// The frame period of the input's earlier sections, in clock ticks (0 until
// one is known).
static int32_t s_period = 0;

// Signed distance from time stamp from to time stamp to, on the 32-bit clock
// the index keeps.
static int32_t Distance(uint32_t from, uint32_t to) {
  return static_cast<int32_t>(to - from);
}

static AudioTrack* TrackOf(int pid) {
  for (int t = 0; t < s_trackCount; t++)
    if (s_tracks[t].pid == pid) return &s_tracks[t];
  return nullptr;
}

// Nothing of the track is seen yet in the edge's stream.
static void StartTrackScan(AudioTrack& track) {
  track.decided = false;
  track.judged = true;
  track.pending = false;
  track.endBeforePending = s_edge.from;
  track.lastChunkEnd = s_edge.from;
  track.edgeEnd = s_edge.from;
}

// The section leaves nothing of the track out, and carries none of it.
static void ClearLimits(AudioTrack& track) {
  track.startOpen = false;
  track.startLimit = 0;
  track.endLimit = kNoEndLimit;
  track.carryLimit = 0;
}

// Follows pid from now on (nothing when the table is full, or pid is none).
static AudioTrack* AddTrack(int pid) {
  if (s_trackCount == kMaxAudioPIDs || pid == 0 || pid == s_videoPID) return nullptr;
  AudioTrack& track = s_tracks[s_trackCount++];
  track.pid = pid;
  ClearLimits(track);
  StartTrackScan(track);
  return &track;
}

void StartSectionsInput(int videoPID, int audioPID) {
  s_videoPID = videoPID;
  s_trackCount = 0;
  s_period = 0;
  s_edge = SectionEdge{};
  AddTrack(audioPID);
}

// Starts the scan of an edge of kind, judged by time stamp at, whose stream
// begins at from: true when there is audio to follow.
static bool StartScan(EdgeKind kind, uint32_t at, off_t from) {
  s_edge.kind = kind;
  s_edge.edgePTS = at;
  s_edge.from = from;
  for (int t = 0; t < s_trackCount; t++) StartTrackScan(s_tracks[t]);
  return s_trackCount > 0;
}

bool StartSectionEdge(uint32_t firstPTS, off_t framePosition, off_t readPosition, bool leadIn,
                      bool afterCut) {
  s_edge = SectionEdge{};
  s_edge.firstPTS = firstPTS;
  s_edge.framePosition = framePosition;
  s_edge.leadIn = leadIn;
  s_edge.startJudgedEnd = readPosition;
  s_edge.earliestPTS = firstPTS;
  for (int t = 0; t < s_trackCount; t++) ClearLimits(s_tracks[t]);
  return StartScan(afterCut ? kStartAfterCut : kInputStart, firstPTS, readPosition);
}

void SectionFrameKept(uint32_t pts) {
  int32_t at = Distance(s_edge.firstPTS, pts);
  if (!s_edge.haveLatest || at > s_edge.latest) {
    if (s_edge.haveLatest) {
      s_edge.below = s_edge.latest;
      s_edge.haveBelow = true;
    }
    s_edge.latest = at;
    s_edge.haveLatest = true;
  } else if (at < s_edge.latest && (!s_edge.haveBelow || at > s_edge.below)) {
    s_edge.below = at;
    s_edge.haveBelow = true;
  }
}

bool StartSectionEnd(off_t from, off_t bytesEnd, uint32_t earliestPTS, bool beforeCut) {
  // Time stamps of a damaged stream can be anything: the sums wrap as the
  // clock does.
  uint32_t latest = static_cast<uint32_t>(s_edge.latest);
  if (s_edge.haveBelow) s_period = Distance(static_cast<uint32_t>(s_edge.below), latest);
  uint32_t lastPictureEnd = s_edge.firstPTS + latest + static_cast<uint32_t>(s_period);
  s_edge.bytesEnd = bytesEnd;
  s_edge.earliestPTS = earliestPTS;
  return StartScan(beforeCut ? kEndBeforeCut : kInputEnd, lastPictureEnd, from) && s_edge.haveLatest;
}

// The scan has found the track's place at a PES (the first that does not
// begin before the edge's picture): where the chunks the edge acts on end, by
// the edge's rule. past: that PES begins after the picture (or is not known);
// otherwise it begins exactly at it.
static void Decide(AudioTrack& track, bool past) {
  track.decided = true;
  switch (s_edge.kind) {
    case kStartAfterCut:
      // Left out: every chunk ahead of this PES.
      track.edgeEnd = track.lastChunkEnd;
      break;
    case kInputStart:
      // Left out: the PES wholly before the picture; one that began before it
      // and plays on past it is kept.
      track.edgeEnd = past ? (track.pending ? track.endBeforePending : track.edgeEnd) : track.lastChunkEnd;
      break;
    case kEndBeforeCut:
      // Kept: the PES that end by the picture's end; the one pending would
      // play past it.
      track.edgeEnd = track.pending ? track.endBeforePending : track.lastChunkEnd;
      break;
    case kInputEnd:
      // Kept: every PES that begins before the picture's end.
      track.edgeEnd = track.lastChunkEnd;
      break;
  }
}

// The track's audio can't be judged by the pictures (a unit start that can't
// be read, a time stamp on another clock): the edge leaves nothing of it out
// and carries nothing.
static void LeaveUnjudged(AudioTrack& track) {
  track.decided = true;
  track.judged = false;
}

void ScanEdgeChunk(const unsigned char* chunk, off_t position) {
  int pid = ChunkPID(chunk);
  if (pid == s_videoPID) return;
  PESHeader pes = {};
  bool hasPES = PacketPESHeader(chunk + kChunkPrefixSize, &pes);
  AudioTrack* track = TrackOf(pid);
  if (track == nullptr && hasPES && IsAudioStreamId(pes.streamId)) track = AddTrack(pid);
  if (track == nullptr || track->decided) return;
  bool unitStart = (chunk[kChunkPIDHigh] & kChunkUnitStartMask) != 0;
  if (unitStart && !(hasPES && !pes.hasPts)) {
    uint32_t pts = pes.pts;
    int32_t rel = Distance(s_edge.edgePTS, pts);
    if (!hasPES || Distance(s_edge.earliestPTS, pts) < -kAudioClockReach || rel > kAudioClockReach) {
      LeaveUnjudged(*track);
      return;
    }
    bool before = s_edge.kind == kEndBeforeCut ? rel <= 0 : rel < 0;
    if (!before) {
      Decide(*track, rel > 0);
      return;
    }
    track->pending = true;
    track->endBeforePending = track->lastChunkEnd;
  }
  track->lastChunkEnd = position + kTSChunkSize;
}

bool EdgeScanKnown() {
  for (int t = 0; t < s_trackCount; t++)
    if (!s_tracks[t].decided) return false;
  return true;
}

// Where the end's scan puts a track it has not decided: a PES whose end the
// scan did not reach plays past the edge (where the input ends, one that ends
// with the stream is kept); with the section's own bytes not all scanned,
// nothing is judged.
static void EndUndecided(AudioTrack& track, off_t scanEnd, bool streamEnds) {
  if (scanEnd < s_edge.bytesEnd) {
    LeaveUnjudged(track);
  } else if (s_edge.kind == kInputEnd && !streamEnds && track.pending) {
    track.decided = true;
    track.edgeEnd = track.endBeforePending;
  } else {
    Decide(track, true);
  }
}

static off_t AtMost(off_t value, off_t limit) { return value < limit ? value : limit; }

off_t EndEdgeScan(off_t scanEnd, bool streamEnds) {
  bool start = s_edge.kind == kStartAfterCut || s_edge.kind == kInputStart;
  off_t end = start ? s_edge.from : s_edge.bytesEnd;
  for (int t = 0; t < s_trackCount; t++) {
    AudioTrack& track = s_tracks[t];
    // A PID that showed no PES start in all the stream scanned carries no
    // audio the edge could judge.
    if (!track.decided && !track.pending) LeaveUnjudged(track);
    if (!track.decided) {
      if (start) {
        track.startOpen = true;
        Decide(track, true);
      } else {
        EndUndecided(track, scanEnd, streamEnds);
      }
    }
    if (!track.judged) continue;
    off_t limit = AtMost(track.edgeEnd, scanEnd);
    if (start) {
      track.startLimit = limit;
    } else {
      // Where the section's own audio starts is not known: what lies behind
      // it may be older still, and none of it is carried.
      track.endLimit = track.edgeEnd;
      if (track.startOpen) continue;
      track.carryLimit = limit;
    }
    if (limit > end) end = limit;
  }
  if (start) s_edge.startJudgedEnd = end;
  s_edge.endScanned = s_edge.endScanned || !start;
  return end;
}

bool SectionEdgeJudged(off_t spanStart) {
  return (s_edge.leadIn && spanStart < s_edge.framePosition) || spanStart < s_edge.startJudgedEnd ||
         s_edge.endScanned;
}

// A lead-in's video chunk ahead of the first frame: left out from the first
// picture's PES on, unless that PES is the first frame's own.
static bool LeavesOutLeadInVideo(const unsigned char* chunk) {
  PESHeader pes;
  if (!s_edge.videoSettled && PacketPESHeader(chunk + kChunkPrefixSize, &pes) && IsVideoStreamId(pes.streamId)) {
    bool own = pes.hasPts && pes.pts == s_edge.firstPTS;
    s_edge.videoSettled = own;
    s_edge.videoDropping = !own;
  }
  return s_edge.videoDropping && !s_edge.videoSettled;
}

bool LeftOutAtSectionEdge(const unsigned char* chunk, off_t chunkEnd) {
  int pid = ChunkPID(chunk);
  if (pid == s_videoPID) return s_edge.leadIn && chunkEnd <= s_edge.framePosition && LeavesOutLeadInVideo(chunk);
  const AudioTrack* track = TrackOf(pid);
  return track != nullptr && (chunkEnd <= track->startLimit || chunkEnd > track->endLimit);
}

bool CarriedBehindEnd(const unsigned char* chunk, off_t position) {
  const AudioTrack* track = TrackOf(ChunkPID(chunk));
  off_t chunkEnd = position + kTSChunkSize;
  return track != nullptr && chunkEnd > track->startLimit && chunkEnd <= track->carryLimit;
}
