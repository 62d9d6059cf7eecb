// The companion tools' stream reading: packet sizes, programme tables and the
// frames found in a video PID, on small hand-built streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index.h"
// The tools' own headers, by path: src/es.h, first on the include path, is the
// program's stream reading.
#include "../../tools/common/es.h"
#include "../../tools/common/ts.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tools::FoundFrame;
using tools::VideoCodec;

// The one PID FindFrames passes to the finder. AddOther writes on 0x101 instead, so those packets
// take up chunks but carry no video.
constexpr unsigned kVideoPid = 0x100;

// ---- building streams ----------------------------------------------------

Bytes Packet(unsigned pid, bool start, const Bytes& payload, size_t from, size_t* used) {
  // Bytes not overwritten below stay 0xFF, which is the stuffing value an adaptation field needs.
  // The continuity counter, the low half of p[3], is left at 0 in each packet.
  Bytes p(188, 0xFF);
  p[0] = 0x47;
  // The payload start flag shares this byte with the upper PID bits, so a pid above 0x1FFF would
  // spill into the flags.
  p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
  p[2] = uint8_t(pid);
  // At most 184 bytes go in, and *used tells the caller how far to advance. from must not exceed
  // payload.size(), or the unsigned subtraction wraps round.
  size_t room = 184, n = payload.size() - from;
  if (n >= room) {
    p[3] = 0x10;
    std::copy(payload.begin() + from, payload.begin() + from + room, p.begin() + 4);
    *used = room;
  } else {
    // Adaptation field stuffing ahead of a short payload, as muxers do.
    p[3] = 0x30;
    // The length byte itself takes one of the 184 bytes. With n = 20, af is 163 and the payload
    // starts at byte 168; with n = 183, af is 0 and the payload starts at byte 5, so a flags byte
    // written there would only be in the way.
    size_t af = room - n - 1;
    p[4] = uint8_t(af);
    if (af > 0) p[5] = 0;
    std::copy(payload.begin() + from, payload.end(), p.begin() + 188 - n);
    *used = n;
  }
  return p;
}

// The packets of one payload unit (a PES packet or a section with its pointer).
std::vector<Bytes> Packets(unsigned pid, const Bytes& unit) {
  std::vector<Bytes> out;
  size_t from = 0, used = 0;
  // The body runs at least once, so an empty unit still gives one packet, filled with an
  // adaptation field. A unit of exactly 184 bytes gives one packet and no empty second one.
  do {
    out.push_back(Packet(pid, from == 0, unit, from, &used));
    from += used;
  } while (from < unit.size());
  return out;
}

// Spreads a 33-bit time over five bytes as 3, 15 and 15 bits, each group closed by a marker bit of
// 1. With marker 2 and t = 90000 the bytes are 21 00 05 BF 21. The marker nibble tells a lone PTS
// (2) from a PTS (3) and a DTS (1) written as a pair.
void PutTimeStamp(Bytes& b, unsigned marker, uint64_t t) {
  b.push_back(uint8_t(marker << 4 | ((t >> 29) & 0x0E) | 1));
  b.push_back(uint8_t(t >> 22));
  b.push_back(uint8_t(((t >> 14) & 0xFE) | 1));
  b.push_back(uint8_t(t >> 7));
  b.push_back(uint8_t(((t << 1) & 0xFE) | 1));
}

