// What the stream reading module reads inside packets: bits and Exp-Golomb
// codes, PES headers, the picture format of MPEG-2 sequence headers and H.264
// parameter sets (aspect, display size, active format), black slices, and
// audio frame headers with their levels. The bytes are written bit by bit
// here, as an encoder lays them out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "es.h"

namespace {

// Writes bits most significant first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int used = 8;
  void Put(uint32_t value, int count) {
    for (int k = count - 1; k >= 0; --k) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      bytes.back() |= uint8_t(((value >> k) & 1) << (7 - used));
      ++used;
    }
  }
  void UE(uint32_t value) {
    uint32_t code = value + 1;
    int bits = 0;
    while ((code >> bits) > 1) ++bits;
    Put(0, bits);
    Put(code, bits + 1);
  }
  void SE(int32_t value) { UE(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * value)); }
  void Align() { used = 8; }
};

std::vector<uint8_t> StartCode(uint8_t code) { return {0, 0, 1, code}; }

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

TEST(Bits, ReadsFieldsAndExpGolombCodes) {
  BitWriter w;
  w.Put(5, 3);
  w.UE(0);
  w.UE(7);
  w.SE(-3);
  w.SE(4);
  w.Put(0x1FF, 9);
  BitReader r = Bits(w.bytes.data(), w.bytes.size());
  EXPECT_EQ(5u, ReadBits(&r, 3));
  EXPECT_EQ(0u, ReadUE(&r));
  EXPECT_EQ(7u, ReadUE(&r));
  EXPECT_EQ(-3, ReadSE(&r));
  EXPECT_EQ(4, ReadSE(&r));
  EXPECT_EQ(0x1FFu, PeekBits(&r, 9));
  EXPECT_EQ(0x1FFu, ReadBits(&r, 9));
  EXPECT_FALSE(r.over);
  ReadBits(&r, 16);
  EXPECT_TRUE(r.over);
}

TEST(PES, ReadsTheHeaderAndTheLow32BitsOfItsPts) {
  // PTS 0x1_2345_6789 in the 5-byte field: '0010' PTS[32..30] 1, then 15 bits and
  // a marker, twice.
  uint64_t pts = 0x123456789ull;
  std::vector<uint8_t> pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5,
                              uint8_t(0x21 | ((pts >> 29) & 0x0E)), uint8_t(pts >> 22), uint8_t(((pts >> 14) & 0xFE) | 1),
                              uint8_t(pts >> 7), uint8_t(((pts << 1) & 0xFE) | 1), 0xAA};
  EXPECT_EQ(pts, ReadTimeStamp(pes.data() + 9));
  PESHeader h;
  ASSERT_TRUE(ReadPESHeader(pes.data(), pes.size(), &h));
  EXPECT_EQ(0xE0, h.streamId);
  EXPECT_EQ(14u, h.headerBytes);
  EXPECT_TRUE(h.hasPts);
  EXPECT_EQ(uint32_t(pts), h.pts);
  pes[2] = 2;
  EXPECT_FALSE(ReadPESHeader(pes.data(), pes.size(), &h));
  pes[2] = 1;
  pes[8] = 200;  // header longer than the bytes given
  EXPECT_FALSE(ReadPESHeader(pes.data(), pes.size(), &h));
}

TEST(Packets, FindsThePayloadAfterTheAdaptationField) {
  uint8_t pkt[188] = {0x47, 0x40, 0x11, 0x10};
  EXPECT_EQ(4, PayloadOffset(pkt));
  pkt[3] = 0x30;
  pkt[4] = 7;
  EXPECT_EQ(12, PayloadOffset(pkt));
  pkt[4] = 183;
  EXPECT_EQ(-1, PayloadOffset(pkt));
  pkt[3] = 0x20;
  EXPECT_EQ(-1, PayloadOffset(pkt));
}

