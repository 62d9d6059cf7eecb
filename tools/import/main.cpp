// trimwell-import: brings a transport stream onto the recorder. Reads a stream
// of 188-byte packets or 192-byte chunks once, front to back, and writes the
// recording OUTBASE.ts (192-byte chunks, shaped as the recorder's own
// recordings: see shape.h), OUTBASE.nts (one entry per video frame) and
// OUTBASE.hmt (the header), which trimwell cuts and the recorder plays.
// Memory is fixed: one read block, the shaper's ring, one write block, one
// index block.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "frames.h"
#include "format.h"
#include "info.h"
#include "index.h"
#include "shape.h"
#include "ts.h"

using tools::FoundFrame;
using tools::ProgramInfo;
using tools::VideoCodec;

namespace {

// Bytes per read of the input: a whole number of both packet sizes
// (9024 = 48 chunks of 192 = 48 packets of 188).
enum { kReadBlockSize = 9024 * 32 };
// Bytes of stream gathered for each write of the stream file (whole chunks).
enum { kWriteBlockSize = 1365 * kTSChunkSize };
// Bytes of the header the import writes: every field the recorder reads lies
// in its first 1854 bytes; the rest stays zero.
enum { kImportHeaderSize = 8192 };
// Without a programme map table in this many leading bytes the input is given
// up on, so that a stream without tables fails quickly.
enum : long long { kTableSearchBytes = 64ll * 1024 * 1024 };
// 90 kHz time stamps wrap at 2^33.
constexpr uint64_t kTimeStampWrap = uint64_t(1) << 33;

unsigned char g_readBuffer[kReadBlockSize + kTSChunkSize];
unsigned char g_writeBlock[kWriteBlockSize];
size_t g_writeFilled = 0;
unsigned char g_indexBlock[kFrameBufferFrames * kFrameDataSizeHD];
unsigned char g_hmt[kImportHeaderSize];

// The outputs, removed again when the import fails after creating them.
enum { kOutTS, kOutNTS, kOutHMT, kOutFiles };
FILE* g_out[kOutFiles];
char g_outName[kOutFiles][kMaxPath];
const char* const kOutExtension[kOutFiles] = {".ts", ".nts", ".hmt"};

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  for (int i = 0; i < kOutFiles; ++i) {
    if (g_out[i]) {
      fclose(g_out[i]);
      remove(g_outName[i]);
    }
  }
  exit(1);
}

const char kUsage[] =
    "Usage: trimwell-import INPUT OUTBASE [-program NUMBER] [-sd|-hd] [-start SECONDS] "
    "[-title TEXT] [-bookmark SECONDS]...\n";

const char kHelp[] =
    "Reads INPUT, a transport stream of 188-byte packets or 192-byte chunks, and\n"
    "writes the recording OUTBASE.ts, OUTBASE.nts and OUTBASE.hmt for trimwell\n"
    "and the recorder (an ending .ts, .nts or .hmt of OUTBASE is dropped). The\n"
    "stream gets what the recorder's own recordings have: every picture in a PES\n"
    "packet of its own, the programme tables before every I-frame and at least\n"
    "every 0.5 s, the sequence header or parameter sets in every I-frame.\n"
    "  -program NUMBER   the programme to take (default: the first the stream names)\n"
    "  -sd, -hd          the index entries' size (default: HD for H.264 video)\n"
    "  -start SECONDS    the header's start time (default: INPUT's modification time)\n"
    "  -title TEXT       the header's title (default: INPUT's name)\n"
    "  -bookmark SECONDS a bookmark, up to 32\n"
    "  -h, --help        this text; --version: the version\n"
    "Exit status: 0 when imported, 1 after any failure (one line says why).\n";

void Usage() {
  printf("%s", kUsage);
  exit(1);
}

// A whole decimal number in [0, limit], or the run ends naming the option.
long long Number(const char* option, const char* text, long long limit) {
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (errno || end == text || *end || value < 0 || value > limit) {
    Fail("Bad number for %s: %s", option, text);
  }
  return value;
}

