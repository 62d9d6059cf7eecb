// The recording's stream, shaped as the recorder's own recordings are.
//
// Chunks wait in a ring, as they came. What a picture needs is decided when
// the frame finder knows the picture's type, and noted as edits on the chunks
// it concerns: a new PES packet where a picture begins inside one, the tables
// ahead of it, its headers put in, the video left out from a picture on. The
// edits are carried out as each chunk leaves the ring: its packet is cut into
// pieces, each piece packed into packets of its own, the pieces put in, and
// the continuity counts of the PIDs whose packets were added carried on.
#include "shape.h"

#include <cstring>

namespace shape {
namespace {

using tools::FoundFrame;
using tools::FrameFinder;
using tools::VideoCodec;

// Edits waiting in the ring, frames waiting for their chunk, and the header
// sets kept for the edits that put them in.
enum { kMaxEdits = 2 * kRingChunks, kMaxFrames = kRingChunks, kHeaderSets = 4 };
// Room kept free before a chunk is read: a packet can begin this many frames.
enum { kFramesPerChunk = 64, kEditsPerChunk = 4 * kFramesPerChunk };
// 90 kHz time stamps are 33 bits long.
constexpr uint64_t kTimeMask = (uint64_t(1) << 33) - 1;

// What is done to a chunk, at a byte of its packet (0: ahead of the packet).
enum EditKind : uint8_t {
  kTables,     // the PAT and PMT put in here
  kFrameMark,  // a frame's entry points at this packet (which begins its PES)
  kNewPES,     // a frame's picture begins here: a PES packet of its own starts
  kHeaders,    // the header set put in here
  kDropVideo,  // the video is left out from here to the end of the stream
};
struct Edit {
  uint8_t at;
  EditKind kind;
  int frame;  // index in g_frames (kFrameMark, kNewPES, kHeaders)
};

// Changes to the PES header a chunk begins with.
enum : uint8_t { kStripTimes = 1, kUnbounded = 2, kAddLength = 4 };

struct Slot {
  unsigned char chunk[kTSChunkSize];
  int firstEdit = 0, edits = 0;
  uint8_t fixes = 0;
  int lengthAdded = 0;
};

struct FrameRecord {
  FoundFrame frame;
  bool headersAdded = false;
  unsigned headerSet = 0;  // the CapturedHeadersCount of the set put in
  unsigned streamId = 0;   // of the PES packet it began in
};

struct HeaderSet {
  unsigned count = 0;  // 0: none
  size_t length = 0;
  unsigned char bytes[FrameFinder::kMaxCapturedHeaders];
};

// A table section kept for the copies put in.
struct Table {
  size_t length = 0;
  unsigned char bytes[tools::SectionReader::kMaxSectionSize];
};

Programme g_programme;
ChunkWriter g_writer = nullptr;
FrameTaker g_taker = nullptr;
void* g_context = nullptr;
FrameFinder g_finder;

Slot g_ring[kRingChunks];
int64_t g_head = 0, g_tail = 0;  // input chunk numbers held: [g_head, g_tail)
Edit g_edits[kMaxEdits];
int64_t g_editHead = 0, g_editTail = 0;
FrameRecord g_frames[kMaxFrames];
int64_t g_frameHead = 0, g_frameTail = 0;  // frames not yet handed on
HeaderSet g_headerSets[kHeaderSets];
// The output chunk each of the last kRingChunks written input chunks began.
int64_t g_outputOf[kRingChunks];
int64_t g_written = 0;  // output chunks

Table g_pat, g_pmt;
tools::SectionReader g_patReader, g_pmtReader;

// The decisions' memory: where the last frame began, the last chunk edited,
// when the tables last came, the video's last time stamp.
int64_t g_lastFrameChunk = -1, g_lastEditChunk = -1;
bool g_haveTablesTime = false;
uint64_t g_tablesTime = 0, g_lastTime = 0;
bool g_haveTime = false;
// The video is left out from the chunk being written on.
bool g_dropping = false;
// Continuity counts: the offset of each PID's counts against the input's,
// and the last count written.
uint8_t g_ccOffset[kPIDCount];
uint8_t g_ccLast[kPIDCount];
unsigned g_patCount = 0;
Counts g_counts;

Slot& SlotOf(int64_t chunk) { return g_ring[chunk % kRingChunks]; }
bool Held(int64_t chunk) { return chunk >= g_head && chunk < g_tail; }
unsigned PidOf(const unsigned char* pkt) { return tools::PacketPID(pkt); }

// ---- writing ---------------------------------------------------------------

// Writes one chunk, its continuity count carried on where packets were added
// on its PID: an input packet keeps its count moved by the packets added
// before it; an added one takes the next count.
void WriteChunk(unsigned char* chunk, bool added) {
  unsigned char* pkt = chunk + kChunkPrefixSize;
  unsigned pid = PidOf(pkt);
  if (pid == tools::kPATPID && g_programme.patReplaced) {
    pkt[3] = uint8_t((pkt[3] & 0xF0) | (g_patCount++ & 0x0F));
  } else if (added) {
    uint8_t cc = uint8_t((g_ccLast[pid] + 1) & 0x0F);
    g_ccOffset[pid] = uint8_t((g_ccOffset[pid] + 1) & 0x0F);
    pkt[3] = uint8_t((pkt[3] & 0xF0) | cc);
  } else if (g_ccOffset[pid]) {
    pkt[3] = uint8_t((pkt[3] & 0xF0) | ((pkt[3] + g_ccOffset[pid]) & 0x0F));
  }
  g_ccLast[pid] = pkt[3] & 0x0F;
  g_writer(g_context, chunk);
  ++g_written;
}

// The tables written keep the copies put in up to date.
void KeepPAT(void*, const unsigned char* s, size_t length) {
  if (s[0] != 0x00 || g_programme.patReplaced) return;
  memcpy(g_pat.bytes, s, length);
  g_pat.length = length;
}
void KeepPMT(void*, const unsigned char* s, size_t length) {
  if (s[0] != 0x02 || g_pmt.length < 5 || s[3] != g_pmt.bytes[3] || s[4] != g_pmt.bytes[4]) {
    return;  // another programme's map
  }
  memcpy(g_pmt.bytes, s, length);
  g_pmt.length = length;
}

// Writes one table section as packets of pid, with prefix as their chunks'.
void WriteSection(unsigned pid, const Table& table, const unsigned char* prefix) {
  size_t done = 0;
  bool first = true;
  while (first || done < table.length) {
    unsigned char chunk[kTSChunkSize];
    memcpy(chunk, prefix, kChunkPrefixSize);
    unsigned char* pkt = chunk + kChunkPrefixSize;
    memset(pkt, 0xFF, kTSPacketSize);
    pkt[0] = kSyncByte;
    pkt[1] = uint8_t((first ? 0x40 : 0) | (pid >> 8));
    pkt[2] = uint8_t(pid);
    pkt[3] = 0x10;
    size_t at = 4;
    if (first) pkt[at++] = 0;  // pointer field
    size_t n = table.length - done;
    if (n > kTSPacketSize - at) n = kTSPacketSize - at;
    memcpy(pkt + at, table.bytes + done, n);
    done += n;
    first = false;
    WriteChunk(chunk, true);
  }
}

void WriteTables(const unsigned char* prefix) {
  WriteSection(tools::kPATPID, g_pat, prefix);
  WriteSection(g_programme.pmtPID, g_pmt, prefix);
  ++g_counts.tables;
}

// The bytes of an adaptation field that carry something: its flags and the
// fields they announce, without its stuffing.
size_t AdaptationFieldContent(const unsigned char* pkt) {
  if (!(pkt[3] & 0x20) || pkt[4] == 0) return 0;
  const size_t length = pkt[4];
  const unsigned char* a = pkt + 5;
  size_t used = 1;
  if (a[0] & 0x10) used += 6;  // PCR
  if (a[0] & 0x08) used += 6;  // OPCR
  if (a[0] & 0x04) used += 1;  // splice countdown
  if ((a[0] & 0x02) && used < length) used += 1 + a[used];       // private data
  if ((a[0] & 0x01) && used < length) used += 1 + a[used];       // extension
  return used < length ? used : length;
}

// A run of video bytes that goes out in packets of its own: the first takes
// the input packet's header fields (unit start, adaptation field).
struct Piece {
  unsigned char bytes[kTSPacketSize + 32 + FrameFinder::kMaxCapturedHeaders];
  size_t length = 0;
  bool unitStart = false;
  const unsigned char* field = nullptr;  // adaptation field content to keep
  size_t fieldLength = 0;
  bool first = true;    // its first packet stands for the input packet
  int frame = -1;       // the frame whose entry points at its first packet
};

void HandOn(int frame, off_t position);

// Packs a piece into packets of the video PID, stuffing the last through its
// adaptation field, and writes them.
void WritePiece(Piece& piece, const unsigned char* chunkIn) {
  if (piece.length == 0) return;  // its header fields pass to the next piece
  const unsigned pid = PidOf(chunkIn + kChunkPrefixSize);
  const unsigned cc = chunkIn[kChunkPrefixSize + 3] & 0x0F;
  size_t done = 0;
  while (done < piece.length) {
    unsigned char chunk[kTSChunkSize];
    memcpy(chunk, chunkIn, kChunkPrefixSize);
    unsigned char* pkt = chunk + kChunkPrefixSize;
    const size_t field = piece.fieldLength ? 1 + piece.fieldLength : 0;
    size_t n = piece.length - done;
    if (n > kTSPacketSize - 4 - field) n = kTSPacketSize - 4 - field;
    const size_t fieldBytes = kTSPacketSize - 4 - n;  // adaptation field, length byte included
    pkt[0] = kSyncByte;
    pkt[1] = uint8_t((piece.unitStart ? 0x40 : 0) | (pid >> 8));
    pkt[2] = uint8_t(pid);
    pkt[3] = uint8_t((fieldBytes ? 0x30 : 0x10) | cc);
    if (fieldBytes) {
      pkt[4] = uint8_t(fieldBytes - 1);
      size_t at = 5;
      if (piece.fieldLength) {
        memcpy(pkt + at, piece.field, piece.fieldLength);
        at += piece.fieldLength;
      } else if (fieldBytes > 1) {
        pkt[at++] = 0x00;  // no flags
      }
      memset(pkt + at, 0xFF, 4 + fieldBytes - at);
    }
    memcpy(pkt + 4 + fieldBytes, piece.bytes + done, n);
    done += n;
    if (piece.frame >= 0) HandOn(piece.frame, off_t(g_written) * kTSChunkSize);
    WriteChunk(chunk, !piece.first);
    piece.unitStart = false;
    piece.field = nullptr;
    piece.fieldLength = 0;
    piece.first = false;
    piece.frame = -1;
  }
  piece.length = 0;
}

void Append(Piece& piece, const unsigned char* bytes, size_t n) {
  if (n > sizeof piece.bytes - piece.length) n = sizeof piece.bytes - piece.length;
  memcpy(piece.bytes + piece.length, bytes, n);
  piece.length += n;
}

void PutTimeStamp(unsigned char* p, unsigned marker, uint64_t t) {
  p[0] = uint8_t(marker << 4 | ((t >> 29) & 0x0E) | 1);
  p[1] = uint8_t(t >> 22);
  p[2] = uint8_t(((t >> 14) & 0xFE) | 1);
  p[3] = uint8_t(t >> 7);
  p[4] = uint8_t(((t << 1) & 0xFE) | 1);
}

// The header of a PES packet that a picture opens: unbounded, aligned, with
// the time stamps the input's PES packet gave the picture.
size_t WritePESHeader(const FrameRecord& r, unsigned char* out) {
  const FoundFrame& f = r.frame;
  unsigned char* p = out;
  *p++ = 0;
  *p++ = 0;
  *p++ = 1;
  *p++ = uint8_t(r.streamId);
  *p++ = 0;
  *p++ = 0;
  *p++ = 0x84;  // marker bits, data alignment
  *p++ = uint8_t(f.hasPts ? (f.hasDts ? 0xC0 : 0x80) : 0);
  *p++ = uint8_t(f.hasPts ? (f.hasDts ? 10 : 5) : 0);
  if (f.hasPts) {
    PutTimeStamp(p, f.hasDts ? 3 : 2, f.pts);
    p += 5;
    if (f.hasDts) {
      PutTimeStamp(p, 1, f.dts);
      p += 5;
    }
  }
  return size_t(p - out);
}

// The PES header changes a chunk was given, made on the packet pkt.
void FixPESHeader(unsigned char* pkt, const Slot& slot) {
  int offset = tools::PacketPayloadOffset(pkt);
  if (offset < 0 || !tools::PacketStartsUnit(pkt) || offset + 9 > kTSPacketSize) return;
  unsigned char* h = pkt + offset;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1) return;
  unsigned length = unsigned(h[4]) << 8 | h[5];
  if ((slot.fixes & kUnbounded) && length) length = 0;
  if ((slot.fixes & kAddLength) && length) {
    length += unsigned(slot.lengthAdded);
    if (length > 0xFFFF) length = 0;
  }
  h[4] = uint8_t(length >> 8);
  h[5] = uint8_t(length);
  const size_t fields = h[8];
  if ((slot.fixes & kStripTimes) && offset + 9 + fields <= size_t(kTSPacketSize)) {
    // The time stamps belong to the picture that now opens a PES packet of
    // its own: the fields behind them move up, stuffing fills the end.
    const unsigned flags = h[7] >> 6;
    size_t times = flags == 3 ? 10 : flags == 2 ? 5 : 0;
    if (times > fields) times = 0;
    memmove(h + 9, h + 9 + times, fields - times);
    memset(h + 9 + fields - times, 0xFF, times);
    h[7] &= 0x3F;
  }
}

// Writes the chunk that leaves the ring, its edits carried out.
void WriteOldest() {
  Slot& slot = SlotOf(g_head);
  const int64_t chunkNumber = g_head;
  g_outputOf[chunkNumber % kRingChunks] = g_written;
  unsigned char* pkt = slot.chunk + kChunkPrefixSize;
  const unsigned pid = PidOf(pkt);
  const bool video = pid == g_programme.videoPID;
  // Tables written keep the copies up to date; the packets go on as they are.
  if (pid == tools::kPATPID) g_patReader.Feed(pkt, KeepPAT, nullptr);
  if (pid == g_programme.pmtPID) g_pmtReader.Feed(pkt, KeepPMT, nullptr);

  if (slot.fixes) FixPESHeader(pkt, slot);
  if (video && g_dropping) {
    // A picture whose end the input does not show: left out.
  } else if (slot.edits == 0) {
    WriteChunk(slot.chunk, false);
  } else {
    int payload = tools::PacketPayloadOffset(pkt);
    const size_t start = payload < 0 ? size_t(kTSPacketSize) : size_t(payload);
    static Piece piece;
    piece = Piece();
    piece.unitStart = tools::PacketStartsUnit(pkt);
    piece.field = pkt + 5;
    piece.fieldLength = AdaptationFieldContent(pkt);
    size_t at = start;
    bool dropped = false;
    for (int k = 0; k < slot.edits && !dropped; ++k) {
      const Edit& e = g_edits[(slot.firstEdit + k) % kMaxEdits];
      size_t to = e.at == 0 ? start : e.at;
      if (to < at) to = at;
      Append(piece, pkt + at, to - at);
      at = to;
      const FrameRecord& r = g_frames[e.frame % kMaxFrames];
      switch (e.kind) {
        case kTables:
          WritePiece(piece, slot.chunk);
          WriteTables(slot.chunk);
          break;
        case kFrameMark:
          piece.frame = e.frame;
          break;
        case kNewPES:
          WritePiece(piece, slot.chunk);
          piece.unitStart = true;
          piece.frame = e.frame;
          piece.length = WritePESHeader(r, piece.bytes);
          ++g_counts.splits;
          break;
        case kHeaders: {
          const HeaderSet& set = g_headerSets[r.headerSet % kHeaderSets];
          if (set.count == r.headerSet) Append(piece, set.bytes, set.length);
          break;
        }
        case kDropVideo:
          dropped = true;
          break;
      }
    }
    if (!dropped) Append(piece, pkt + at, kTSPacketSize - at);
    if (payload < 0 && piece.length == 0) {
      // A packet without payload keeps its own form.
      WriteChunk(slot.chunk, false);
    } else {
      WritePiece(piece, slot.chunk);
    }
    // A frame marked behind the chunk's last byte points at the next one.
    if (piece.frame >= 0) HandOn(piece.frame, off_t(g_written) * kTSChunkSize);
    if (dropped) g_dropping = true;
  }
  g_editHead += slot.edits;
  ++g_head;
}

// ---- deciding --------------------------------------------------------------

// Hands a frame on with the position its entry points at; frames are handed
// on in stream order.
void HandOn(int frame, off_t position) {
  FrameRecord& r = g_frames[frame % kMaxFrames];
  g_taker(g_context, r.frame, position, r.headersAdded);
  g_frameHead = frame + 1;
}

// Makes room for one more chunk and what its frames may bring.
void MakeRoom() {
  while (g_tail - g_head >= kRingChunks || g_editTail - g_editHead > kMaxEdits - kEditsPerChunk ||
         g_frameTail - g_frameHead > kMaxFrames - kFramesPerChunk) {
    if (g_head == g_tail) break;
    WriteOldest();
  }
}

// Notes an edit on a chunk still held. A chunk's edits lie together, in the
// order of their bytes: one that would come before the last chunk edited is
// not made (returns false).
bool AddEdit(int64_t chunk, int at, EditKind kind, int frame) {
  if (!Held(chunk) || chunk < g_lastEditChunk) return false;
  g_lastEditChunk = chunk;
  Slot& slot = SlotOf(chunk);
  if (slot.edits == 0) slot.firstEdit = int(g_editTail % kMaxEdits);
  Edit& e = g_edits[g_editTail % kMaxEdits];
  e.at = uint8_t(at > kTSPacketSize ? kTSPacketSize : at);
  e.kind = kind;
  e.frame = frame;
  ++slot.edits;
  ++g_editTail;
  return true;
}

// Whether a PAT and a PMT came in the chunks after from and before to.
bool TablesBetween(int64_t from, int64_t to) {
  bool pat = false, pmt = false;
  if (from < g_head - 1) from = g_head - 1;
  for (int64_t c = from + 1; c < to && c < g_tail; ++c) {
    const unsigned char* pkt = SlotOf(c).chunk + kChunkPrefixSize;
    if (!tools::PacketStartsUnit(pkt)) continue;
    unsigned pid = PidOf(pkt);
    if (pid == tools::kPATPID) pat = true;
    if (pid == g_programme.pmtPID) pmt = true;
  }
  return pat && pmt;
}

// The chunk at or before chunk, still held, where a PES packet of the video
// begins; -1 when none is held.
int64_t PESStartAtOrBefore(int64_t chunk) {
  for (int64_t c = chunk; c >= g_head && c < g_tail; --c) {
    const unsigned char* pkt = SlotOf(c).chunk + kChunkPrefixSize;
    if (PidOf(pkt) == g_programme.videoPID && tools::PacketStartsUnit(pkt)) return c;
  }
  return -1;
}

// Keeps a header set the frame finder has just found, for the edits that
// will put it in.
void KeepHeaderSet() {
  unsigned count = g_finder.CapturedHeadersCount();
  HeaderSet& set = g_headerSets[count % kHeaderSets];
  if (count == 0 || set.count == count) return;
  const unsigned char* bytes = g_finder.CapturedHeaders(&set.length);
  memcpy(set.bytes, bytes, set.length);
  set.count = count;
}

// A frame's picture type is known: decides what it needs.
void OnFrameStart(void*, const FoundFrame& f) {
  KeepHeaderSet();
  const int frame = int(g_frameTail);
  FrameRecord& r = g_frames[g_frameTail++ % kMaxFrames];
  r = FrameRecord();
  r.frame = f;
  r.streamId = 0xE0;  // the first video stream, unless its PES packet says
  const int64_t pesChunk = f.pesChunk / kTSChunkSize;
  const int64_t unitChunk = f.unitChunk / kTSChunkSize;
  if (Held(pesChunk)) {
    const unsigned char* pes = SlotOf(pesChunk).chunk + kChunkPrefixSize;
    int payload = tools::PacketPayloadOffset(pes);
    if (payload >= 0 && payload + 4 <= kTSPacketSize) r.streamId = pes[payload + 3];
  }
  // A picture opens its PES packet, or begins inside one: then it gets a PES
  // packet of its own from its first byte, also where its start code began
  // in the PES packet before the one that carries its time stamps.
  const bool opens = f.opensPES && unitChunk >= pesChunk;
  const int64_t startChunk = opens ? pesChunk : unitChunk;
  const bool isI = f.type == kFrameTypeI;

  // Time since the tables last came.
  if (f.hasPts) {
    g_lastTime = f.hasDts ? f.dts : f.pts;
    g_haveTime = true;
  }
  bool tables = TablesBetween(g_lastFrameChunk, startChunk);
  bool late = !g_haveTablesTime ||
              (g_haveTime && ((g_lastTime - g_tablesTime) & kTimeMask) >= uint64_t(kTablesEvery) &&
               ((g_lastTime - g_tablesTime) & kTimeMask) < (kTimeMask >> 1));
  bool putTables = !tables && (isI || late);
  if (tables || putTables) {
    g_tablesTime = g_lastTime;
    g_haveTablesTime = g_haveTime;
  }
  g_lastFrameChunk = startChunk;

  if (!Held(startChunk)) {
    // Its chunk was written before its type showed: the entry points at the
    // chunk where it began, as written.
    if (startChunk >= g_head - kRingChunks) {
      HandOn(frame, off_t(g_outputOf[startChunk % kRingChunks]) * kTSChunkSize);
    } else {
      HandOn(frame, off_t(g_written) * kTSChunkSize);
    }
    return;
  }
  // The frame's entry must get a chunk: where its edits would come out of
  // order (a start code begun in an earlier PES packet), it points behind
  // the last chunk edited.
  if (opens) {
    if (putTables) AddEdit(startChunk, 0, kTables, frame);
    if (!AddEdit(startChunk, 0, kFrameMark, frame)) {
      AddEdit(g_lastEditChunk, kTSPacketSize, kFrameMark, frame);
      return;
    }
  } else {
    if (putTables) AddEdit(unitChunk, f.unitByte, kTables, frame);
    if (!AddEdit(unitChunk, f.unitByte, kNewPES, frame)) {
      AddEdit(g_lastEditChunk, kTSPacketSize, kFrameMark, frame);
      return;
    }
    // The PES packet the picture began in ends where it begins now, and the
    // time stamps that were the picture's go with it.
    const int64_t splitPES = PESStartAtOrBefore(unitChunk);
    if (splitPES >= 0) SlotOf(splitPES).fixes |= kUnbounded;
    if (f.hasPts && Held(pesChunk)) SlotOf(pesChunk).fixes |= kStripTimes;
  }
  const int64_t headerChunk = f.headerChunk / kTSChunkSize;
  const HeaderSet& set = g_headerSets[g_finder.CapturedHeadersCount() % kHeaderSets];
  const bool complete = f.hasSequenceHeader && f.hasPictureParameters;
  if (isI && !complete && set.count && headerChunk >= startChunk &&
      AddEdit(headerChunk, f.headerByte, kHeaders, frame)) {
    r.headersAdded = true;
    r.headerSet = set.count;
    if (opens && Held(pesChunk)) {
      Slot& pes = SlotOf(pesChunk);
      pes.fixes |= kAddLength;
      pes.lengthAdded += int(set.length);
    }
    ++g_counts.headers;
  }
}

}  // namespace

