// trimwell-verify: checks that a recording's three files agree, so that
// trimwell can cut it and the recorder can play it: the header can be read,
// the stream carries only the programme the header names, a player starting
// at the stream's start finds the programme tables and the video's sequence
// header before the first picture, the index holds whole entries, each entry
// points at the chunk where a video frame begins, positions rise, sizes reach
// the next frame, play times never run backwards and the index opens with an
// I-frame. Prints a short report and the first problem found; exit status 0
// when consistent, 1 when not.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base.h"
#include "frames.h"
#include "format.h"
#include "info.h"
#include "index.h"
#include "ts.h"

using tools::ProgramInfo;
using tools::VideoCodec;

namespace {

// Leading stream bytes searched for the programme tables that name the codec.
enum : long long { kTableSearchBytes = 16ll * 1024 * 1024 };
enum { kScanBlockChunks = 1024 };
// Most stream bytes that may lie between one frame's end and the next frame:
// a lead-in with its rounding to a chunk, and the chunk that the end of a
// frame's size is rounded within.
enum { kLargestGap = kExtraRoundDown + 2 * kTSChunkSize };

unsigned char g_hmt[kMaxHeaderSize];
unsigned char g_entries[kFrameBufferFrames * kFrameDataSizeHD];
unsigned char g_scan[kScanBlockChunks * kTSChunkSize];

char g_problem[2 * kMaxPath];
bool g_haveProblem = false;

// Keeps the first problem only.
__attribute__((format(printf, 1, 2))) void Problem(const char* format, ...) {
  if (g_haveProblem) return;
  g_haveProblem = true;
  va_list args;
  va_start(args, format);
  vsnprintf(g_problem, sizeof g_problem, format, args);
  va_end(args);
}

[[noreturn]] void Report(const char* base, bool counted, int entries, const int* counts,
                         bool hd, double seconds, uint32_t headerSeconds) {
  if (counted) {
    printf("%s: %d entries (I %d, P %d, B %d), %s, %.3f s (header %u s)\n", base, entries,
           counts[0], counts[1], counts[2], hd ? "HD" : "SD", seconds, headerSeconds);
  }
  if (g_haveProblem) {
    printf("not consistent: %s\n", g_problem);
    exit(1);
  }
  printf("consistent\n");
  exit(0);
}

long long FileSize(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 ? (long long)st.st_size : -1;
}

// Chunks a lead-in spans: kExtraRoundDown bytes and the rounding to a chunk.
enum { kLeadInChunks = kExtraRoundDown / kTSChunkSize + 1 };

// Why the chunk at pos does not begin a video frame, or null when it does: a
// packet of the video PID that starts a PES, or (for a frame sharing its PES)
// whose payload holds the start of an access unit.
const char* FrameStartProblem(FILE* ts, long long pos, int videoPID, VideoCodec codec) {
  static char why[2 * kMaxPath];
  unsigned char chunk[kTSChunkSize];
  const unsigned char* pkt = chunk + kChunkPrefixSize;
  fseeko(ts, off_t(pos), SEEK_SET);
  if (fread(chunk, 1, sizeof chunk, ts) != sizeof chunk || pkt[0] != kSyncByte) {
    snprintf(why, sizeof why, "no packet at position %lld", pos);
    return why;
  }
  if (int(tools::PacketPID(pkt)) != videoPID) {
    snprintf(why, sizeof why, "the chunk at %lld holds PID %u, not the video PID %d", pos,
             tools::PacketPID(pkt), videoPID);
    return why;
  }
  if (tools::PacketStartsUnit(pkt)) return nullptr;
  int payload = tools::PacketPayloadOffset(pkt);
  if (codec != VideoCodec::kNone && payload >= 0 &&
      tools::PayloadStartsAccessUnit(codec, pkt + payload, kTSPacketSize - payload)) {
    return nullptr;
  }
  snprintf(why, sizeof why, "the chunk at %lld does not begin a video frame", pos);
  return why;
}

// The nearest chunk before pos, within a lead-in's reach and not below floor,
// that begins a video frame; -1 when there is none.
long long FrameStartBefore(FILE* ts, long long pos, long long floor, int videoPID, VideoCodec codec) {
  for (int back = 1; back <= kLeadInChunks; ++back) {
    long long at = pos - (long long)back * kTSChunkSize;
    if (at < floor || at < 0) break;
    if (!FrameStartProblem(ts, at, videoPID, codec)) return at;
  }
  return -1;
}

struct TableScan {
  ProgramInfo program;
  tools::SectionReader pat, pmt;
  bool listed[kPIDCount];  // the PIDs that programme's first PMT lists
};

void OnPAT(void* context, const unsigned char* s, size_t length) {
  TableScan* t = static_cast<TableScan*>(context);
  tools::ParsePAT(s, length, &t->program);
}

void ListPID(void* context, unsigned pid) { static_cast<TableScan*>(context)->listed[pid] = true; }

void OnPMT(void* context, const unsigned char* s, size_t length) {
  TableScan* t = static_cast<TableScan*>(context);
  if (t->program.havePMT || !tools::ParsePMT(s, length, &t->program)) return;
  tools::ForEachPMTPID(s, length, ListPID, t);
}

TableScan g_tables;

// The programme tables at the start of the stream: the PMT of the header's
// service (or the first one) tells the video codec and the programme's PIDs.
ProgramInfo ScanTables(FILE* ts, int sid) {
  TableScan& scan = g_tables;
  scan.program.programNumber = sid > 0 ? sid : -1;
  long long read = 0;
  fseeko(ts, 0, SEEK_SET);
  while (!scan.program.havePMT && read < kTableSearchBytes) {
    size_t got = fread(g_scan, kTSChunkSize, kScanBlockChunks, ts);
    if (got == 0) break;
    for (size_t k = 0; k < got && !scan.program.havePMT; ++k) {
      const unsigned char* pkt = g_scan + k * kTSChunkSize + kChunkPrefixSize;
      if (pkt[0] != kSyncByte) continue;
      int pid = int(tools::PacketPID(pkt));
      if (pid == tools::kPATPID && scan.program.pmtPID < 0) scan.pat.Feed(pkt, OnPAT, &scan);
      else if (pid == scan.program.pmtPID) scan.pmt.Feed(pkt, OnPMT, &scan);
    }
    read += (long long)got * kTSChunkSize;
  }
  return scan.program;
}

// PIDs any recording may carry besides its programme's: the association
// table, the conditional access table, the DVB service information (network,
// service, event and time tables and the rest of 0x10 to 0x1F), the ATSC
// program information, and null packets.
enum { kFirstSIPID = 0x10, kLastSIPID = 0x1F, kATSCPSIPPID = 0x1FFB };
bool IsCommonPID(unsigned pid) {
  return pid == tools::kPATPID || pid == 1 || (pid >= kFirstSIPID && pid <= kLastSIPID) || pid == kATSCPSIPPID ||
         pid == tools::kNullPID;
}

// What a player starting at the stream's start has found before the first
// frame: the programme association table naming the programme, its map, and
// by the first frame's picture the video's sequence header (H.264: sequence
// and picture parameter sets).
struct FirstSection {
  long long framePosition = 0;  // entry 0's
  ProgramInfo program;
  tools::SectionReader pat, pmt;
  bool patFound = false, pmtFound = false;
  tools::FrameFinder finder;
  bool frameSeen = false, headersKnown = false;
};
FirstSection g_first;

void OnFirstPAT(void* context, const unsigned char* s, size_t length) {
  FirstSection* f = static_cast<FirstSection*>(context);
  if (tools::ParsePAT(s, length, &f->program)) f->patFound = true;
}

void OnFirstPMT(void* context, const unsigned char* s, size_t length) {
  FirstSection* f = static_cast<FirstSection*>(context);
  if (tools::ParsePMT(s, length, &f->program)) f->pmtFound = true;
}

void OnFirstFrame(void* context, const tools::FoundFrame& frame) {
  FirstSection* f = static_cast<FirstSection*>(context);
  if (f->frameSeen || frame.position < f->framePosition) return;
  f->frameSeen = true;
  f->headersKnown = frame.headersKnown;
}

// One chunk of the stream at pos, read from its start on, until the first
// frame's picture.
void TakeFirstSectionChunk(const unsigned char* pkt, long long pos, int videoPID) {
  FirstSection& f = g_first;
  unsigned pid = tools::PacketPID(pkt);
  if (pos < f.framePosition) {
    if (pid == tools::kPATPID && f.program.pmtPID < 0) f.pat.Feed(pkt, OnFirstPAT, &f);
    if (f.program.pmtPID >= 0 && int(pid) == f.program.pmtPID && !f.pmtFound) f.pmt.Feed(pkt, OnFirstPMT, &f);
  }
  if (int(pid) == videoPID && !f.frameSeen) f.finder.Feed(off_t(pos), pkt);
}

// Reads the whole stream once: every chunk must carry a PID of the programme
// the header names (its PMT, video and audio PIDs, the PIDs its map lists) or
// one of IsCommonPID; and the first section is read for FirstSectionProblem.
void ScanStream(FILE* ts, long long streamSize, const unsigned char* hmt, int videoPID, VideoCodec codec,
                long long firstPosition, bool checkFirst) {
  bool named[kPIDCount];
  for (unsigned pid = 0; pid < kPIDCount; ++pid) named[pid] = g_tables.listed[pid] || IsCommonPID(pid);
  for (size_t field : {size_t(kPMTPID), size_t(kVideoPID), size_t(kAudioPID)}) {
    unsigned pid = GetLE16(hmt + field);
    if (pid && pid < kPIDCount) named[pid] = true;
  }
  if (videoPID > 0 && videoPID < kPIDCount) named[videoPID] = true;
  FirstSection& f = g_first;
  f.framePosition = firstPosition;
  f.program.programNumber = GetLE16(hmt + k_SID) ? GetLE16(hmt + k_SID) : -1;
  if (codec != VideoCodec::kNone) f.finder.Start(codec, nullptr, &f, OnFirstFrame);
  bool reading = checkFirst && codec != VideoCodec::kNone;
  fseeko(ts, 0, SEEK_SET);
  long long pos = 0;
  while (pos < streamSize) {
    size_t got = fread(g_scan, kTSChunkSize, kScanBlockChunks, ts);
    if (got == 0) break;
    for (size_t k = 0; k < got; ++k, pos += kTSChunkSize) {
      const unsigned char* pkt = g_scan + k * kTSChunkSize + kChunkPrefixSize;
      if (pkt[0] != kSyncByte) continue;
      unsigned pid = tools::PacketPID(pkt);
      if (!named[pid]) {
        Problem("chunk at %lld carries PID %u, which is not of the programme the header names", pos, pid);
        named[pid] = true;
      }
      if (reading) TakeFirstSectionChunk(pkt, pos, videoPID);
    }
    if (reading && f.frameSeen) reading = false;
  }
  if (!checkFirst) return;
  if (!f.patFound) {
    Problem("entry 0: no programme association table (PAT) before its frame at %lld", firstPosition);
  } else if (!f.pmtFound) {
    Problem("entry 0: no programme map table (PMT) before its frame at %lld", firstPosition);
  } else if (codec != VideoCodec::kNone && !f.headersKnown) {
    Problem("entry 0: no %s before its picture at %lld",
            codec == VideoCodec::kH264 ? "sequence and picture parameter sets" : "sequence header", firstPosition);
  }
}

const char kUsage[] = "Usage: trimwell-verify BASE\n";

const char kHelp[] =
    "Checks that the recording BASE.ts, BASE.nts and BASE.hmt is consistent: the\n"
    "header reads, the stream carries only the programme the header names and\n"
    "has its tables and the video's sequence header before the first picture,\n"
    "the index holds whole entries that point at the frames' chunks in rising\n"
    "order, play times never run backwards and the index opens with an I-frame.\n"
    "Prints a short report and the first problem found.\n"
    "  -h, --help        this text; --version: the version\n"
    "Exit status: 0 when consistent, 1 when not.\n";

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (PrintedToolInfo(argc, argv, "trimwell-verify", kUsage, kHelp)) return 0;
  if (argc != 2) {
    printf("%s", kUsage);
    return 1;
  }
  const char* base = argv[1];
  if (strlen(base) > kMaxBaseName) {
    printf("not consistent: name too long: %s\n", base);
    return 1;
  }
  char name[kMaxPath];
  int counts[3] = {0, 0, 0};

