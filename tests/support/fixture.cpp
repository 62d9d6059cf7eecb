/*
 * Builds synthetic recordings and the index, header and stream files that hold them, reads such
 * files back, and describes where two of them differ. A plan with a seed becomes a frame layout
 * first; index entries, stream chunks and header are then derived from that layout, so the three
 * agree with each other. Encoders produce byte images in memory, and separate functions put them
 * on disk. Failed writes and bad ranges throw, while reading a missing file gives an empty result.
 * Comparisons return an empty string for equality and a message otherwise.
 */
#include "fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fixture {

namespace {

// Entry field offsets of the index file.
enum : size_t {
  kOffFrameInfo = 0, kOffSdFlag = 4, kOffPicSeqCount = 5, kOffSeqFirst = 6,
  kOffPositionH = 8, kOffPositionL = 12, kOffPES = 16, kOffSize = 20,
  kOffPlayTime = 24, kOffE7 = 28, kOffHeaderEndSize = 32, kOffExtDistance = 36,
  kOffE10 = 40,  // e10..e15 follow at 4-byte steps
};

void Fail(const std::string& what) { throw std::runtime_error(what); }

uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before its shift, as a promoted int would overflow for a top byte of 0x80
  // or more.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The HD fields e10..e15 in order, for encoding, decoding and comparing alike.
std::vector<uint32_t Entry::*> ExtraFields() {
  // Pointers to members let one loop serve all six fields. The order is the file order, and the
  // names in Fields must stay in step with it.
  return {&Entry::e10, &Entry::e11, &Entry::e12, &Entry::e13, &Entry::e14, &Entry::e15};
}

std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string HexAround(const Bytes& bytes, size_t at) {
  std::string text;
  // Shows up to eight bytes from at onwards, none before it. An offset at or past the end gives
  // "(end)".
  for (size_t i = at; i < bytes.size() && i < at + 8; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
    text += buf;
  }
  return text.empty() ? "(end)" : text;
}

}  // namespace

// ---- index entries ----

bool Entry::operator==(const Entry& o) const {
  for (auto field : ExtraFields())
    if (this->*field != o.*field) return false;
  // Compares the same fields that Fields lists. A field added to only one of them would give a
  // difference without a name, or a named one that is never reported.
  return type == o.type && seqHeaderOffset == o.seqHeaderOffset && sdFlag == o.sdFlag &&
         picSeqCount == o.picSeqCount && seqheaderOffsetFirstFrame == o.seqheaderOffsetFirstFrame &&
         position == o.position && PESTimeStamp == o.PESTimeStamp && size == o.size &&
         playTime == o.playTime && e7 == o.e7 && headerEndSize == o.headerEndSize &&
         extDistance == o.extDistance;
}

// Name and value of every field, in file order.
static std::vector<std::pair<const char*, uint64_t>> Fields(const Entry& e) {
  std::vector<std::pair<const char*, uint64_t>> f = {
      {"type", e.type}, {"seqHeaderOffset", e.seqHeaderOffset}, {"sdFlag", e.sdFlag},
      {"picSeqCount", e.picSeqCount}, {"seqheaderOffsetFirstFrame", e.seqheaderOffsetFirstFrame},
      {"position", e.position}, {"PESTimeStamp", e.PESTimeStamp}, {"size", e.size},
      {"playTime", e.playTime}, {"e7", e.e7}, {"headerEndSize", e.headerEndSize},
      {"extDistance", e.extDistance}};
  const char* names[] = {"e10", "e11", "e12", "e13", "e14", "e15"};
  auto extra = ExtraFields();
  for (size_t i = 0; i < extra.size(); ++i) f.push_back({names[i], e.*extra[i]});
  return f;
}

std::ostream& operator<<(std::ostream& os, const Entry& entry) {
  os << "{";
  const char* sep = "";
  for (const auto& [name, value] : Fields(entry)) {
    os << sep << name << " " << value;
    sep = ", ";
  }
  return os << "}";
}