// An MPEG-2 intra picture of 352x288 (22 x 18 macroblocks): sequence header
// with aspect code, optional display extension and DTG1 user data, picture
// header and coding extension, and one slice per row whose first block has
// the given luma.
std::vector<uint8_t> MPEG2Picture(int aspect, bool display, int afd, int luma, int dcPrecision = 0) {
  std::vector<uint8_t> es;
  Append(es, StartCode(0xB3));
  BitWriter s;
  s.Put(352, 12);
  s.Put(288, 12);
  s.Put(aspect, 4);
  s.Put(3, 4);  // 25 fps
  s.Put(0, 32);
  Append(es, s.bytes);
  if (display) {
    Append(es, StartCode(0xB5));
    BitWriter d;
    d.Put(2, 4);
    d.Put(1, 3);
    d.Put(0, 1);
    d.Put(264, 14);
    d.Put(1, 1);
    d.Put(288, 14);
    d.Put(0, 3);
    Append(es, d.bytes);
  }
  if (afd >= 0) {
    Append(es, StartCode(0xB2));
    Append(es, {'D', 'T', 'G', '1', 0x41, uint8_t(0xF0 | afd)});
  }
  Append(es, StartCode(0x00));
  BitWriter p;
  p.Put(0, 10);
  p.Put(1, 3);  // I
  p.Put(0xFFFF, 16);
  p.Put(0, 3);
  Append(es, p.bytes);
  Append(es, StartCode(0xB5));
  BitWriter x;
  x.Put(8, 4);
  x.Put(0xFFFF, 16);
  x.Put(dcPrecision, 2);
  x.Put(3, 2);  // frame picture
  x.Put(0, 1);
  x.Put(1, 1);  // frame_pred_frame_dct
  x.Put(0, 1);
  x.Put(0, 8);
  Append(es, x.bytes);
  for (int row = 1; row <= 18; ++row) {
    Append(es, StartCode(uint8_t(row)));
    BitWriter b;
    b.Put(8, 5);  // quantiser_scale_code
    b.Put(0, 1);  // no extra information
    b.Put(1, 1);  // address increment 1
    b.Put(1, 1);  // intra
    // The first luma block's DC: its size and differential from 128 << p.
    int diff = (luma << dcPrecision) - (128 << dcPrecision);
    int magnitude = diff < 0 ? -diff : diff;
    int size = 0;
    while ((1 << size) <= magnitude) ++size;
    static const uint32_t kCodes[] = {0x4, 0x0, 0x1, 0x5, 0x6, 0xE, 0x1E, 0x3E, 0x7E, 0xFE};
    static const int kLengths[] = {3, 2, 2, 3, 3, 4, 5, 6, 7, 8};
    b.Put(kCodes[size], kLengths[size]);
    if (size > 0) b.Put(uint32_t(diff < 0 ? diff + (1 << size) - 1 : diff), size);
    b.Put(0x2, 2);  // end of block
    b.Put(0, 12);
    Append(es, b.bytes);
  }
  return es;
}

TEST(MPEG2, ReadsAspectDisplaySizeAndActiveFormat) {
  struct Case {
    int aspect;
    bool display;
    int afd;
    AspectClass want;
  };
  for (const Case& c : {Case{2, false, -1, kAspect4x3}, Case{3, true, 9, kAspect16x9}, Case{4, false, -1, kAspectWide},
                        Case{1, false, 8, kAspect4x3}}) {
    VideoContext context = {kVideoMPEG2, {}, 0, 0};
    std::vector<uint8_t> es = MPEG2Picture(c.aspect, c.display, c.afd, 16);
    EXPECT_EQ(kVideoMPEG2, KindOfVideo(es.data(), es.size()));
    PictureData picture;
    ReadPicture(&context, es.data(), es.size(), &picture);
    EXPECT_TRUE(picture.format.known);
    EXPECT_EQ(c.want, picture.format.aspect) << c.aspect;
    EXPECT_EQ(c.display ? 264 : 0, picture.format.displayWidth);
    EXPECT_EQ(c.afd, picture.format.afd);
    EXPECT_EQ(396u, picture.macroblocks);
    EXPECT_EQ(22u, picture.macroblocksAcross);
  }
}