  // The header: its HD mark gives the entry size, its video PID the packets
  // that frames begin in.
  snprintf(name, sizeof name, "%s.hmt", base);
  FILE* hmt = fopen(name, "rb");
  if (!hmt) {
    Problem("can't open %s", name);
    Report(base, false, 0, counts, false, 0, 0);
  }
  size_t headerSize = fread(g_hmt, 1, sizeof g_hmt, hmt);
  fclose(hmt);
  if (headerSize < size_t(kAudioPID) + 2) {
    Problem("header %s is too short (%zu bytes)", name, headerSize);
    Report(base, false, 0, counts, false, 0, 0);
  }
  const bool hd = g_hmt[kHDFlag] == kHDMark;
  const uint32_t entrySize = hd ? kFrameDataSizeHD : kFrameDataSizeSD;
  const uint32_t headerSeconds = GetLE32(g_hmt + kHeaderDuration);

  snprintf(name, sizeof name, "%s.nts", base);
  FILE* nts = fopen(name, "rb");
  if (!nts) {
    Problem("can't open %s", name);
    Report(base, false, 0, counts, hd, 0, headerSeconds);
  }
  long long indexSize = FileSize(nts);
  int entries = int(indexSize / entrySize);
  if (indexSize % entrySize) {
    Problem("index %s ends inside an entry (%lld bytes over)", name, indexSize % entrySize);
  }
  if (entries == 0) Problem("index %s has no entries", name);