void Start(const Programme& programme, ChunkWriter writer, FrameTaker taker, void* context) {
  g_programme = programme;
  g_writer = writer;
  g_taker = taker;
  g_context = context;
  g_finder.Start(programme.codec, nullptr, nullptr, OnFrameStart);
  g_finder.CaptureHeaders();
  g_head = g_tail = g_editHead = g_editTail = g_frameHead = g_frameTail = 0;
  g_written = 0;
  for (HeaderSet& set : g_headerSets) set.count = 0;
  g_pat.length = programme.patLength < sizeof g_pat.bytes ? programme.patLength : 0;
  memcpy(g_pat.bytes, programme.pat, g_pat.length);
  g_pmt.length = programme.pmtLength < sizeof g_pmt.bytes ? programme.pmtLength : 0;
  memcpy(g_pmt.bytes, programme.pmt, g_pmt.length);
  g_patReader = tools::SectionReader();
  g_pmtReader = tools::SectionReader();
  g_lastFrameChunk = g_lastEditChunk = -1;
  g_haveTablesTime = g_haveTime = false;
  g_tablesTime = g_lastTime = 0;
  g_dropping = false;
  memset(g_ccOffset, 0, sizeof g_ccOffset);
  memset(g_ccLast, 0, sizeof g_ccLast);
  g_patCount = 0;
  g_counts = Counts();
}