TEST(MPEG2, TellsDarkSlicesByTheirFirstBlock) {
  for (int precision : {0, 1, 2}) {
    for (auto [luma, dark] : {std::pair<int, bool>{16, true}, {40, true}, {41, false}, {128, false}, {235, false}}) {
      VideoContext context = {kVideoMPEG2, {}, 0, 0};
      std::vector<uint8_t> es = MPEG2Picture(2, false, -1, luma, precision);
      PictureData picture;
      ReadPicture(&context, es.data(), es.size(), &picture);
      EXPECT_EQ(18, picture.slicesRead) << luma << " " << precision;
      EXPECT_EQ(dark ? 18 : 0, picture.darkSlices) << luma << " " << precision;
      EXPECT_GT(picture.sliceBytes, 18u * 4);
    }
  }
}

TEST(MPEG2, FormatsDifferInWhatAViewerSees) {
  PictureFormat a = {true, kAspect4x3, 0, 0, kNoAFD}, b = a;
  EXPECT_FALSE(FormatsDiffer(a, b));
  b.aspect = kAspect16x9;
  EXPECT_TRUE(FormatsDiffer(a, b));
  b = a;
  b.afd = 10;
  EXPECT_TRUE(FormatsDiffer(a, b));
  b.known = false;
  EXPECT_FALSE(FormatsDiffer(a, b));
}