struct Settings {
  const char* input = nullptr;
  const char* outBase = nullptr;  // as typed
  char base[kMaxPath] = {0};      // without an ending of the recording's files
  int program = -1;
  int definition = 0;  // 0 from the codec, 1 SD, 2 HD
  bool haveStart = false;
  uint32_t start = 0;
  const char* title = nullptr;
  uint32_t bookmarks[kMaxBookMarks];
  int bookmarkCount = 0;
};

void ReadOptions(int argc, char** argv, Settings* s) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    bool hasValue = i + 1 < argc;
    if (SameWord(a, "-program") && hasValue) {
      s->program = int(Number(a, argv[++i], 65535));
    } else if (SameWord(a, "-sd")) {
      s->definition = 1;
    } else if (SameWord(a, "-hd")) {
      s->definition = 2;
    } else if (SameWord(a, "-start") && hasValue) {
      s->start = uint32_t(Number(a, argv[++i], 0xFFFFFFFFll));
      s->haveStart = true;
    } else if (SameWord(a, "-title") && hasValue) {
      s->title = argv[++i];
    } else if (SameWord(a, "-bookmark") && hasValue) {
      uint32_t value = uint32_t(Number(a, argv[++i], 0xFFFFFFFFll));
      if (s->bookmarkCount == kMaxBookMarks) Fail("More than %d bookmarks", int(kMaxBookMarks));
      s->bookmarks[s->bookmarkCount++] = value;
    } else if (a[0] == '-' && a[1] != 0) {
      Fail("Unknown option %s", a);
    } else if (positional == 0) {
      s->input = a;
      ++positional;
    } else if (positional == 1) {
      s->outBase = a;
      ++positional;
    } else {
      Fail("Unexpected argument %s", a);
    }
  }
  if (positional != 2) Usage();
}

// Endings the output may be typed with, as trimwell takes them: those of the
// recording's own files, in any case.
const char* const kEndings[] = {".ts", ".nts", ".hmt"};

// The recording's base name: the output name without one ending of kEndings,
// when a name is left before it. Ends the run when it is too long.
void TakeBaseName(Settings* s) {
  size_t length = strlen(s->outBase);
  for (const char* ending : kEndings) {
    size_t size = strlen(ending);
    if (length > size && strcasecmp(s->outBase + length - size, ending) == 0) {
      length -= size;
      break;
    }
  }
  if (length > kMaxBaseName) Fail("Output name too long: %s", s->outBase);
  snprintf(s->base, sizeof s->base, "%.*s", int(length), s->outBase);
}

// The time and date table, kept with the service and event tables.
enum { kTDTPID = 0x14 };

// Everything the import learns while it reads.
struct Import {
  const Settings* settings = nullptr;
  ProgramInfo program;
  bool patSeen = false;
  tools::SectionReader pat, pmt, sdt;
  // The programme's first association and map table sections, for the
  // copies the shaper puts in.
  size_t patLength = 0, pmtLength = 0;
  unsigned char patSection[tools::SectionReader::kMaxSectionSize];
  unsigned char pmtSection[tools::SectionReader::kMaxSectionSize];

  // The packets the recording keeps: the chosen programme's PAT, PMT and the
  // PIDs its PMT lists, and the service, event and time tables.
  bool keep[kPIDCount];
  long packetsLeftOut = 0;
  // The PAT packet put in place of each PAT of a stream that names other
  // programmes as well (the shaper gives each its continuity count).
  unsigned char patPacket[kTSPacketSize];
  off_t written = 0;  // stream bytes written

  // Index entries.
  bool hd = false;
  uint32_t entrySize = kFrameDataSizeSD;
  int blockEntries = 0;
  int frames = 0, countI = 0, countP = 0, countB = 0, leadingSkipped = 0;
  int framesSinceI = 0;
  off_t lastSequenceHeader = 0;
  // The last entry made waits here until the next frame's position (or the
  // stream's end) gives its size.
  bool pending = false;
  Frame pendingEntry;
  bool haveTime = false;
  uint64_t lastRawTime = 0;
  int64_t extendedTime = 0, firstTime = 0;
  uint32_t playTime = 0, pesTimeStamp = 0, playTimeBefore = 0;
  int timeStepsBack = 0;
};