Bytes EncodeEntry(const Entry& e, bool hd) {
  // Bytes that no field covers stay zero.
  Bytes b(hd ? kEntrySizeHD : kEntrySizeSD, 0);
  Put32(&b[kOffFrameInfo], e.frameInfo());
  b[kOffSdFlag] = e.sdFlag;
  b[kOffPicSeqCount] = e.picSeqCount;
  b[kOffSeqFirst] = uint8_t(e.seqheaderOffsetFirstFrame);
  b[kOffSeqFirst + 1] = uint8_t(e.seqheaderOffsetFirstFrame >> 8);
  // The high half comes first, though each half is little-endian: position 0x100000002 is stored
  // as 01 00 00 00 02 00 00 00.
  Put32(&b[kOffPositionH], uint32_t(e.position >> 32));
  Put32(&b[kOffPositionL], uint32_t(e.position));
  Put32(&b[kOffPES], e.PESTimeStamp);
  Put32(&b[kOffSize], e.size);
  Put32(&b[kOffPlayTime], e.playTime);
  Put32(&b[kOffE7], e.e7);
  // These fields take bytes 32 to 63, which only the HD entry is written with; an SD image drops
  // their values.
  if (hd) {
    Put32(&b[kOffHeaderEndSize], e.headerEndSize);
    Put32(&b[kOffExtDistance], e.extDistance);
    auto extra = ExtraFields();
    for (size_t i = 0; i < extra.size(); ++i) Put32(&b[kOffE10 + 4 * i], e.*extra[i]);
  }
  return b;
}

Entry DecodeEntry(const uint8_t* p, bool hd) {
  // Fields the format doesn't hold keep the values of a fresh Entry, so an SD entry that had HD
  // values set doesn't compare equal after a round trip.
  Entry e;
  e.setFrameInfo(Get32(p + kOffFrameInfo));
  e.sdFlag = p[kOffSdFlag];
  e.picSeqCount = p[kOffPicSeqCount];
  e.seqheaderOffsetFirstFrame = uint16_t(p[kOffSeqFirst] | p[kOffSeqFirst + 1] << 8);
  e.position = uint64_t(Get32(p + kOffPositionH)) << 32 | Get32(p + kOffPositionL);
  e.PESTimeStamp = Get32(p + kOffPES);
  e.size = Get32(p + kOffSize);
  e.playTime = Get32(p + kOffPlayTime);
  e.e7 = Get32(p + kOffE7);
  if (hd) {
    e.headerEndSize = Get32(p + kOffHeaderEndSize);
    e.extDistance = Get32(p + kOffExtDistance);
    auto extra = ExtraFields();
    for (size_t i = 0; i < extra.size(); ++i) e.*extra[i] = Get32(p + kOffE10 + 4 * i);
  }
  return e;
}

Bytes EncodeIndex(const std::vector<Entry>& entries, bool hd, bool timeslipHeader) {
  Bytes file;
  if (timeslipHeader) {
    const std::string text = "timeslip";
    // The word is repeated, and cut where needed, to fill the header size exactly.
    for (size_t i = 0; i < kTimeslipHeaderSize; ++i) file.push_back(uint8_t(text[i % text.size()]));
  }
  for (const Entry& e : entries) {
    Bytes b = EncodeEntry(e, hd);
    file.insert(file.end(), b.begin(), b.end());
  }
  return file;
}

void WriteIndex(const std::string& path, const std::vector<Entry>& entries, bool hd,
                bool timeslipHeader) {
  WriteFile(path, EncodeIndex(entries, hd, timeslipHeader));
}