  snprintf(name, sizeof name, "%s.ts", base);
  FILE* ts = fopen(name, "rb");
  if (!ts) {
    Problem("can't open %s", name);
    Report(base, false, 0, counts, hd, 0, headerSeconds);
  }
  const long long streamSize = FileSize(ts);
  if (streamSize % kTSChunkSize) {
    Problem("stream %s ends inside a chunk (%lld bytes over)", name, streamSize % kTSChunkSize);
  }

  int videoPID = GetLE16(g_hmt + kVideoPID);
  ProgramInfo tables = ScanTables(ts, GetLE16(g_hmt + k_SID));
  if (videoPID == 0 && tables.videoPID > 0) videoPID = tables.videoPID;
  // The codec lets a frame that begins inside a PES it shares be accepted;
  // without it every frame must begin a PES.
  VideoCodec codec = tables.havePMT && tables.videoPID == videoPID ? tables.codec : VideoCodec::kNone;
  if (videoPID == 0) Problem("no video PID in the header or the stream");

  // The stream as a player takes it: its PIDs, and what comes before entry
  // 0's frame (when that entry can be read and lies in the stream).
  long long firstPosition = -1;
  if (entries > 0) {
    Frame first;
    fseeko(nts, 0, SEEK_SET);
    if (fread(first.bytes, entrySize, 1, nts) == 1) firstPosition = GetFramePosition(&first);
  }
  const bool checkFirst = firstPosition >= 0 && firstPosition < streamSize && firstPosition % kTSChunkSize == 0;
  ScanStream(ts, streamSize, g_hmt, videoPID, codec, checkFirst ? firstPosition : 0, checkFirst);