void WriteIndexBlock(Import* im) {
  size_t bytes = size_t(im->blockEntries) * im->entrySize;
  if (bytes && fwrite(g_indexBlock, 1, bytes, g_out[kOutNTS]) != bytes) {
    Fail("Write failure on %s", g_outName[kOutNTS]);
  }
  im->blockEntries = 0;
}

// The decoding time of a frame (its presentation time when the PES carries no
// decoding time) on a 64-bit scale that carries on across the 2^33 wrap.
void TakeTime(Import* im, const FoundFrame& f) {
  if (!f.hasPts) return;
  uint64_t raw = f.hasDts ? f.dts : f.pts;
  if (!im->haveTime) {
    im->haveTime = true;
    im->extendedTime = im->firstTime = int64_t(raw);
  } else {
    int64_t step = int64_t((raw - im->lastRawTime) & (kTimeStampWrap - 1));
    if (step >= int64_t(kTimeStampWrap / 2)) step -= int64_t(kTimeStampWrap);
    im->extendedTime += step;
  }
  im->lastRawTime = raw;
  int64_t ms = (im->extendedTime - im->firstTime) / 90;
  if (ms < int64_t(im->playTime)) {
    ++im->timeStepsBack;  // keep the play time from running backwards
  } else {
    im->playTime = uint32_t(ms);
  }
  im->pesTimeStamp = uint32_t(f.pts);
}

// Puts the waiting entry into the index block, its size ending 4 bytes
// short of next, inside its frame's last chunk, so that a copy rounding the
// frame's end down to its chunk and adding one chunk stops exactly at next.
void CommitEntry(Import* im, off_t next) {
  if (!im->pending) return;
  off_t span = next - off_t(GetFramePosition(&im->pendingEntry)) - kChunkPrefixSize;
  SetFrameField(&im->pendingEntry, kFrameSize, span > 0 ? uint32_t(span) : 0);
  memcpy(g_indexBlock + size_t(im->blockEntries) * im->entrySize, im->pendingEntry.bytes, im->entrySize);
  if (++im->blockEntries == kFrameBufferFrames) WriteIndexBlock(im);
  im->pending = false;
}

// The waiting entry was of a last frame left out of the index after all:
// forgotten, with its count and play time.
void ForgetPendingEntry(Import* im) {
  uint32_t type = GetFrameType(&im->pendingEntry);
  if (type == kFrameTypeI) --im->countI;
  if (type == kFrameTypeP) --im->countP;
  if (type == kFrameTypeB) --im->countB;
  --im->frames;
  im->playTime = im->playTimeBefore;
  im->pending = false;
}

// A frame of the stream written, at position.
void OnFrame(void* context, const FoundFrame& f, off_t position, bool headersAdded) {
  Import* im = static_cast<Import*>(context);
  if (im->frames == 0 && f.type != kFrameTypeI) {
    ++im->leadingSkipped;  // nothing before the first I-frame can be shown
    return;
  }
  CommitEntry(im, position);
  im->playTimeBefore = im->playTime;
  TakeTime(im, f);
  if (f.type == kFrameTypeI) im->framesSinceI = 0;
  if (f.hasSequenceHeader || headersAdded || im->frames == 0) im->lastSequenceHeader = position;
  off_t sequenceOffset = position - im->lastSequenceHeader;
  if (sequenceOffset > 0xFFFFFF) sequenceOffset = 0xFFFFFF;

  Frame& entry = im->pendingEntry;
  memset(&entry, 0, sizeof entry);
  SetFrameField(&entry, kFrameInfo, f.type | uint32_t(sequenceOffset));
  entry.bytes[kPicSeqCount] = uint8_t(im->framesSinceI);
  SetFramePosition(&entry, position);
  SetFrameField(&entry, kPESTimeStamp, im->pesTimeStamp);
  SetFrameField(&entry, kPlayTime, im->playTime);
  SetFrameField(&entry, kE7, 0);
  im->pending = true;

  ++im->frames;
  ++im->framesSinceI;
  if (f.type == kFrameTypeI) ++im->countI;
  if (f.type == kFrameTypeP) ++im->countP;
  if (f.type == kFrameTypeB) ++im->countB;
}