std::vector<Entry> DecodeIndex(const Bytes& file, bool hd, bool timeslipHeader) {
  std::vector<Entry> entries;
  const size_t step = hd ? kEntrySizeHD : kEntrySizeSD;
  // Stops at the last whole entry: a partial one at the end is dropped without an error, and a
  // file shorter than its timeslip header gives no entries.
  for (size_t at = timeslipHeader ? kTimeslipHeaderSize : 0; at + step <= file.size(); at += step)
    entries.push_back(DecodeEntry(&file[at], hd));
  return entries;
}

std::vector<Entry> ReadIndex(const std::string& path, bool hd, bool timeslipHeader) {
  return DecodeIndex(ReadFile(path), hd, timeslipHeader);
}

// ---- header ----

uint8_t HeaderFiller(size_t offset) { return uint8_t(offset % 251 + 1); }

Bytes EncodeHeader(const Header& h) {
  // The fields are laid out on an image large enough for all of them, then the
  // image is cut to the size of the file.
  const size_t fieldsEnd = std::max({hmt::kShrunk + 1, hmt::kAltTitle + h.altTitle.size() + 1,
                                     hmt::kBookmarks + 4 * h.bookmarks.size()});
  Bytes image(std::max(h.size, fieldsEnd));
  // Filler goes in first, so bytes that no field sets have a predictable value that depends on
  // their offset and is never zero (1 to 251).
  for (size_t i = 0; i < image.size(); ++i) image[i] = HeaderFiller(i);
  PutLe32(image, hmt::kStartTime, h.startTime);
  PutLe32(image, hmt::kEndTime, h.endTime);
  PutLe32(image, hmt::kDuration, h.duration);
  image[hmt::kFlags1] = h.flags1;
  image[hmt::kFlags2] = h.flags2;
  image[hmt::kFlags3] = h.flags3;
  PutLe32(image, hmt::kResume, h.resume);
  // An explicit bookmarkCount wins over the real number of bookmarks, which lets a test write a
  // header whose count disagrees with its list.
  PutLe16(image, hmt::kBookmarkCount, h.bookmarkCount.value_or(uint16_t(h.bookmarks.size())));
  // The title field has a fixed length: a longer title is cut, without a closing zero, and a
  // shorter one is padded with zeros.
  for (size_t i = 0; i < hmt::kTitleLen; ++i)
    image[hmt::kTitle + i] = i < h.title.size() ? uint8_t(h.title[i]) : 0;
  for (size_t i = 0; i < h.bookmarks.size(); ++i)
    PutLe32(image, hmt::kBookmarks + 4 * i, h.bookmarks[i]);
  PutLe16(image, hmt::kSID, h.sid);
  PutLe16(image, hmt::kTSID, h.tsid);
  PutLe16(image, hmt::kONID, h.onid);
  PutLe16(image, hmt::kPMTPID, h.pmtPid);
  PutLe16(image, hmt::kVideoPID, h.videoPid);
  image[hmt::kHDFlag] = h.hdMark;
  PutLe16(image, hmt::kAudioPID, h.audioPid);
  // Runs one step past the text to write its closing zero. Unlike the title, the rest of the area
  // keeps its filler.
  for (size_t i = 0; i <= h.altTitle.size(); ++i)
    image[hmt::kAltTitle + i] = i < h.altTitle.size() ? uint8_t(h.altTitle[i]) : 0;
  image[hmt::kShrunk] = h.shrunk;
  // Patches come after all the fields, so they can override any of them, and a later patch
  // overrides an earlier one.
  for (const auto& [offset, bytes] : h.patches) {
    if (offset + bytes.size() > image.size()) image.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), image.begin() + offset);
  }
  // The final cut decides the file's length: fields and patches beyond h.size are lost.
  image.resize(h.size);
  return image;
}

void WriteHeader(const std::string& path, const Header& header) {
  WriteFile(path, EncodeHeader(header));
}

// ---- chunks ----