// An H.264 sequence parameter set (high profile, with an emulation
// prevention byte where three zero bytes would stand) of a picture of
// width x height macroblocks, cropped at the bottom, with a sample aspect
// ratio by its idc (255: sarWidth:sarHeight).
std::vector<uint8_t> SPS(int widthMbs, int heightMbs, int bottomCrop, int idc, int sarWidth, int sarHeight) {
  BitWriter b;
  b.Put(100, 8);
  b.Put(0, 8);
  b.Put(31, 8);
  b.UE(0);
  b.UE(1);  // 4:2:0
  b.UE(0);
  b.UE(0);
  b.Put(0, 1);
  b.Put(0, 1);  // no scaling matrix
  b.UE(0);
  b.UE(0);
  b.UE(2);
  b.UE(4);
  b.Put(0, 1);
  b.UE(widthMbs - 1);
  b.UE(heightMbs - 1);
  b.Put(1, 1);  // frame_mbs_only
  b.Put(1, 1);
  b.Put(bottomCrop ? 1 : 0, 1);
  if (bottomCrop) {
    b.UE(0);
    b.UE(0);
    b.UE(0);
    b.UE(bottomCrop);
  }
  b.Put(1, 1);  // VUI
  b.Put(idc ? 1 : 0, 1);
  if (idc) {
    b.Put(idc, 8);
    if (idc == 255) {
      b.Put(sarWidth, 16);
      b.Put(sarHeight, 16);
    }
  }
  b.Put(0, 8);
  std::vector<uint8_t> rbsp = b.bytes, nal = {0, 0, 0, 1, 0x67};
  int zeros = 0;
  for (uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return nal;
}

TEST(H264, ReadsTheShapeFromTheParameterSet) {
  struct Case {
    int widthMbs, heightMbs, crop, idc, sw, sh;
    AspectClass want;
  };
  const Case cases[] = {
      {80, 45, 0, 1, 0, 0, kAspect16x9},        // 1280x720 square samples
      {120, 68, 4, 1, 0, 0, kAspect16x9},       // 1920x1080 (cropped from 1088)
      {40, 23, 4, 255, 3, 4, kAspect4x3},       // 640x360 shown 4:3
      {45, 36, 0, 2, 0, 0, kAspect4x3},         // 720x576 with 12:11
      {45, 36, 0, 4, 0, 0, kAspect16x9},        // 720x576 with 16:11
      {40, 23, 4, 0, 0, 0, kAspect16x9},        // no aspect ratio: square
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> es = SPS(c.widthMbs, c.heightMbs, c.crop, c.idc, c.sw, c.sh);
    std::vector<uint8_t> slice = {0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
    Append(es, slice);
    EXPECT_EQ(kVideoH264, KindOfVideo(es.data(), es.size()));
    VideoContext context = {kVideoH264, {}, 0, 0};
    PictureData picture;
    ReadPicture(&context, es.data(), es.size(), &picture);
    EXPECT_TRUE(picture.format.known);
    EXPECT_EQ(c.want, picture.format.aspect) << c.widthMbs << "x" << c.heightMbs << " idc " << c.idc;
    EXPECT_EQ(uint32_t(c.widthMbs * c.heightMbs), picture.macroblocks);
    EXPECT_EQ(5u, picture.sliceBytes);
  }
}

TEST(H264, ReadsTheActiveFormatOfRegisteredUserData) {
  std::vector<uint8_t> es = SPS(80, 45, 0, 1, 0, 0);
  Append(es, {0, 0, 1, 0x06, 4, 9, 0xB5, 0x00, 0x31, 'D', 'T', 'G', '1', 0x41, 0xFB, 0x80});
  Append(es, {0, 0, 1, 0x65, 0x88});
  VideoContext context = {kVideoH264, {}, 0, 0};
  PictureData picture;
  ReadPicture(&context, es.data(), es.size(), &picture);
  EXPECT_EQ(11, picture.format.afd);
}

// A layer II frame header: MPEG-1, 48 kHz, the bit rate by index, the mode.
std::vector<uint8_t> Layer2(int rateIndex, int mode, bool crc = false) {
  return {0xFF, uint8_t(crc ? 0xFC : 0xFD), uint8_t(rateIndex << 4 | 1 << 2), uint8_t(mode << 6), 0, 0, 0, 0, 0};
}

TEST(Audio, ReadsLayer2Headers) {
  AudioFrame f;
  std::vector<uint8_t> h = Layer2(8, 0);  // 128 kbit/s stereo
  ASSERT_TRUE(ReadAudioHeader(h.data(), h.size(), &f));
  EXPECT_EQ(kAudioMP2, f.kind);
  EXPECT_EQ(384u, f.bytes);
  EXPECT_EQ(1152u, f.samples);
  EXPECT_EQ(48000u, f.sampleRate);
  EXPECT_EQ(2, f.channels);
  h = Layer2(4, 3);  // 64 kbit/s mono
  ASSERT_TRUE(ReadAudioHeader(h.data(), h.size(), &f));
  EXPECT_EQ(192u, f.bytes);
  EXPECT_EQ(1, f.channels);
  h[1] = 0xFB;  // layer III
  EXPECT_FALSE(ReadAudioHeader(h.data(), h.size(), &f));
  EXPECT_FALSE(ReadAudioHeader(h.data(), 5, &f));
}

TEST(Audio, ReadsTheLayer2LevelFromItsLargestScaleFactor) {
  // 192 kbit/s stereo at 48 kHz: table B.2a, 27 subbands (11 of 4 bits, 12
  // of 3, 4 of 2).
  for (int index : {0, 10, 40}) {
    BitWriter b;
    for (uint8_t byte : Layer2(10, 0)) b.Put(byte, 8);
    b.bytes.resize(4);
    b.used = 8;
    for (int sb = 0; sb < 27; ++sb) {
      int bits = sb < 11 ? 4 : sb < 23 ? 3 : 2;
      for (int ch = 0; ch < 2; ++ch) b.Put(sb == 3 && ch == 1 ? 5 : 0, bits);
    }
    b.Put(2, 2);  // scfsi: one scale factor
    b.Put(uint32_t(index), 6);
    b.bytes.resize(576, 0);
    AudioFrame f;
    ASSERT_TRUE(ReadAudioHeader(b.bytes.data(), b.bytes.size(), &f));
    EXPECT_EQ(6 - 2 * index, AudioLevel(f, b.bytes.data(), b.bytes.size()));
  }
  BitWriter silent;
  for (uint8_t byte : Layer2(10, 0)) silent.Put(byte, 8);
  silent.bytes.resize(576, 0);
  AudioFrame f;
  ASSERT_TRUE(ReadAudioHeader(silent.bytes.data(), silent.bytes.size(), &f));
  EXPECT_EQ(kLevelNothing, AudioLevel(f, silent.bytes.data(), silent.bytes.size()));
}

TEST(Audio, ReadsAC3Headers) {
  struct Case {
    uint8_t fscodFrmsizecod, bsidBsmod, modeBits;
    uint32_t bytes, rate;
    int channels;
  };
  // acmod in the top 3 bits of the byte after bsid/bsmod; 3/2 mode then
  // carries cmixlev and surmixlev before lfeon.
  const Case cases[] = {
      {20, 0x40, 0xE1 /* acmod 7, mixlevs 00 00, lfeon 1 */, 768, 48000, 6},
      {0x40 | 20, 0x40, 0x40 /* acmod 2, dsurmod 00, lfeon 0 */, 834, 44100, 2},
      {0x80 | 8, 0x40, 0x20 /* acmod 1, lfeon 0 */, 384, 32000, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> h = {0x0B, 0x77, 0, 0, c.fscodFrmsizecod, c.bsidBsmod, c.modeBits, 0, 0};
    AudioFrame f;
    ASSERT_TRUE(ReadAudioHeader(h.data(), h.size(), &f));
    EXPECT_EQ(kAudioAC3, f.kind);
    EXPECT_EQ(c.bytes, f.bytes);
    EXPECT_EQ(c.rate, f.sampleRate);
    EXPECT_EQ(1536u, f.samples);
    EXPECT_EQ(c.channels, f.channels);
  }
  std::vector<uint8_t> eac3 = {0x0B, 0x77, 0, 0, 20, 16 << 3, 0, 0, 0};
  AudioFrame f;
  EXPECT_FALSE(ReadAudioHeader(eac3.data(), eac3.size(), &f));
}

// An ADTS frame (no CRC) of one channel pair coding bands scale factor bands
// with the given global gain, in separate windows.
std::vector<uint8_t> ADTS(int config, int gain, int bands) {
  BitWriter b;
  b.Put(0xFFF, 12);
  b.Put(0, 1);
  b.Put(0, 2);
  b.Put(1, 1);  // no CRC
  b.Put(1, 2);  // LC
  b.Put(3, 4);  // 48 kHz
  b.Put(0, 1);
  b.Put(config, 3);
  b.Put(0, 4);
  b.Put(64, 13);
  b.Put(0x7FF, 11);
  b.Put(0, 2);
  b.Put(1, 3);  // channel pair
  b.Put(0, 4);
  b.Put(0, 1);  // no common window
  b.Put(gain, 8);
  b.Put(0, 1);
  b.Put(0, 2);  // long window
  b.Put(0, 1);
  b.Put(bands, 6);
  b.Put(0, 1);
  b.bytes.resize(64, 0);
  return b.bytes;
}

TEST(Audio, ReadsADTSHeadersAndTheGlobalGain) {
  std::vector<uint8_t> frame = ADTS(6, 120, 40);
  AudioFrame f;
  ASSERT_TRUE(ReadAudioHeader(frame.data(), frame.size(), &f));
  EXPECT_EQ(kAudioAAC, f.kind);
  EXPECT_EQ(64u, f.bytes);
  EXPECT_EQ(1024u, f.samples);
  EXPECT_EQ(48000u, f.sampleRate);
  EXPECT_EQ(6, f.channels);
  EXPECT_EQ(30, AudioLevel(f, frame.data(), frame.size()));
  frame = ADTS(2, 120, 0);
  ASSERT_TRUE(ReadAudioHeader(frame.data(), frame.size(), &f));
  EXPECT_EQ(2, f.channels);
  EXPECT_EQ(kLevelNothing, AudioLevel(f, frame.data(), frame.size()));
}

}  // namespace
