// Recordings for tests: index entries, headers and stream chunks described
// field by field and encoded exactly as the recorder writes them, a generator of
// regular recordings, and readers and comparisons for the files a run leaves.
// Never runs the program and never uses GoogleTest (see checks.h for that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

using Bytes = std::vector<uint8_t>;

// The recorder's units.
constexpr size_t kChunkSize = 192;        // one chunk of a .ts file
constexpr size_t kEntrySizeSD = 32;       // one .nts entry of an SD recording
constexpr size_t kEntrySizeHD = 64;       // one .nts entry of an HD recording
constexpr size_t kTimeslipHeaderSize = 1056;
constexpr uint16_t kEpgPid = 18;
constexpr uint8_t kHDMark = 2;            // header byte 1176 of an HD recording

// Header field offsets, as the recorder lays them out.
namespace hmt {
constexpr size_t kStartTime = 640, kEndTime = 644, kDuration = 648;
constexpr size_t kFlags1 = 652, kFlags2 = 653, kFlags3 = 654;
constexpr size_t kResume = 660, kBookmarkCount = 664, kTitle = 666;
constexpr size_t kTitleLen = 48, kBookmarks = 796;
constexpr size_t kSID = 1160, kTSID = 1162, kONID = 1164, kPMTPID = 1166;
constexpr size_t kVideoPID = 1168, kHDFlag = 1176, kAudioPID = 1180;
constexpr size_t kAltTitle = 1303, kShrunk = 1853;
}  // namespace hmt

// Frame types as the top byte of frameInfo holds them.
enum FrameType : uint8_t { kI = 1, kP = 2, kB = 3 };

// One index entry, every field settable. SD files hold the fields up to e7.
struct Entry {
  uint8_t type = kI;                 // frameInfo bits 24-31
  uint32_t seqHeaderOffset = 0;      // frameInfo bits 0-23
  uint8_t sdFlag = 0;
  uint8_t picSeqCount = 0;
  uint16_t seqheaderOffsetFirstFrame = 0;
  uint64_t position = 0;             // byte of the .ts (positionH:positionL)
  uint32_t PESTimeStamp = 0;
  uint32_t size = 0;
  uint32_t playTime = 0;             // milliseconds
  uint32_t e7 = 0;
  // HD only.
  uint32_t headerEndSize = 0, extDistance = 0;
  uint32_t e10 = 0, e11 = 0, e12 = 0, e13 = 0, e14 = 0, e15 = 0;

  uint32_t frameInfo() const { return uint32_t(type) << 24 | (seqHeaderOffset & 0xFFFFFF); }
  void setFrameInfo(uint32_t info) { type = uint8_t(info >> 24); seqHeaderOffset = info & 0xFFFFFF; }
  bool operator==(const Entry& other) const;
  bool operator!=(const Entry& other) const { return !(*this == other); }
};
std::ostream& operator<<(std::ostream& os, const Entry& entry);

// One entry as 32 (SD) or 64 (HD) little-endian bytes, and back.
Bytes EncodeEntry(const Entry& entry, bool hd);
Entry DecodeEntry(const uint8_t* bytes, bool hd);

// An index file: the entries back to back, after the 1056-byte timeslip header
// (filled with the repeated text "timeslip") when timeslipHeader is set.
Bytes EncodeIndex(const std::vector<Entry>& entries, bool hd, bool timeslipHeader = false);
void WriteIndex(const std::string& path, const std::vector<Entry>& entries, bool hd,
                bool timeslipHeader = false);
// The whole entries of an index file; a partial entry at the end is ignored.
std::vector<Entry> DecodeIndex(const Bytes& file, bool hd, bool timeslipHeader = false);
std::vector<Entry> ReadIndex(const std::string& path, bool hd, bool timeslipHeader = false);

// A header file. Every byte that no field below covers holds HeaderFiller(offset),
// so a test can see untouched bytes pass through. Fields lying beyond `size`
// are cut off with the rest of the image.
struct Header {
  size_t size = 4096;                    // bytes of the file, 0 allowed
  uint32_t startTime = 1000000, endTime = 1003600, duration = 3600;  // seconds
  uint8_t flags1 = 0, flags2 = 0, flags3 = 0;
  uint32_t resume = 0;
  std::vector<uint32_t> bookmarks;       // table at 796; slots past these keep the filler
  std::optional<uint16_t> bookmarkCount; // the count field; default bookmarks.size()
  std::string title;                     // at 666, zero-filled to 48 bytes (cut at 48)
  std::string altTitle;                  // at 1303, followed by one zero byte
  uint16_t sid = 0x2B66, tsid = 0x0402, onid = 0x233A;
  uint16_t pmtPid = 0x0064, videoPid = 0x0100, audioPid = 0x0101;
  uint8_t hdMark = 0;                    // kHDMark for HD
  uint8_t shrunk = 0;                    // byte 1853
  // Raw bytes written last, over everything else: {offset, bytes}.
  std::vector<std::pair<size_t, Bytes>> patches;
};
uint8_t HeaderFiller(size_t offset);
Bytes EncodeHeader(const Header& header);
void WriteHeader(const std::string& path, const Header& header);