void StartFrames(Import* im) {
  const ProgramInfo& p = im->program;
  if (p.videoPID < 0) Fail("Programme %d has no video stream", p.programNumber);
  if (p.codec == VideoCodec::kUnknown) {
    Fail("Programme %d: video of stream type 0x%02X is neither MPEG-2 nor H.264", p.programNumber,
         p.videoStreamType);
  }
  int definition = im->settings->definition;
  im->hd = definition ? definition == 2 : p.codec == VideoCodec::kH264;
  im->entrySize = im->hd ? kFrameDataSizeHD : kFrameDataSizeSD;
}

void OnPAT(void* context, const unsigned char* s, size_t length) {
  Import* im = static_cast<Import*>(context);
  if (s[0] == 0x00) im->patSeen = true;
  if (!tools::ParsePAT(s, length, &im->program)) return;
  memcpy(im->patSection, s, length);
  im->patLength = length;
}

void KeepPID(void* context, unsigned pid) { static_cast<Import*>(context)->keep[pid] = true; }

void OnPMT(void* context, const unsigned char* s, size_t length) {
  Import* im = static_cast<Import*>(context);
  if (im->program.havePMT) return;  // the PIDs stay those of the first PMT
  if (!tools::ParsePMT(s, length, &im->program)) return;
  memcpy(im->pmtSection, s, length);
  im->pmtLength = length;
  StartFrames(im);
  tools::ForEachPMTPID(s, length, KeepPID, im);
}

void OnSDT(void* context, const unsigned char* s, size_t length) {
  Import* im = static_cast<Import*>(context);
  if (im->program.onid < 0) tools::ParseSDT(s, length, &im->program);
}

// One packet of the input while the programme tables are looked for.
void TakeTablePacket(Import* im, const unsigned char* pkt) {
  unsigned pid = tools::PacketPID(pkt);
  const ProgramInfo& p = im->program;
  if (pid == tools::kPATPID) {
    if (p.pmtPID < 0) im->pat.Feed(pkt, OnPAT, im);
  } else if (int(pid) == p.pmtPID) {
    if (!p.havePMT) im->pmt.Feed(pkt, OnPMT, im);
  }
}

// The tables found: the PIDs kept, and the PAT that replaces the stream's own
// when that names other programmes too (one section naming this programme,
// stuffed to the packet's end).
void KeepProgramme(Import* im) {
  const ProgramInfo& p = im->program;
  im->keep[tools::kPATPID] = true;
  im->keep[p.pmtPID] = true;
  im->keep[tools::kSDTPID] = true;
  im->keep[kEPGPID] = true;
  im->keep[kTDTPID] = true;
  unsigned char* pkt = im->patPacket;
  memset(pkt, 0xFF, kTSPacketSize);
  pkt[0] = kSyncByte;
  pkt[1] = 0x40;  // payload unit start, PID 0
  pkt[2] = 0x00;
  pkt[3] = 0x10;  // payload only; the shaper sets the continuity count
  pkt[4] = 0;  // pointer field
  size_t length = tools::WritePATSection(p, pkt + 5);
  if (p.patNamesOthers) {
    memcpy(im->patSection, pkt + 5, length);
    im->patLength = length;
  }
}

// What the recording keeps of a packet of the stream.
enum Kept { kLeftOut, kAsItIs, kProgrammePAT };

// Whether the recording keeps the packet at pkt: unchanged, or with the
// programme's own PAT in place of the stream's.
Kept KeepOf(Import* im, const unsigned char* pkt) {
  unsigned pid = tools::PacketPID(pkt);
  if (!im->keep[pid]) return kLeftOut;
  if (pid != tools::kPATPID || !im->program.patNamesOthers) return kAsItIs;
  // Only the packets that start a PAT section carry the new one.
  if (!tools::PacketStartsUnit(pkt)) return kLeftOut;
  return kProgrammePAT;
}