  uint32_t firstPlay = 0, lastPlay = 0, prevPlay = 0, prevSize = 0;
  long long prevPos = 0;
  for (int start = 0; start < entries; start += kFrameBufferFrames) {
    int n = entries - start < kFrameBufferFrames ? entries - start : kFrameBufferFrames;
    fseeko(nts, off_t(start) * entrySize, SEEK_SET);
    if (fread(g_entries, entrySize, size_t(n), nts) != size_t(n)) {
      Problem("index %s can't be read from entry %d", base, start);
      break;
    }
    for (int k = 0; k < n; ++k) {
      int i = start + k;
      Frame f;
      memcpy(f.bytes, g_entries + size_t(k) * entrySize, entrySize);
      uint32_t type = GetFrameType(&f);
      if (type == kFrameTypeI) ++counts[0];
      if (type == kFrameTypeP) ++counts[1];
      if (type == kFrameTypeB) ++counts[2];
      long long pos = GetFramePosition(&f);
      uint32_t size = GetFrameField(&f, kFrameSize);
      uint32_t play = GetFrameField(&f, kPlayTime);
      if (i == 0) firstPlay = play;
      lastPlay = play;

      // In this order, so that each damage is named at the entry it hit.
      if (i == 0 && type != kFrameTypeI) Problem("entry 0: not an I-frame");
      bool placed = false;
      if (pos % kTSChunkSize) {
        Problem("entry %d: position %lld is not on a chunk boundary", i, pos);
      } else if (i > 0 && pos < prevPos) {
        Problem("entry %d: position %lld is before the previous entry's %lld", i, pos, prevPos);
      } else if (pos >= streamSize) {
        Problem("entry %d: position %lld is beyond the end of the stream (%lld bytes)", i, pos,
                streamSize);
      } else {
        placed = true;
      }
      if (placed && i > 0) {
        // The previous frame's size must not run into this frame, and must
        // leave no more between the two than a lead-in, which a join puts
        // ahead of each further input's first frame.
        long long end = prevPos + prevSize;
        if (end > pos) {
          Problem("entry %d: size %u runs past the next frame at %lld", i - 1, prevSize, pos);
        } else if (pos > prevPos && end < pos - kLargestGap) {
          Problem("entry %d: size %u ends short of the next frame at %lld", i - 1, prevSize, pos);
        }
      }
      if (placed && !g_haveProblem) {
        const char* problem = FrameStartProblem(ts, pos, videoPID, codec);
        if (problem) {
          char why[2 * kMaxPath];
          snprintf(why, sizeof why, "%s", problem);  // the search below reuses the text
          // Name the frame start the entry missed when one lies just ahead of
          // it, after the previous frame's end: a reader starting at the
          // entry would lose that frame's first chunks.
          long long floor = i == 0 ? 0 : prevPos + prevSize + kTSChunkSize;
          long long start = FrameStartBefore(ts, pos, floor, videoPID, codec);
          if (start >= 0) {
            Problem("entry %d: lies %lld chunks into its frame, which begins at %lld", i,
                    (pos - start) / kTSChunkSize, start);
          } else {
            Problem("entry %d: %s", i, why);
          }
        }
      }
      if (i > 0 && play < prevPlay) {
        Problem("entry %d: play time %u ms is before the previous entry's %u ms", i, play, prevPlay);
      }
      if (i == entries - 1 && pos + size > streamSize) {
        Problem("entry %d: size %u runs past the end of the stream (%lld bytes)", i, size, streamSize);
      }
      prevPos = pos;
      prevSize = size;
      prevPlay = play;
    }
  }
  fclose(nts);
  fclose(ts);
  Report(base, true, entries, counts, hd, (lastPlay - firstPlay) / 1000.0, headerSeconds);
}