void Take(const unsigned char* chunk) {
  MakeRoom();
  Slot& slot = SlotOf(g_tail);
  memcpy(slot.chunk, chunk, kTSChunkSize);
  slot.edits = 0;
  slot.fixes = 0;
  slot.lengthAdded = 0;
  const int64_t number = g_tail++;
  const unsigned char* pkt = slot.chunk + kChunkPrefixSize;
  if (PidOf(pkt) == g_programme.videoPID) g_finder.Feed(off_t(number) * kTSChunkSize, pkt);
}

LastFrame Finish(bool whole) {
  LastFrame last = LastFrame::kWhole;
  if (g_finder.Finish(whole)) {
    // The last frame started is the one whose end does not show.
    last = LastFrame::kLeftInStream;
    const int frame = int(g_frameTail - 1);
    const FoundFrame& f = g_frames[frame % kMaxFrames].frame;
    const int64_t unitChunk = f.unitChunk / kTSChunkSize, pesChunk = f.pesChunk / kTSChunkSize;
    const bool opens = f.opensPES || unitChunk < pesChunk;
    const int64_t startChunk = opens ? pesChunk : unitChunk;
    if (frame >= g_frameHead && Held(startChunk)) {
      Slot& slot = SlotOf(startChunk);
      for (int k = 0; k < slot.edits; ++k) {
        Edit& e = g_edits[(slot.firstEdit + k) % kMaxEdits];
        if (e.frame == frame && (e.kind == kFrameMark || e.kind == kNewPES)) e.kind = kDropVideo;
      }
      g_frameTail = frame;
      last = LastFrame::kLeftOut;
    }
  }
  while (g_head < g_tail) WriteOldest();
  return last;
}

Counts Done() {
  g_counts.scrambled = g_finder.ScrambledPackets();
  return g_counts;
}

}  // namespace shape