// Writes the stream bytes gathered so far.
void WriteBlock() {
  if (g_writeFilled && fwrite(g_writeBlock, 1, g_writeFilled, g_out[kOutTS]) != g_writeFilled) {
    Fail("Write failure on %s", g_outName[kOutTS]);
  }
  g_writeFilled = 0;
}

// One chunk of the recording, as the shaper writes it.
void WriteChunk(void* context, const unsigned char* chunk) {
  Import* im = static_cast<Import*>(context);
  if (g_writeFilled == sizeof g_writeBlock) WriteBlock();
  memcpy(g_writeBlock + g_writeFilled, chunk, kTSChunkSize);
  g_writeFilled += kTSChunkSize;
  im->written += kTSChunkSize;
}

// One kept chunk of the input, on its way to the shaper.
inline void TakeChunk(Import* im, const unsigned char* chunk) {
  const unsigned char* pkt = chunk + kChunkPrefixSize;
  if (tools::PacketPID(pkt) == tools::kSDTPID && im->program.onid < 0) im->sdt.Feed(pkt, OnSDT, im);
  shape::Take(chunk);
}

void WriteHeaderFile(const Import& im, const Settings& s, uint32_t start) {
  memset(g_hmt, 0, sizeof g_hmt);
  uint32_t length = im.playTime / 1000;
  PutLE32(g_hmt + kHeaderStartTime, start);
  PutLE32(g_hmt + kHeaderEndTime, start + length);
  PutLE32(g_hmt + kHeaderDuration, length);
  g_hmt[kFlags1] = kFlags1NotTSR;
  g_hmt[kFlags3] = kFlags3NotTSR;
  PutLE16(g_hmt + kHeaderBookMarkCount, uint16_t(s.bookmarkCount));
  for (int i = 0; i < s.bookmarkCount; ++i) PutLE32(g_hmt + kHeaderBookMark + 4 * i, s.bookmarks[i]);

  // The title: the option's text, or the input's file name without its
  // directory and extension; at most kTitleLen - 1 bytes and a terminator.
  const char* title = s.title;
  size_t titleLength;
  if (title) {
    titleLength = strlen(title);
  } else {
    const char* slash = strrchr(s.input, '/');
    title = slash ? slash + 1 : s.input;
    const char* dot = strrchr(title, '.');
    titleLength = dot && dot != title ? size_t(dot - title) : strlen(title);
  }
  if (titleLength > kTitleLen - 1) titleLength = kTitleLen - 1;
  memcpy(g_hmt + kTitle, title, titleLength);

  const ProgramInfo& p = im.program;
  auto put16 = [](size_t offset, int value) {
    if (value >= 0) PutLE16(g_hmt + offset, uint16_t(value));
  };
  put16(k_SID, p.programNumber);
  put16(k_TSID, p.tsid);
  put16(k_ONID, p.onid);
  put16(kPMTPID, p.pmtPID);
  put16(kVideoPID, p.videoPID);
  put16(kAudioPID, p.audioPID);
  g_hmt[kHDFlag] = im.hd ? kHDMark : 0;

  if (fwrite(g_hmt, 1, sizeof g_hmt, g_out[kOutHMT]) != sizeof g_hmt) {
    Fail("Write failure on %s", g_outName[kOutHMT]);
  }
}

// The note on what the recording was given that the input lacked, naming
// only what was done: for example "Added for the recorder: PAT and PMT before
// 8 frames, the sequence header to 8 I-frames".
void PrintAdded(const shape::Counts& added, VideoCodec codec) {
  if (!added.tables && !added.headers && !added.splits) return;
  const char* separator = "";
  printf("Added for the recorder:");
  if (added.tables) {
    printf(" PAT and PMT before %ld frames", added.tables);
    separator = ",";
  }
  if (added.headers) {
    printf("%s the %s to %ld I-frames", separator,
           codec == VideoCodec::kH264 ? "parameter sets" : "sequence header", added.headers);
    separator = ",";
  }
  if (added.splits) printf("%s a PES packet of its own to %ld pictures", separator, added.splits);
  printf("\n");
}