// One chunk: the serial as a 4-byte little-endian prefix, sync byte 0x47, the
// PID in bytes 5-6 with payload-unit-start as bit 0x40 of byte 5, the serial
// again at bytes 8-11 and a filling derived from serial and offset, so that any
// chunk (or piece of one) that reaches an output can be traced to its origin.
Bytes MakeChunk(uint16_t pid, uint32_t serial, bool payloadUnitStart = false);
uint16_t ChunkPid(const uint8_t* chunk);
bool ChunkPayloadStart(const uint8_t* chunk);
uint32_t ChunkSerial(const uint8_t* chunk);
// Rewrites the PID bits of chunk number `chunk` of a stream.
void SetChunkPid(Bytes& stream, size_t chunk, uint16_t pid, bool payloadUnitStart = false);
// Makes chunk number `chunk` of a stream start a video PES packet (stream id
// 0xE0) whose header carries pts (33 bits): payload only, the packet's
// payload-unit-start bit set, its PID kept; the serial at bytes 8-11 is
// overwritten.
void SetChunkPts(Bytes& stream, size_t chunk, uint64_t pts);
// A cue sheet record: a big-endian 64-bit time stamp and 32-bit type.
Bytes CueRecord(uint64_t stamp, uint32_t type);
Bytes Concat(const std::vector<Bytes>& chunks);
void WriteStream(const std::string& path, const std::vector<Bytes>& chunks);

// Files.
void WriteFile(const std::string& path, const Bytes& bytes);
// A sparse file: a hole of `offset` bytes (reading as zero), then bytes.
void WriteFileAt(const std::string& path, uint64_t offset, const Bytes& bytes);
Bytes ReadFile(const std::string& path);  // empty when the file is missing
Bytes ReadFileRange(const std::string& path, uint64_t offset, size_t length);
bool FileExists(const std::string& path);
uint64_t FileSize(const std::string& path);  // 0 when missing

// Little-endian fields of a file image.
uint16_t Le16(const Bytes& bytes, size_t offset);
uint32_t Le32(const Bytes& bytes, size_t offset);
void PutLe16(Bytes& bytes, size_t offset, uint16_t value);
void PutLe32(Bytes& bytes, size_t offset, uint32_t value);

// "IBBPBBPBBPBB" for 12: an I-frame, then B, B, P repeated, `length` frames.
std::string GopPattern(int length);

// A regular recording: `frames` frames of 40 ms in stream order, types from the
// GOP pattern, sizes drawn from the seed (never a multiple of 192, so frames
// share chunks), laid out back to back from firstPosition: entry k+1 starts
// where entry k ends. The chunk holding a frame's first byte carries the video
// PID with payload-unit-start; all other chunks carry the video PID without it,
// except every epgEvery-th chunk (chunk numbers epgEvery-1, 2*epgEvery-1, ...)
// which carries PID 18 unless a frame starts in it. Chunk serials are
// streamTag << 24 | the chunk's number within the stream.
struct RegularPlan {
  int frames = 250;
  bool hd = false;
  std::string gop = GopPattern(12);  // frame k: type gop[k % size]; not I/P/B: type 0
  uint32_t seed = 1;
  uint32_t minFrameSize = 500, maxFrameSize = 6000;  // bytes, at least 192
  uint64_t firstPosition = 7000;  // frame 0's byte in the stream (room for a lead-in)
  int trailingChunks = 1;         // whole chunks after the chunk of the last frame's end
  int epgEvery = 0;               // 0: no EPG chunks
  uint16_t videoPid = 0x0100;
  uint8_t streamTag = 0;          // tells the chunks of several inputs apart
  uint64_t streamBase = 0;        // file offset of the stream's chunk 0; a hole below
                                  // (multiple of 192; puts positions above 4 GiB)
  int64_t storedShift = 0;        // added to every stored position (timeslip offset)
  uint32_t firstPlayTime = 100000;  // ms; frame k plays at firstPlayTime + 40 k
  uint32_t firstPES = 0x10000;      // frame k: firstPES + 3600 k
  uint32_t e7 = 0;                // e7 of every entry
  bool timeslipHeader = false;
  uint32_t startTime = 1000000;   // header start time, seconds
  std::vector<uint32_t> bookmarks;
  std::string title = "Regular recording";
};

struct Recording {
  std::vector<Entry> entries;
  Header header;
  Bytes stream;              // the .ts from byte streamBase on, whole chunks
  uint64_t streamBase = 0;
  bool hd = false;
  bool timeslipHeader = false;

  // Writes base.ts, base.nts and base.hmt.
  void Write(const std::string& base) const;
  // Stream bytes [begin, end) by file offset (both at or above streamBase).
  Bytes StreamBytes(uint64_t begin, uint64_t end) const;
};
Recording MakeRegular(const RegularPlan& plan);

// A timeslip recording (with the timeslip header) of `frames` small frames
// whose PES time stamps jump after entry `boundary`: two timeslip sections.
Recording TwoSections(int frames, int boundary, uint32_t seed = 1);

// The three files of a recording as a run left them (missing files read empty).
struct RecordingFiles {
  std::vector<Entry> entries;
  Bytes index, stream, header;
};
RecordingFiles ReadRecording(const std::string& base, bool hd);

// Empty when equal; otherwise where and how the two first differ. The stream
// form also names the chunk and the serials of both chunks at that place.
std::string FirstDifference(const Bytes& expected, const Bytes& actual);
std::string FirstStreamDifference(const Bytes& expected, const Bytes& actual);
std::string FirstDifference(const std::vector<Entry>& expected, const std::vector<Entry>& actual);

}  // namespace fixture