Bytes MakeChunk(uint16_t pid, uint32_t serial, bool payloadUnitStart) {
  Bytes c(kChunkSize);
  // The serial is stored twice, before the packet and at the start of its payload. ChunkSerial
  // reads the second copy.
  Put32(&c[0], serial);
  c[4] = 0x47;
  // The packet id is split into its upper five bits here and its lower eight in the next byte:
  // 0x1234 gives 0x12 and 0x34, or 0x52 and 0x34 with the payload start bit.
  c[5] = uint8_t((payloadUnitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  c[6] = uint8_t(pid);
  c[7] = uint8_t(0x10 | (serial & 0x0F));  // payload only, continuity counter
  Put32(&c[8], serial);
  // The payload depends on both serial and offset, so a chunk copied to the wrong place or shifted
  // by some bytes shows up in a comparison.
  for (size_t k = 12; k < kChunkSize; ++k) c[k] = uint8_t(serial * 131 + k);
  return c;
}

uint16_t ChunkPid(const uint8_t* chunk) { return uint16_t((chunk[5] & 0x1F) << 8 | chunk[6]); }
bool ChunkPayloadStart(const uint8_t* chunk) { return chunk[5] & 0x40; }
uint32_t ChunkSerial(const uint8_t* chunk) { return Get32(chunk + 8); }

void SetChunkPid(Bytes& stream, size_t chunk, uint16_t pid, bool payloadUnitStart) {
  if ((chunk + 1) * kChunkSize > stream.size()) Fail("SetChunkPid: no such chunk");
  uint8_t* c = &stream[chunk * kChunkSize];
  // The mask 0xA0 keeps the two flag bits that are neither the payload start nor part of the
  // packet id.
  c[5] = uint8_t((c[5] & 0xA0) | (payloadUnitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  c[6] = uint8_t(pid);
}

void SetChunkPts(Bytes& stream, size_t chunk, uint64_t pts) {
  if ((chunk + 1) * kChunkSize > stream.size()) Fail("SetChunkPts: no such chunk");
  uint8_t* c = &stream[chunk * kChunkSize];
  c[5] |= 0x40;
  // Marks the packet as payload only, keeping its continuity counter, so that the PES header can
  // begin right at byte 8.
  c[7] = uint8_t(0x10 | (c[7] & 0x0F));
  // A PES header of 14 bytes with the 33-bit time stamp spread over its last five, each group
  // closed by a marker bit. A pts of 90000 gives 21 00 05 BF 21. It overwrites the payload's copy
  // of the serial, so ChunkSerial no longer returns the serial for this chunk.
  const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5,
                         uint8_t(0x21 | ((pts >> 29) & 0x0E)), uint8_t(pts >> 22),
                         uint8_t(0x01 | ((pts >> 14) & 0xFE)), uint8_t(pts >> 7),
                         uint8_t(0x01 | ((pts << 1) & 0xFE))};
  std::copy(std::begin(pes), std::end(pes), c + 8);
}

Bytes CueRecord(uint64_t stamp, uint32_t type) {
  Bytes record(12);
  // Both numbers are big-endian here, unlike those of the index and header: type 1 becomes 00 00
  // 00 01.
  for (int k = 0; k < 8; ++k) record[size_t(k)] = uint8_t(stamp >> (56 - 8 * k));
  for (int k = 0; k < 4; ++k) record[size_t(8 + k)] = uint8_t(type >> (24 - 8 * k));
  return record;
}

Bytes Concat(const std::vector<Bytes>& chunks) {
  Bytes all;
  for (const Bytes& c : chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

void WriteStream(const std::string& path, const std::vector<Bytes>& chunks) {
  WriteFile(path, Concat(chunks));
}

// ---- files ----

void WriteFile(const std::string& path, const Bytes& bytes) { WriteFileAt(path, 0, bytes); }

void WriteFileAt(const std::string& path, uint64_t offset, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + path);
  // The file was emptied on opening, and growing it to offset leaves a gap before the data that
  // reads as zeros. With no bytes to write, the file is just that gap.
  bool ok = ::ftruncate(fd, off_t(offset)) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    // A write that makes no progress counts as a failure, so the loop can't spin for ever.
    ok = n > 0;
    done += ok ? size_t(n) : 0;
  }
  // The close stands first in the expression so that it happens after a failed write too; its own
  // failure also counts.
  ok = ::close(fd) == 0 && ok;
  if (!ok) Fail("cannot write " + path);
}

Bytes ReadFile(const std::string& path) {
  // A file that can't be opened gives no bytes, the same as an empty one. Use FileExists to tell
  // them apart.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ReadFileRange(const std::string& path, uint64_t offset, size_t length) {
  Bytes bytes(length);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t done = 0;
  while (fd >= 0 && done < length) {
    ssize_t n = ::pread(fd, bytes.data() + done, length - done, off_t(offset + done));
    if (n <= 0) break;
    done += size_t(n);
  }
  if (fd >= 0) ::close(fd);
  // Cuts the result to what was really read: shorter than length at the end of the file, and empty
  // when it can't be opened.
  bytes.resize(done);
  return bytes;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  // A missing file counts as 0 bytes.
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

static void NeedBytes(const Bytes& b, size_t at, size_t width) {
  // Makes an access outside the image an exception that names the offset. The four functions below
  // rely on it before they index.
  if (at + width > b.size()) Fail("field at byte " + std::to_string(at) + " lies beyond the image");
}
uint16_t Le16(const Bytes& b, size_t at) {
  NeedBytes(b, at, 2);
  return uint16_t(b[at] | b[at + 1] << 8);
}
uint32_t Le32(const Bytes& b, size_t at) {
  NeedBytes(b, at, 4);
  return Get32(&b[at]);
}
void PutLe16(Bytes& b, size_t at, uint16_t v) {
  NeedBytes(b, at, 2);
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void PutLe32(Bytes& b, size_t at, uint32_t v) {
  NeedBytes(b, at, 4);
  Put32(&b[at], v);
}

// ---- regular recordings ----

std::string GopPattern(int length) {
  std::string gop = "I";
  for (int i = 1; i < length; ++i) gop += i % 3 == 0 ? 'P' : 'B';
  return gop;
}

Recording MakeRegular(const RegularPlan& plan) {
  // A frame must be at least a chunk long, so that no two frames start in the same chunk. The base
  // must be whole chunks, so that chunk borders in the file and in the stream coincide.
  if (plan.frames < 0 || plan.gop.empty() || plan.minFrameSize < kChunkSize ||
      plan.maxFrameSize < plan.minFrameSize || plan.streamBase % kChunkSize != 0)
    Fail("MakeRegular: inconsistent RegularPlan");
  Recording rec;
  rec.hd = plan.hd;
  rec.timeslipHeader = plan.timeslipHeader;
  rec.streamBase = plan.streamBase;

  // Frame layout, relative to the stream's chunk 0. std::mt19937 gives the same
  // numbers everywhere; the reduction to a range is done here, not by a
  // distribution whose results differ between libraries.
  std::mt19937 random(plan.seed);
  std::vector<uint64_t> starts;
  uint64_t at = plan.firstPosition;
  for (int k = 0; k < plan.frames; ++k) {
    // The range includes both ends: sizes 300 to 1500 give 1201 possible remainders, 0 to 1200,
    // added to 300.
    uint32_t size = plan.minFrameSize + random() % (plan.maxFrameSize - plan.minFrameSize + 1);
    // No frame is a whole number of chunks long, so two neighbouring frames never start at the
    // same offset within their chunks. This can exceed maxFrameSize by one byte.
    if (size % kChunkSize == 0) ++size;
    const char kind = plan.gop[size_t(k) % plan.gop.size()];
    Entry e;
    // A letter other than I, P or B gives type 0.
    e.type = kind == 'I' ? kI : kind == 'P' ? kP : kind == 'B' ? kB : 0;
    e.seqHeaderOffset = 0x100 + (uint32_t(k) & 0xFFFF);
    e.sdFlag = 1;
    // These counters wrap: frame 256 has picSeqCount 0 again, and 3 * k starts over past 65535.
    e.picSeqCount = uint8_t(k);
    e.seqheaderOffsetFirstFrame = uint16_t(3 * k);
    // The shift alters only the stored position, while the frame's bytes stay where starts says.
    // The signed type lets the shift be negative.
    e.position = uint64_t(int64_t(plan.streamBase + at) + plan.storedShift);
    // Time stamps advance by 3600 and play times by 40 per frame, so 90 ticks go with each
    // millisecond.
    e.PESTimeStamp = plan.firstPES + 3600 * uint32_t(k);
    e.size = size;
    e.playTime = plan.firstPlayTime + 40 * uint32_t(k);
    e.e7 = plan.e7;
    if (plan.hd) {
      e.headerEndSize = 0x20 + uint32_t(k % 8);
      e.extDistance = uint32_t(k);
      auto extra = ExtraFields();
      // Each value shows its field and its frame: e10 of frame 3 is 0xE00A0003, and e11 is
      // 0xE00B0003.
      for (size_t i = 0; i < extra.size(); ++i)
        e.*extra[i] = 0xE0000000u | uint32_t(10 + i) << 16 | (uint32_t(k) & 0xFFFF);
    }
    rec.entries.push_back(e);
    starts.push_back(at);
    at += size;
  }

  // Chunks: the chunk of each frame's first byte starts a video payload.
  const size_t chunks = size_t((at + kChunkSize - 1) / kChunkSize) + size_t(plan.trailingChunks);
  // Marked from the unshifted starts, so the payload start bits follow the real layout even when
  // the stored positions are shifted.
  std::vector<bool> frameStart(chunks, false);
  for (uint64_t start : starts) frameStart[start / kChunkSize] = true;
  for (size_t n = 0; n < chunks; ++n) {
    // With epgEvery at 10, chunks 9, 19, 29 and so on carry the other packet id, except where a
    // frame starts, since that chunk must stay video.
    bool epg = plan.epgEvery > 0 && n % size_t(plan.epgEvery) == size_t(plan.epgEvery) - 1 &&
               !frameStart[n];
    Bytes c = MakeChunk(epg ? kEpgPid : plan.videoPid,
                        uint32_t(plan.streamTag) << 24 | (uint32_t(n) & 0xFFFFFF), frameStart[n]);
    rec.stream.insert(rec.stream.end(), c.begin(), c.end());
  }

  Header& h = rec.header;
  h.startTime = plan.startTime;
  // Whole seconds, rounded down: 90 frames of 40 ms are 3600 ms and give 3.
  h.duration = uint32_t(uint64_t(plan.frames) * 40 / 1000);
  h.endTime = plan.startTime + h.duration;
  h.bookmarks = plan.bookmarks;
  h.title = plan.title;
  h.altTitle = "Alternative " + plan.title;
  h.videoPid = plan.videoPid;
  h.hdMark = plan.hd ? kHDMark : 0;
  return rec;
}

void Recording::Write(const std::string& base) const {
  // The stream is written behind a gap of streamBase bytes, so the positions in the index are
  // offsets in the file when storedShift is 0.
  WriteFileAt(base + ".ts", streamBase, stream);
  WriteIndex(base + ".nts", entries, hd, timeslipHeader);
  WriteHeader(base + ".hmt", header);
}

Bytes Recording::StreamBytes(uint64_t begin, uint64_t end) const {
  // begin and end are offsets in the file, end not included. With a base of 1920, the range 2112
  // to 2304 returns bytes 192 to 383 of stream.
  if (begin < streamBase || end < begin || end > streamBase + stream.size())
    Fail("Recording::StreamBytes: range outside the stream");
  return Bytes(stream.begin() + long(begin - streamBase), stream.begin() + long(end - streamBase));
}

RecordingFiles ReadRecording(const std::string& base, bool hd) {
  RecordingFiles files;
  files.index = ReadFile(base + ".nts");
  // Decoded from the bytes just read rather than from the file again, so index and entries come
  // from the same read.
  files.entries = DecodeIndex(files.index, hd);
  files.stream = ReadFile(base + ".ts");
  files.header = ReadFile(base + ".hmt");
  return files;
}

// ---- comparisons ----

static std::string BytesDifference(const Bytes& expected, const Bytes& actual, bool chunks) {
  if (expected == actual) return "";
  std::ostringstream msg;
  // The form with four iterators stops at the shorter end, so the sizes may differ.
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  const size_t at = size_t(mismatch.first - expected.begin());
  msg << "expected " << expected.size() << " bytes, got " << actual.size() << "; ";
  // No byte differs within the common length, so one side is a prefix of the other and only the
  // sizes tell them apart.
  if (at == std::min(expected.size(), actual.size())) {
    msg << "the first " << at << " bytes agree";
    return msg.str();
  }
  msg << "first difference at byte " << at;
  if (chunks) {
    // With chunks of 192 bytes, a difference at byte 400 is reported as chunk 2, byte 16.
    const size_t chunk = at / kChunkSize, start = chunk * kChunkSize;
    msg << " (chunk " << chunk << ", byte " << at - start << " of it";
    // A serial is shown only for a side that has the whole chunk, as reading it from a cut one
    // could run past the end.
    if (start + kChunkSize <= expected.size())
      msg << "; expected chunk serial " << Hex(ChunkSerial(&expected[start]));
    if (start + kChunkSize <= actual.size())
      msg << "; actual chunk serial " << Hex(ChunkSerial(&actual[start]));
    msg << ")";
  }
  msg << ": expected " << HexAround(expected, at) << "| got " << HexAround(actual, at);
  return msg.str();
}

std::string FirstDifference(const Bytes& expected, const Bytes& actual) {
  return BytesDifference(expected, actual, false);
}

std::string FirstStreamDifference(const Bytes& expected, const Bytes& actual) {
  return BytesDifference(expected, actual, true);
}

std::string FirstDifference(const std::vector<Entry>& expected, const std::vector<Entry>& actual) {
  std::ostringstream msg;
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (expected[i] == actual[i]) continue;
    msg << "entry " << i << " differs:";
    auto want = Fields(expected[i]), got = Fields(actual[i]);
    // Both lists come from Fields and so have the same order and length, which lets one index pair
    // them.
    for (size_t f = 0; f < want.size(); ++f)
      if (want[f].second != got[f].second)
        msg << " " << want[f].first << " expected " << want[f].second << ", got " << got[f].second << ";";
    msg << " (" << expected.size() << " entries expected, " << actual.size() << " got)";
    return msg.str();
  }
  // Reached only when all common entries are equal. With equal counts too, the message stays
  // empty, which means no difference.
  if (expected.size() != actual.size())
    msg << expected.size() << " entries expected, " << actual.size() << " got; the first "
        << std::min(expected.size(), actual.size()) << " agree";
  return msg.str();
}

Recording TwoSections(int frames, int boundary, uint32_t seed) {
  RegularPlan plan;
  plan.frames = frames;
  plan.seed = seed;
  plan.minFrameSize = 300;
  plan.maxFrameSize = 1500;
  plan.timeslipHeader = true;
  Recording rec = MakeRegular(plan);
  // The entry at boundary is the last of the first section. After it the time stamp jumps by
  // 203600 instead of 3600, while play times, positions and the stream go on without a break.
  for (size_t k = size_t(boundary) + 1; k < rec.entries.size(); k++) rec.entries[k].PESTimeStamp += 200000;
  return rec;
}

}  // namespace fixture