// Reads the input from its start in blocks and hands each block's whole
// packets to take(block, packets), which may change them in place and returns
// false to stop early. Every
// packet must carry its sync byte, or the run ends naming the byte. Returns
// the bytes of a packet cut off at the end of the input (0 when it ends on a
// packet boundary or take stopped the reading).
template <class Take>
size_t ReadPackets(FILE* in, const char* name, int packetSize, Take take) {
  if (fseeko(in, 0, SEEK_SET) != 0) Fail("Read failure on %s", name);
  const size_t syncOffset = packetSize == kTSChunkSize ? kChunkPrefixSize : 0;
  long long inputOffset = 0;  // input bytes before g_readBuffer
  size_t filled = fread(g_readBuffer, 1, kReadBlockSize, in);
  size_t leftover = 0;
  while (filled > 0) {
    size_t packets = filled / size_t(packetSize);
    size_t whole = packets * size_t(packetSize);
    for (size_t k = 0; k < packets; ++k) {
      if (g_readBuffer[k * packetSize + syncOffset] != kSyncByte) {
        Fail("Lost packet sync at byte %lld of %s", inputOffset + (long long)(k * packetSize + syncOffset),
             name);
      }
    }
    if (!take(g_readBuffer, packets)) return 0;
    inputOffset += (long long)whole;
    leftover = filled - whole;
    memmove(g_readBuffer, g_readBuffer + whole, leftover);
    size_t got = fread(g_readBuffer + leftover, 1, kReadBlockSize - leftover, in);
    if (got == 0) break;
    filled = leftover + got;
  }
  if (ferror(in)) Fail("Read failure on %s", name);
  return leftover;
}