// Builds the nine fixed header bytes, then the time stamps, then the elementary stream. A negative
// time means absent, so 0 is a valid stamp; a dts given without a pts is not written.
Bytes Pes(const Bytes& es, int64_t pts = -1, int64_t dts = -1) {
  Bytes b = {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
  if (pts >= 0 && dts >= 0) {
    b[7] = 0xC0;
    // The header data length has to match the stamps that follow, five bytes each, because a
    // reader uses it to find where the elementary stream begins.
    b[8] = 10;
    PutTimeStamp(b, 3, uint64_t(pts));
    PutTimeStamp(b, 1, uint64_t(dts));
  } else if (pts >= 0) {
    b[7] = 0x80;
    b[8] = 5;
    PutTimeStamp(b, 2, uint64_t(pts));
  }
  b.insert(b.end(), es.begin(), es.end());
  // The packet's length, as broadcast video PES packets mostly give it.
  if (b.size() - 6 <= 0xFFFF) {
    // The length counts what follows the six bytes up to and including the length field, so it can
    // only be set once everything is in place. A packet of 514 bytes stores 508, as 01 FC. Above
    // 0xFFFF the field keeps its 0, which means unbounded.
    b[4] = uint8_t((b.size() - 6) >> 8);
    b[5] = uint8_t(b.size() - 6);
  }
  return b;
}

// The same PES packet with a length of 0: unbounded, as muxers may write video.
Bytes UnboundedPes(const Bytes& es, int64_t pts = -1) {
  Bytes b = Pes(es, pts);
  // Only the length field changes, so a test can compare a bounded and an unbounded packet with
  // otherwise equal bytes.
  b[4] = b[5] = 0;
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 0x55 can never be part of a 00 00 01 prefix, so filler of any length adds no start code by
// accident.
Bytes Filler(size_t n) { return Bytes(n, 0x55); }

// MPEG-2 pieces: sequence header, GOP header, picture header with its coding
// type, picture coding extension with its structure, one slice.
Bytes SeqHeader() { return Cat({{0, 0, 1, 0xB3}, Filler(8)}); }
Bytes GopHeader() { return {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00}; }
// The coding type sits in bits 5 to 3 of the second byte after the start code: 1 is I, 2 is P and
// 3 is B, so a P picture stores 0x10. The temporal reference before it is always 0.
Bytes Picture(int codingType) {
  return {0, 0, 1, 0x00, 0x00, uint8_t(codingType << 3), 0xFF, 0xF8};
}
// The low two bits of the third byte after the start code are the picture structure: 1 is a top
// field, 2 a bottom field and 3 a whole frame. A top field gives 0xF1 there.
Bytes PictureExt(int structure) { return {0, 0, 1, 0xB5, 0x8F, 0xFF, uint8_t(0xF0 | structure), 0x80}; }
Bytes Slice(size_t n) { return Cat({{0, 0, 1, 0x01}, Filler(n)}); }

// H.264 pieces, written bit by bit.
struct Bits {
  Bytes bytes;
  // Bits already taken in the last byte. Starting at 8 makes the first Bit call append a byte, so
  // bytes.back() is never used on an empty vector.
  int used = 8;
  void Bit(unsigned b) {
    if (used == 8) bytes.push_back(0), used = 0;
    if (b) bytes.back() |= uint8_t(0x80 >> used);
    ++used;
  }
  // Writes the low n bits of v, highest first; higher bits of v are dropped.
  void U(unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  // Exp-Golomb code: v + 1 in binary, preceded by one zero for each bit after its first. For v =
  // 7, x is 8 and n is 3, giving 000 1000.
  void Ue(unsigned v) {
    unsigned x = v + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    U(0, n);
    U(x, n + 1);
  }
  // Adds the stop bit; the rest of the last byte is already zero, which gives the alignment. It
  // changes the object, so it is to be called once, after the last field.
  Bytes Done() {
    Bit(1);  // rbsp stop bit
    return bytes;
  }
};
// The low five bits of the header are the NAL unit type, such as 7 in 0x67. No emulation
// prevention bytes are inserted, so the payload must not itself contain 00 00 followed by a byte
// of 3 or less.
Bytes Nal(unsigned header, const Bytes& rbsp) { return Cat({{0, 0, 0, 1, uint8_t(header)}, rbsp}); }
// In 0xF0 the first three bits are a primary_pic_type of 7, which allows every slice type; the
// fourth is the stop bit.
Bytes Aud() { return Nal(0x09, {0xF0}); }
// Main profile; frame_mbs_only as given, frame_num of 4 bits.
Bytes Sps(bool frameMbsOnly) {
  Bits b;
  b.U(77, 8);
  b.U(0, 8);
  b.U(30, 8);
  b.Ue(0);  // sps id
  b.Ue(0);  // log2_max_frame_num_minus4
  b.Ue(0);  // pic_order_cnt_type
  b.Ue(0);  // log2_max_pic_order_cnt_lsb_minus4
  b.Ue(1);  // max_num_ref_frames
  b.Bit(0);
  // Width and height are stored minus one: 80 macroblocks across, then 45 map units down.
  b.Ue(79);
  b.Ue(44);
  // When this flag is 0, slice headers carry a field flag after frame_num. Slices that go with
  // Sps(false) therefore need fieldCoded set, or the two disagree about the bits that follow. The
  // fields after this one are not written.
  b.Bit(frameMbsOnly);
  return Nal(0x67, b.Done());
}
// A slice: NAL type 5 (IDR) or 1, its slice_type, frame_num and field.
Bytes H264Slice(bool idr, unsigned sliceType, unsigned firstMb = 0, unsigned frameNum = 0,
                int field = 0, bool fieldCoded = false) {
  Bits b;
  b.Ue(firstMb);
  b.Ue(sliceType);
  b.Ue(0);
  // Four bits wide because Sps writes log2_max_frame_num_minus4 as 0. The two must change
  // together, and frameNum has to stay below 16.
  b.U(frameNum, 4);
  if (fieldCoded) {
    // field is 0 for a frame picture, 1 for a top field and 2 for a bottom field. The second flag,
    // bottom or not, exists only when the first says this is a field.
    b.Bit(field != 0);
    if (field) b.Bit(field == 2);
  }
  for (int i = 0; i < 40; ++i) b.U(0xA5, 8);
  return Nal(idr ? 0x65 : 0x41, b.Done());
}

// A stream of packets on the chunk grid: chunk k is the k-th packet.
struct Stream {
  std::vector<Bytes> packets;
  void Add(unsigned pid, const Bytes& unit) {
    for (Bytes& p : Packets(pid, unit)) packets.push_back(p);
  }
  // Each of these packets takes one place in the stream, which lets a test check that frame
  // positions count chunks of other PIDs too.
  void AddOther(int n) {
    size_t used = 0;
    for (int i = 0; i < n; ++i) packets.push_back(Packet(0x101, true, Filler(20), 0, &used));
  }
  // Index the next added packet will get. Read it before Add to learn the chunk in which a unit
  // starts.
  size_t Next() const { return packets.size(); }
};

struct Found {
  std::vector<FoundFrame> frames;
};
void Collect(void* context, const FoundFrame& f) { static_cast<Found*>(context)->frames.push_back(f); }

// Runs a whole stream through the finder and returns the frames in the order reported. lastWhole
// goes to Finish: false discards the frame still open at the end, while true lets it count if its
// end can be seen.
std::vector<FoundFrame> FindFrames(VideoCodec codec, const Stream& s, bool lastWhole = true) {
  Found found;
  // The same finder serves every call, so the tests also depend on Start clearing whatever the
  // previous stream left behind.
  static tools::FrameFinder finder;
  finder.Start(codec, Collect, &found);
  for (size_t k = 0; k < s.packets.size(); ++k) {
    // Packets are 188 bytes, but offsets step by 192 as in a file of chunks. k counts all packets,
    // so packets of other PIDs are skipped without shifting the positions of the video.
    if (tools::PacketPID(s.packets[k].data()) == kVideoPid) finder.Feed(off_t(k * 192), s.packets[k].data());
  }
  finder.Finish(lastWhole);
  return found.frames;
}

std::string Types(const std::vector<FoundFrame>& frames) {
  std::string t;
  for (const FoundFrame& f : frames) {
    t += f.type == kFrameTypeI ? 'I' : f.type == kFrameTypeP ? 'P' : f.type == kFrameTypeB ? 'B' : '?';
  }
  return t;
}

// Turns byte positions back into packet indexes that compare directly with Stream::Next().
std::vector<long long> Chunks(const std::vector<FoundFrame>& frames) {
  std::vector<long long> c;
  for (const FoundFrame& f : frames) c.push_back(f.position / 192);
  return c;
}

// ---- packet sizes --------------------------------------------------------

TEST(ToolsPacketSize, IsToldFromWhereTheSyncBytesStand) {
  Bytes chunks(192 * 8, 0), packets(188 * 8, 0), text(4000, 'x');
  for (int i = 0; i < 8; ++i) chunks[192 * i + 4] = 0x47, packets[188 * i] = 0x47;
  Bytes broken = chunks;
  // Only the sixth of eight sync bytes is lost, yet the expected size is 0: a mostly regular
  // pattern is not enough.
  broken[192 * 5 + 4] = 0;
  Bytes single(192, 0);
  single[4] = 0x47;
  struct Case {
    const char* name;
    Bytes data;
    int size;
  } cases[] = {{"chunks", chunks, 192},  {"packets", packets, 188}, {"text", text, 0},
               {"one sync lost", broken, 0}, {"one chunk only", single, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.size, tools::DetectPacketSize(c.data.data(), c.data.size())) << c.name;
  }
}

// ---- tables --------------------------------------------------------------

// A section with its CRC, behind a pointer field of 0.
Bytes Section(Bytes body) {
  // The section length counts the bytes after the three-byte header, including the four of the CRC
  // still to come. A PAT body of 20 bytes gives 21.
  size_t length = body.size() + 4 - 3;
  body[1] = uint8_t(0xB0 | (length >> 8));
  body[2] = uint8_t(length);
  // The CRC covers the finished length field but not the pointer field, so the length must be set
  // before this and the pointer inserted after it.
  uint32_t crc = tools::SectionCRC(body.data(), body.size());
  for (int i = 3; i >= 0; --i) body.push_back(uint8_t(crc >> (8 * i)));
  body.insert(body.begin(), 0);
  return body;
}
Bytes Pat(std::vector<std::pair<int, int>> programs) {
  Bytes b = {0x00, 0, 0, 0x12, 0x34, 0xC1, 0, 0};
  for (auto [number, pid] : programs) {
    b.insert(b.end(), {uint8_t(number >> 8), uint8_t(number), uint8_t(0xE0 | pid >> 8), uint8_t(pid)});
  }
  return Section(b);
}
Bytes Pmt(int number, std::vector<std::pair<int, int>> streams, size_t padDescriptors = 0) {
  // The PCR PID is fixed at 0x100 and there are no programme descriptors; the stream entries
  // follow directly.
  Bytes b = {0x02, 0, 0, uint8_t(number >> 8), uint8_t(number), 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0};
  for (auto [type, pid] : streams) {
    b.insert(b.end(), {uint8_t(type), uint8_t(0xE0 | pid >> 8), uint8_t(pid), 0xF0,
                       uint8_t(padDescriptors)});
    // The padding forms one descriptor, tag 0x05 and then a length of padDescriptors - 2; the
    // remaining bytes are its content. The count must be 0 or from 2 to 255, since one byte has no
    // room for a length and only the low length byte is written.
    for (size_t i = 0; i < padDescriptors; ++i) b.push_back(i % 2 ? uint8_t(padDescriptors - 2) : 0x05);
  }
  return Section(b);
}

// Both callbacks write to the same info, so what the PAT parse chose is there when the PMT is
// parsed.
struct Tables {
  tools::ProgramInfo info;
  tools::SectionReader pat, pmt;
};
void TakePat(void* c, const uint8_t* s, size_t n) { tools::ParsePAT(s, n, &static_cast<Tables*>(c)->info); }
void TakePmt(void* c, const uint8_t* s, size_t n) { tools::ParsePMT(s, n, &static_cast<Tables*>(c)->info); }

tools::ProgramInfo ReadTables(const std::vector<Bytes>& patPackets, const std::vector<Bytes>& pmtPackets,
                              int wanted = -1) {
  static Tables t;
  // The object is static, so it is replaced on each call; otherwise programme data or
  // half-gathered sections would carry over from one case to the next.
  t = Tables();
  // Set before any packet is fed, because the PAT parse looks at it: -1 takes the first programme,
  // another number only that one.
  t.info.programNumber = wanted;
  for (const Bytes& p : patPackets) t.pat.Feed(p.data(), TakePat, &t);
  for (const Bytes& p : pmtPackets) t.pmt.Feed(p.data(), TakePmt, &t);
  return t.info;
}

TEST(ToolsTables, ThePatNamesTheFirstProgrammeOrTheWantedOne) {
  // Number 0 is the network entry, not a programme, so the first programme is 7 although it is
  // listed second.
  Bytes pat = Pat({{0, 0x10}, {7, 0x200}, {9, 0x300}});
  tools::ProgramInfo first = ReadTables(Packets(0, pat), {});
  EXPECT_EQ(7, first.programNumber);
  EXPECT_EQ(0x200, first.pmtPID);
  EXPECT_EQ(0x1234, first.tsid);
  EXPECT_EQ(0x300, ReadTables(Packets(0, pat), {}, 9).pmtPID);
  EXPECT_EQ(-1, ReadTables(Packets(0, pat), {}, 8).pmtPID);
  Bytes damaged = pat;
  // Index 10 is the low byte of the first entry's number, counting the pointer field. The flip
  // turns network entry 0 into a programme 1 at PID 0x10, which would be chosen if the CRC were
  // not checked.
  damaged[10] ^= 1;
  EXPECT_EQ(-1, ReadTables(Packets(0, damaged), {}).pmtPID) << "a section failing its CRC is ignored";
}

TEST(ToolsTables, ThePmtGivesTheVideoCodecAndTheAudioPid) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> streams;
    int video;
    VideoCodec codec;
    int audio;
  } cases[] = {
      {"MPEG-2 and MPEG audio", {{0x02, 0x100}, {0x03, 0x101}}, 0x100, VideoCodec::kMPEG2, 0x101},
      {"audio first, then H.264", {{0x0F, 0x102}, {0x1B, 0x100}}, 0x100, VideoCodec::kH264, 0x102},
      {"HEVC only", {{0x24, 0x100}, {0x04, 0x101}}, 0x100, VideoCodec::kUnknown, 0x101},
      {"HEVC, then H.264", {{0x24, 0x100}, {0x1B, 0x110}}, 0x110, VideoCodec::kH264, -1},
      {"no video", {{0x03, 0x101}}, -1, VideoCodec::kNone, 0x101},
  };
  for (const Case& c : cases) {
    tools::ProgramInfo info = ReadTables(Packets(0, Pat({{5, 0x200}})), Packets(0x200, Pmt(5, c.streams)));
    EXPECT_TRUE(info.havePMT) << c.name;
    EXPECT_EQ(c.video, info.videoPID) << c.name;
    EXPECT_EQ(c.codec, info.codec) << c.name;
    EXPECT_EQ(c.audio, info.audioPID) << c.name;
  }
}

TEST(ToolsTables, APatOfOneProgrammeIsWrittenWithItsCrc) {
  tools::ProgramInfo info = ReadTables(Packets(0, Pat({{0, 0x10}, {7, 0x200}, {9, 0x300}})), {}, 9);
  EXPECT_TRUE(info.patNamesOthers);
  Bytes section(tools::kPATSectionSize);
  ASSERT_EQ(section.size(), tools::WritePATSection(info, section.data()));
  // Running the CRC over a section together with its own stored CRC gives 0 when the two agree.
  EXPECT_EQ(0u, tools::SectionCRC(section.data(), section.size()));
  // The written section has no pointer field, so a 0 is put in front before it can travel as a
  // packet payload.
  tools::ProgramInfo again = ReadTables(Packets(0, Cat({{0}, section})), {});
  EXPECT_EQ(9, again.programNumber);
  EXPECT_EQ(0x300, again.pmtPID);
  EXPECT_EQ(0x1234, again.tsid);
  EXPECT_FALSE(again.patNamesOthers);
}

void CollectPid(void* c, unsigned pid) { static_cast<std::vector<unsigned>*>(c)->push_back(pid); }

TEST(ToolsTables, ThePmtListsThePcrAndEveryStream) {
  Bytes pmt = Pmt(5, {{0x02, 0x100}, {0x03, 0x101}, {0x06, 0x102}}, 4);
  std::vector<unsigned> pids;
  // The parser takes a bare section, so the pointer byte is stepped over. The first 0x100 expected
  // below is the PCR PID and the second the video stream: repeats are passed on, not merged.
  tools::ForEachPMTPID(pmt.data() + 1, pmt.size() - 1, CollectPid, &pids);
  EXPECT_EQ((std::vector<unsigned>{0x100, 0x100, 0x101, 0x102}), pids);
}

TEST(ToolsTables, APmtSpreadOverSeveralPacketsIsGathered) {
  // Three entries of 125 bytes bring the unit to 392 bytes, hence three packets. The video entry
  // comes last and crosses into the third, so it is found only if all are joined.
  Bytes pmt = Pmt(5, {{0x03, 0x101}, {0x04, 0x102}, {0x02, 0x100}}, 120);
  std::vector<Bytes> packets = Packets(0x200, pmt);
  ASSERT_GT(packets.size(), 1u);
  tools::ProgramInfo info = ReadTables(Packets(0, Pat({{5, 0x200}})), packets);
  EXPECT_EQ(0x100, info.videoPID);
  EXPECT_EQ(0x101, info.audioPID);
}

// ---- MPEG-2 frames -------------------------------------------------------

TEST(ToolsFramesMPEG2, EachPesPictureBecomesAFrameAtItsPesStart) {
  Stream s;
  s.AddOther(3);
  s.Add(kVideoPid, Pes(Cat({SeqHeader(), GopHeader(), Picture(1), PictureExt(3), Slice(400)}), 9000, 5400));
  s.AddOther(2);
  size_t p = s.Next();
  s.Add(kVideoPid, Pes(Cat({Picture(2), PictureExt(3), Slice(300)}), 18000, 9000));
  size_t b = s.Next();
  s.Add(kVideoPid, Pes(Cat({Picture(3), PictureExt(3), Slice(100)}), 12600));
  s.AddOther(1);
  std::vector<FoundFrame> f = FindFrames(VideoCodec::kMPEG2, s);
  ASSERT_EQ("IPB", Types(f));
  EXPECT_EQ((std::vector<long long>{3, (long long)p, (long long)b}), Chunks(f));
  // A frame runs up to the start of the next one, so the two packets of the other PID between them
  // fall inside its range.
  EXPECT_EQ(f[1].position, f[0].end);
  EXPECT_EQ(f[2].position, f[1].end);
  // The last frame has no successor; its end is just past its own last video packet, leaving out
  // the other packet that follows.
  EXPECT_EQ(off_t((s.Next() - 1) * 192), f[2].end) << "the last frame ends with its last video chunk";
  EXPECT_TRUE(f[0].hasSequenceHeader);
  EXPECT_FALSE(f[1].hasSequenceHeader);
  EXPECT_EQ(9000u, f[0].pts);
  EXPECT_EQ(5400u, f[0].dts);
  EXPECT_TRUE(f[2].hasPts);
  EXPECT_FALSE(f[2].hasDts);
}

TEST(ToolsFramesMPEG2, FrameBoundariesFollowThePicturesNotThePesPackets) {
  struct Case {
    const char* name;
    std::vector<Bytes> pes;  // elementary stream of each PES packet
    std::string types;
    std::vector<int> chunkOfFrame;  // -1: the chunk of the PES; else that PES number's start
  } cases[] = {
      // A large picture carried by two PES packets is one frame.
      {"picture split over two PES",
       {Cat({SeqHeader(), Picture(1), PictureExt(3), Slice(300)}), Slice(300),
        Cat({Picture(2), PictureExt(3), Slice(50)})},
       "IP", {0, 2}},
      // Two fields, each in its own PES, make one frame of the first field's type.
      {"field pair",
       {Cat({SeqHeader(), Picture(1), PictureExt(1), Slice(300)}), Cat({Picture(2), PictureExt(2), Slice(300)}),
        Cat({Picture(3), PictureExt(3), Slice(30)})},
       "IB", {0, 2}},
      // MPEG-1 pictures have no coding extension.
      {"no extensions", {Cat({SeqHeader(), Picture(1), Slice(200)}), Cat({Picture(3), Slice(200)})}, "IB", {0, 1}},
      // A field that finds no partner of the other parity stays a frame.
      {"two top fields", {Cat({Picture(1), PictureExt(1), Slice(200)}), Cat({Picture(2), PictureExt(1), Slice(200)})},
       "IP", {0, 1}},
  };
  for (const Case& c : cases) {
    Stream s;
    std::vector<size_t> starts;
    for (size_t i = 0; i < c.pes.size(); ++i) {
      starts.push_back(s.Next());
      s.Add(kVideoPid, Pes(c.pes[i], int64_t(3600 * (i + 1))));
      // A packet of another PID after each PES makes chunk numbers differ from a plain count of
      // video packets.
      s.AddOther(1);
    }
    std::vector<FoundFrame> f = FindFrames(VideoCodec::kMPEG2, s);
    EXPECT_EQ(c.types, Types(f)) << c.name;
    std::vector<long long> want;
    for (int k : c.chunkOfFrame) want.push_back((long long)starts[k]);
    EXPECT_EQ(want, Chunks(f)) << c.name;
  }
}

TEST(ToolsFramesMPEG2, APesHoldingTwoPicturesGivesTheSecondTheChunkOfItsHeader) {
  Bytes first = Cat({SeqHeader(), Picture(1), PictureExt(3), Slice(500)});
  Bytes es = Cat({first, Picture(2), PictureExt(3), Slice(200)});
  Stream s;
  s.Add(kVideoPid, Pes(es, 3600));
  std::vector<FoundFrame> f = FindFrames(VideoCodec::kMPEG2, s);
  ASSERT_EQ("IP", Types(f));
  // The second picture's start code lies at byte 9 + first.size() of the PES.
  size_t pesByte = 9 + first.size();
  EXPECT_EQ((long long)(pesByte / 184), f[1].position / 192);
  EXPECT_FALSE(f[1].hasPts) << "the PES time stamp belongs to the first picture";
  // That chunk holds the picture start code, which is what verify accepts.
  const Bytes& pkt = s.packets[pesByte / 184];
  // Skipping four bytes reaches the payload only because neither packet checked here has an
  // adaptation field; the PES fills four packets and only the fifth is stuffed.
  EXPECT_TRUE(tools::PayloadStartsAccessUnit(VideoCodec::kMPEG2, pkt.data() + 4, 184));
  EXPECT_FALSE(tools::PayloadStartsAccessUnit(VideoCodec::kMPEG2, s.packets[1].data() + 4, 184))
      << "a packet of slice data only starts no access unit";
}

TEST(ToolsFramesMPEG2, AStreamCutOffInsideAFrameLosesOnlyThatFrame) {
  Stream s;
  s.Add(kVideoPid, Pes(Cat({SeqHeader(), Picture(1), PictureExt(3), Slice(400)}), 3600));
  s.Add(kVideoPid, Pes(Cat({Picture(2), PictureExt(3), Slice(400)}), 7200));
  EXPECT_EQ("IP", Types(FindFrames(VideoCodec::kMPEG2, s, true)));
  // The last PES is complete in both runs, so the missing P comes from the argument alone.
  EXPECT_EQ("I", Types(FindFrames(VideoCodec::kMPEG2, s, false)));
}

TEST(ToolsFrames, TheLastFrameCountsOnlyWhenItsEndShows) {
  Bytes i = Cat({SeqHeader(), Picture(1), PictureExt(3), Slice(400)});
  Bytes p = Cat({Picture(2), PictureExt(3), Slice(400)});
  Bytes sequenceEnd = {0, 0, 1, 0xB7};
  struct Case {
    const char* name;
    Bytes lastPes;
    bool dropLastPacket;
    std::string types;
  } cases[] = {
      {"its PES packet ends with the length it gives", Pes(p, 7200), false, "IP"},
      {"the stream ends before the length it gives", Pes(p, 7200), true, "I"},
      {"unbounded PES packet", UnboundedPes(p, 7200), false, "I"},
      {"unbounded, then an end of sequence code", UnboundedPes(Cat({p, sequenceEnd}), 7200), false, "IP"},
      {"unbounded, then a sequence header of a picture not sent", UnboundedPes(Cat({p, SeqHeader()}), 7200),
       false, "IP"},
  };
  for (const Case& c : cases) {
    Stream s;
    s.Add(kVideoPid, Pes(i, 3600));
    s.Add(kVideoPid, c.lastPes);
    // The last PES has 434 bytes in three packets; without the third only 368 arrive, short of the
    // length in its header.
    if (c.dropLastPacket) s.packets.pop_back();
    EXPECT_EQ(c.types, Types(FindFrames(VideoCodec::kMPEG2, s))) << c.name;
  }
  // H.264: an end of stream NAL unit shows the end.
  Stream h;
  h.Add(kVideoPid, Pes(Cat({Aud(), Sps(true), H264Slice(true, 7)}), 3600));
  h.Add(kVideoPid, UnboundedPes(Cat({Aud(), H264Slice(false, 5)}), 7200));
  EXPECT_EQ("I", Types(FindFrames(VideoCodec::kH264, h)));
  // Added to the same stream, which is then read again from the start: the P picture left out a
  // moment ago now counts.
  h.Add(kVideoPid, UnboundedPes(Nal(0x0B, {}), 7200));
  EXPECT_EQ("IP", Types(FindFrames(VideoCodec::kH264, h)));
}

TEST(ToolsFramesMPEG2, VideoBeforeTheFirstPesStartIsPassedOver) {
  Stream s;
  size_t used = 0;
  // Built without the payload start flag, as if the recording began inside a PES. It holds a whole
  // P picture, so reporting it would show up as an extra frame.
  s.packets.push_back(Packet(kVideoPid, false, Cat({Picture(2), PictureExt(3), Slice(100)}), 0, &used));
  size_t first = s.Next();
  s.Add(kVideoPid, Pes(Cat({SeqHeader(), Picture(1), PictureExt(3), Slice(300)}), 3600));
  std::vector<FoundFrame> f = FindFrames(VideoCodec::kMPEG2, s);
  ASSERT_EQ("I", Types(f));
  EXPECT_EQ((long long)first, f[0].position / 192);
}

// ---- H.264 frames --------------------------------------------------------

TEST(ToolsFramesH264, SliceTypesGiveTheFrameTypes) {
  Stream s;
  std::vector<size_t> starts;
  struct Pic {
    bool idr;
    unsigned sliceType;
  } pics[] = {{true, 7}, {false, 5}, {false, 6}, {false, 2}, {false, 0}, {false, 1}, {false, 4}, {false, 3}};
  // Only the first picture carries parameter sets. Its time stamp is 0, which Pes still writes.
  for (size_t i = 0; i < std::size(pics); ++i) {
    starts.push_back(s.Next());
    Bytes es = Cat({Aud(), i == 0 ? Sps(true) : Bytes(), H264Slice(pics[i].idr, pics[i].sliceType)});
    s.Add(kVideoPid, Pes(es, int64_t(3600 * i)));
  }
  std::vector<FoundFrame> f = FindFrames(VideoCodec::kH264, s);
  // slice_type % 5: 0 P, 1 B, 2 I, 3 SP (as P), 4 SI (as I); IDR always I.
  EXPECT_EQ("IPBIPBIP", Types(f));
  std::vector<long long> want(starts.begin(), starts.end());
  EXPECT_EQ(want, Chunks(f));
  EXPECT_TRUE(f[0].hasSequenceHeader);
}

TEST(ToolsFramesH264, AccessUnitsAreFoundWithAndWithoutDelimiters) {
  struct Case {
    const char* name;
    Bytes pes0, pes1;
    std::string types;
    int frames;
  } cases[] = {
      {"later slices of a picture add no frame",
       Cat({Aud(), H264Slice(true, 7), H264Slice(true, 7, 40), H264Slice(true, 7, 80)}),
       Cat({Aud(), H264Slice(false, 5)}), "IP", 2},
      {"no delimiters", Cat({Sps(true), H264Slice(true, 7)}), H264Slice(false, 6), "IB", 2},
      {"two pictures in one PES", Cat({Aud(), H264Slice(true, 7), Filler(300), Aud(), H264Slice(false, 5)}),
       Cat({Aud(), H264Slice(false, 6)}), "IPB", 3},
  };
  // In the first case the later slices start at macroblocks 40 and 80, so they continue the
  // picture; a new one begins at macroblock 0.
  for (const Case& c : cases) {
    Stream s;
    s.Add(kVideoPid, Pes(c.pes0, 3600));
    s.Add(kVideoPid, Pes(c.pes1, 7200));
    std::vector<FoundFrame> f = FindFrames(VideoCodec::kH264, s);
    EXPECT_EQ(c.types, Types(f)) << c.name;
  }
}

TEST(ToolsFramesH264, FieldPairsMakeOneFrameWhenTheSpsSaysFieldsMayOccur) {
  // frame_num 0: top I field, bottom P field; frame_num 1: a B frame picture.
  Stream s;
  // Each of these units fits in one packet, so the two fields take chunks 0 and 1 and the B
  // picture starts at chunk 2. The pair is one frame with the type of its first field.
  s.Add(kVideoPid, Pes(Cat({Aud(), Sps(false), H264Slice(true, 7, 0, 0, 1, true)}), 3600));
  s.Add(kVideoPid, Pes(Cat({Aud(), H264Slice(false, 5, 0, 0, 2, true)}), 5400));
  size_t third = s.Next();
  s.Add(kVideoPid, Pes(Cat({Aud(), H264Slice(false, 6, 0, 1, 0, true)}), 7200));
  // Fields of different frame_num belong to different frames.
  s.Add(kVideoPid, Pes(Cat({Aud(), H264Slice(false, 5, 0, 2, 1, true)}), 9000));
  // Opposite parity to the field before it, so only the change of frame_num from 2 to 3 keeps the
  // two from pairing.
  s.Add(kVideoPid, Pes(Cat({Aud(), H264Slice(false, 5, 0, 3, 2, true)}), 10800));
  std::vector<FoundFrame> f = FindFrames(VideoCodec::kH264, s);
  ASSERT_EQ("IBPP", Types(f));
  EXPECT_EQ((long long)third, f[1].position / 192);
}

TEST(ToolsTimeStamps, AreReadFromTheirFiveBytes) {
  // Zero, a typical value, all 33 bits set and a mixed pattern with the top bit set. The largest
  // gives 2F FF FF FF FF, so a marker bit or the leading nibble leaking into the result would show
  // in one of them.
  for (uint64_t t : {uint64_t(0), uint64_t(90000), (uint64_t(1) << 33) - 1, uint64_t(0x123456789)}) {
    Bytes b;
    PutTimeStamp(b, 2, t);
    EXPECT_EQ(t, tools::ReadTimeStamp(b.data()));
  }
}

}  // namespace