Import g_import;

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (PrintedToolInfo(argc, argv, "trimwell-import", kUsage, kHelp)) return 0;
  if (argc < 3) Usage();
  Settings s;
  ReadOptions(argc, argv, &s);
  Import& im = g_import;
  im.settings = &s;
  im.program.programNumber = s.program;

  TakeBaseName(&s);
  for (int i = 0; i < kOutFiles; ++i) {
    snprintf(g_outName[i], kMaxPath, "%s%s", s.base, kOutExtension[i]);
  }
  FILE* in = fopen(s.input, "rb");
  if (!in) Fail("Can't open %s", s.input);
  struct stat inStat, outStat;
  if (fstat(fileno(in), &inStat) != 0) Fail("Can't read %s", s.input);
  for (int i = 0; i < kOutFiles; ++i) {
    if (stat(g_outName[i], &outStat) == 0 && outStat.st_dev == inStat.st_dev &&
        outStat.st_ino == inStat.st_ino) {
      Fail("%s is the input itself", g_outName[i]);
    }
  }
  uint32_t start = s.haveStart ? s.start : uint32_t(inStat.st_mtime);

  size_t filled = fread(g_readBuffer, 1, kReadBlockSize, in);
  const int packetSize = tools::DetectPacketSize(g_readBuffer, filled);
  if (!packetSize) Fail("Not a transport stream: %s", s.input);
  const size_t syncOffset = packetSize == kTSChunkSize ? kChunkPrefixSize : 0;

  // First the programme tables, wherever they first come, so that the index
  // can start with the stream's first I-frame; given up on after
  // kTableSearchBytes.
  long long searched = 0;
  ReadPackets(in, s.input, packetSize, [&](const unsigned char* block, size_t packets) {
    for (size_t k = 0; k < packets && !im.program.havePMT; ++k) {
      TakeTablePacket(&im, block + k * packetSize + syncOffset);
    }
    searched += (long long)(packets * packetSize);
    return !im.program.havePMT && searched < kTableSearchBytes;
  });
  if (!im.patSeen) Fail("No programme association table (PAT) in %s", s.input);
  if (im.program.pmtPID < 0) Fail("Programme %d is not in the PAT of %s", s.program, s.input);
  if (!im.program.havePMT) {
    Fail("No programme map table (PMT) for programme %d in %s", im.program.programNumber, s.input);
  }
  KeepProgramme(&im);

  for (int i = 0; i < kOutFiles; ++i) {
    g_out[i] = fopen(g_outName[i], "wb");
    if (!g_out[i]) Fail("Can't create %s", g_outName[i]);
  }
  setvbuf(g_out[kOutTS], nullptr, _IONBF, 0);  // written in whole blocks

  // Then the recording: the programme's packets as chunks, shaped and
  // indexed as they go.
  shape::Programme shaping;
  shaping.videoPID = unsigned(im.program.videoPID);
  shaping.pmtPID = unsigned(im.program.pmtPID);
  shaping.codec = im.program.codec;
  shaping.pat = im.patSection;
  shaping.patLength = im.patLength;
  shaping.pmt = im.pmtSection;
  shaping.pmtLength = im.pmtLength;
  shaping.patReplaced = im.program.patNamesOthers;
  shape::Start(shaping, WriteChunk, OnFrame, &im);
  size_t leftover = ReadPackets(in, s.input, packetSize, [&](unsigned char* block, size_t packets) {
    unsigned char chunk[kTSChunkSize];
    memset(chunk, 0, kChunkPrefixSize);  // the prefix a 188-byte packet gets
    for (size_t k = 0; k < packets; ++k) {
      unsigned char* pkt = block + k * packetSize + syncOffset;
      Kept what = KeepOf(&im, pkt);
      if (what == kLeftOut) {
        ++im.packetsLeftOut;
        continue;
      }
      if (what == kProgrammePAT) memcpy(pkt, im.patPacket, kTSPacketSize);
      if (packetSize == kTSChunkSize) {
        TakeChunk(&im, pkt - kChunkPrefixSize);
      } else {
        memcpy(chunk + kChunkPrefixSize, pkt, kTSPacketSize);
        TakeChunk(&im, chunk);
      }
    }
    return true;
  });
  fclose(in);
  const bool truncated = leftover > 0;

  // The last entry runs to the end of the stream, so that a copy of the
  // recording keeps the sound that plays with the last picture; but not over
  // a last picture that is cut off and stays in the stream.
  shape::LastFrame last = shape::Finish(!truncated);
  WriteBlock();
  if (last == shape::LastFrame::kLeftInStream && im.pending) ForgetPendingEntry(&im);
  CommitEntry(&im, im.written);
  const shape::Counts added = shape::Done();
  if (im.frames == 0) {
    if (added.scrambled > 0) Fail("The video of %s is scrambled", s.input);
    Fail("No I-frame in the video of %s", s.input);
  }
  WriteIndexBlock(&im);
  WriteHeaderFile(im, s, start);
  bool closed = true;
  for (int i = 0; i < kOutFiles; ++i) {
    if (fclose(g_out[i]) != 0) closed = false;
    g_out[i] = nullptr;
  }
  if (!closed) {
    for (int i = 0; i < kOutFiles; ++i) remove(g_outName[i]);
    Fail("Write failure on %s", s.base);
  }

  const bool lastLeftOut = last != shape::LastFrame::kWhole;
  if (truncated) {
    printf("%s ends inside a packet: the last %zu bytes and the frame they belong to are left out\n",
           s.input, leftover);
  } else if (lastLeftOut) {
    printf("Left out the last frame: its end is not in %s\n", s.input);
  }
  if (im.leadingSkipped) printf("Left out %d frames before the first I-frame\n", im.leadingSkipped);
  if (im.timeStepsBack) printf("Time stamps stepped back %d times; play times held\n", im.timeStepsBack);
  PrintAdded(added, im.program.codec);
  printf("Imported %s: %d frames (I %d, P %d, B %d), %s video PID %d, %s, %u s; %ld packets outside "
         "programme %d left out\n",
         s.base, im.frames, im.countI, im.countP, im.countB,
         im.program.codec == VideoCodec::kH264 ? "H.264" : "MPEG-2", im.program.videoPID,
         im.hd ? "HD" : "SD", im.playTime / 1000, im.packetsLeftOut, im.program.programNumber);
  return 0;
}
