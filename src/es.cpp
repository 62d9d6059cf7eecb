#include "es.h"

#include <cstring>

// --- Bits --------------------------------------------------------------------

BitReader Bits(const unsigned char* data, size_t size) { return BitReader{data, size, 0, false}; }

static uint32_t BitAt(const BitReader* r, size_t bit) {
  if (bit / 8 >= r->size) return 0;
  return (r->data[bit / 8] >> (7 - bit % 8)) & 1u;
}

// The bit reader is called from many places: one copy of it serves them all,
// which keeps the recorder's program small.
[[gnu::noinline]] uint32_t PeekBits(const BitReader* r, int count) {
  uint32_t value = 0;
  for (int k = 0; k < count; k++) value = value << 1 | BitAt(r, r->bit + static_cast<size_t>(k));
  return value;
}

[[gnu::noinline]] uint32_t ReadBits(BitReader* r, int count) {
  uint32_t value = PeekBits(r, count);
  r->bit += static_cast<size_t>(count);
  if (r->bit > r->size * 8) r->over = true;
  return value;
}

// Longest run of leading zeros an Exp-Golomb code of 32 bits takes.
enum { kMaxGolombZeros = 31 };

[[gnu::noinline]] uint32_t ReadUE(BitReader* r) {
  int zeros = 0;
  while (ReadBits(r, 1) == 0) {
    if (r->over || ++zeros > kMaxGolombZeros) {
      r->over = true;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  return ((1u << zeros) - 1) + ReadBits(r, zeros);
}

int32_t ReadSE(BitReader* r) {
  uint32_t code = ReadUE(r);
  int32_t half = static_cast<int32_t>((code + 1) / 2);
  return code & 1 ? half : -half;
}

// --- Packets and PES ---------------------------------------------------------

// Bits of the fourth packet byte: a payload follows, an adaptation field does.

int ChunkPID(const unsigned char* chunk) {
  return (chunk[kChunkPIDHigh] & kPIDHighMask) * 256 + chunk[kChunkPIDLow];
}

int PayloadOffset(const unsigned char* pkt) {
  if (!(pkt[3] & kHasPayloadBit)) return -1;
  int offset = kPacketHeaderSize;
  if (pkt[3] & kHasAdaptationBit) offset += 1 + pkt[kAdaptationLengthByte];
  return offset < kTSPacketSize ? offset : -1;
}

uint64_t ReadTimeStamp(const unsigned char* p) {
  return (static_cast<uint64_t>(p[0] >> 1 & 0x07) << 30) | (static_cast<uint64_t>(p[1]) << 22) |
         (static_cast<uint64_t>(p[2] >> 1) << 15) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
}

// The fixed part of a PES header with optional fields: start code prefix,
// stream id, length, two flag bytes and the length of the optional fields.
enum { kPESFixedBytes = 9, kPESFlagsByte = 7, kPESPtsFlag = 0x80 };
// Stream ids whose PES header has no optional fields: the padding stream and
// private stream 2 and the like.
enum { kPaddingStream = 0xBE, kPrivateStream2 = 0xBF, kFirstAudioOrVideo = 0xC0 };

bool ReadPESHeader(const unsigned char* p, size_t size, PESHeader* header) {
  if (size < kPESFixedBytes || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
  header->streamId = p[3];
  header->hasPts = false;
  header->pts = 0;
  if (header->streamId == kPaddingStream || header->streamId == kPrivateStream2) {
    header->headerBytes = 6;
    return true;
  }
  header->headerBytes = kPESFixedBytes + p[8];
  if (header->headerBytes > size) return false;
  if ((p[kPESFlagsByte] & kPESPtsFlag) && header->headerBytes >= kPESFixedBytes + 5) {
    header->hasPts = true;
    header->pts = static_cast<uint32_t>(ReadTimeStamp(p + kPESFixedBytes));
  }
  return true;
}

bool PacketPESHeader(const unsigned char* pkt, PESHeader* header) {
  if ((pkt[1] & (kTransportErrorBit | kUnitStartBit)) != kUnitStartBit || (pkt[3] & kScramblingMask)) return false;
  int offset = PayloadOffset(pkt);
  if (offset < 0) return false;
  PESHeader read;
  if (!ReadPESHeader(pkt + offset, static_cast<size_t>(kTSPacketSize - offset), &read)) return false;
  *header = read;
  return true;
}

bool IsAudioStreamId(int streamId) {
  return streamId >= kAudioStreamFirst && streamId <= kAudioStreamLast;
}

bool IsVideoStreamId(int streamId) {
  return streamId >= kVideoStreamFirst && streamId <= kVideoStreamLast;
}

// --- Pictures ----------------------------------------------------------------

bool FormatsDiffer(const PictureFormat& a, const PictureFormat& b) {
  if (!a.known || !b.known) return false;
  return a.aspect != b.aspect || a.displayWidth != b.displayWidth ||
         a.displayHeight != b.displayHeight || a.afd != b.afd;
}

// The shape of a picture width x height shown with samples sampleWidth wide
// and sampleHeight high.
static AspectClass ClassOfRatio(uint32_t width, uint32_t height, uint32_t sampleWidth,
                                uint32_t sampleHeight) {
  uint64_t down = static_cast<uint64_t>(height) * sampleHeight;
  if (down == 0 || width == 0 || sampleWidth == 0) return kAspectUnknown;
  uint64_t ratio = static_cast<uint64_t>(width) * sampleWidth * 1000 / down;
  if (ratio < kRatio4x3Below) return kAspect4x3;
  if (ratio < kRatio16x9Below) return kAspect16x9;
  if (ratio < kRatioWideBelow) return kAspectWide;
  return kAspectOther;
}

// Where the next start code (00 00 01) at or after from begins; size when
// there is none.
static size_t NextStartCode(const unsigned char* es, size_t size, size_t from) {
  for (size_t at = from; at + 3 <= size; at++) {
    if (es[at + 2] > 1) {
      at += 2;
      continue;
    }
    if (es[at] == 0 && es[at + 1] == 0 && es[at + 2] == 1) return at;
  }
  return size;
}

// MPEG-2 aspect_ratio_information values: square samples, 4:3, 16:9, 2.21:1.
enum { kAspectSquare = 1, kAspectCode4x3 = 2, kAspectCode16x9 = 3, kAspectCode221 = 4 };
// Bytes of a macroblock's side.
enum { kMacroblockSide = 16 };

static AspectClass ClassOfMPEG2(uint32_t code, uint32_t width, uint32_t height) {
  switch (code) {
    case kAspectSquare: return ClassOfRatio(width, height, 1, 1);
    case kAspectCode4x3: return kAspect4x3;
    case kAspectCode16x9: return kAspect16x9;
    case kAspectCode221: return kAspectWide;
    default: return kAspectUnknown;
  }
}

// The active format of user data or an SEI message that carries the DVB
// identifier "DTG1" at p (size bytes from the identifier on), or kNoAFD.
static int ReadDTG1(const unsigned char* p, size_t size) {
  if (size < 6 || memcmp(p, "DTG1", 4) != 0) return kNoAFD;
  const unsigned char kActiveFormatFlag = 0x40, kActiveFormatMask = 0x0F;
  if (!(p[4] & kActiveFormatFlag)) return kNoAFD;
  return p[5] & kActiveFormatMask;
}

// What a picture coding extension sets for the slices that follow.
struct MPEG2PictureCoding {
  int dcPrecision;
  bool framePicture;
  bool framePredFrameDCT;
  bool concealmentVectors;
};

// dct_dc_size_luminance: the code of each size (the bits, their count).
struct DCSizeCode {
  uint8_t code;
  uint8_t length;
};
static const DCSizeCode kLumaDCSizes[] = {
    {0x4, 3}, {0x0, 2}, {0x1, 2}, {0x5, 3}, {0x6, 3}, {0xE, 4},
    {0x1E, 5}, {0x3E, 6}, {0x7E, 7}, {0xFE, 8},
};

// The size of a luma DC coefficient's differential, or -1 when the bits are
// no size code.
static int ReadLumaDCSize(BitReader* r) {
  // Sizes 10 and 11 take nine bits: 111111110 and 111111111.
  if (PeekBits(r, 9) == 0x1FE) return ReadBits(r, 9), 10;
  if (PeekBits(r, 9) == 0x1FF) return ReadBits(r, 9), 11;
  for (int size = 0; size < 10; size++) {
    const DCSizeCode& c = kLumaDCSizes[size];
    if (PeekBits(r, c.length) == c.code) {
      ReadBits(r, c.length);
      return size;
    }
  }
  return -1;
}

// The mean luma of the first block of the slice whose data (after its start
// code) is at p, or -1 when it can't be read: a slice that starts past the
// first column, an MPEG-2 intra picture whose macroblocks carry concealment
// vectors.
static int FirstBlockLuma(const MPEG2PictureCoding& coding, const unsigned char* p, size_t size) {
  BitReader r = Bits(p, size);
  ReadBits(&r, 5);  // quantiser_scale_code
  while (ReadBits(&r, 1) == 1 && !r.over) ReadBits(&r, 8);
  const uint32_t kEscape = 0x008;  // macroblock_escape, 11 bits
  while (PeekBits(&r, 11) == kEscape) ReadBits(&r, 11);
  if (ReadBits(&r, 1) != 1) return -1;  // address increment other than 1
  if (ReadBits(&r, 1) == 0) {
    if (ReadBits(&r, 1) != 1) return -1;  // not an intra macroblock type
    ReadBits(&r, 5);                      // its quantiser_scale_code
  }
  if (coding.concealmentVectors) return -1;
  if (coding.framePicture && !coding.framePredFrameDCT) ReadBits(&r, 1);  // dct_type
  int dcSize = ReadLumaDCSize(&r);
  if (dcSize < 0 || r.over) return -1;
  int differential = 0;
  if (dcSize > 0) {
    int bits = static_cast<int>(ReadBits(&r, dcSize));
    differential = bits >> (dcSize - 1) ? bits : bits - (1 << dcSize) + 1;
  }
  if (r.over) return -1;
  int dc = (1 << (7 + coding.dcPrecision)) + differential;
  return dc >> coding.dcPrecision;
}

// An MPEG-2 sequence header: the picture's size in macroblocks and its shape.
static void ReadSequenceHeader(VideoContext* context, const unsigned char* p, size_t size) {
  BitReader r = Bits(p, size);
  uint32_t width = ReadBits(&r, 12);
  uint32_t height = ReadBits(&r, 12);
  uint32_t aspect = ReadBits(&r, 4);
  if (r.over) return;
  context->format = PictureFormat{true, ClassOfMPEG2(aspect, width, height), 0, 0, kNoAFD};
  context->macroblocksAcross = (width + kMacroblockSide - 1) / kMacroblockSide;
  context->macroblocks = context->macroblocksAcross * ((height + kMacroblockSide - 1) / kMacroblockSide);
}

// An MPEG-2 extension: the display size of a sequence display extension, the
// slices' coding of a picture coding extension.
static void ReadExtension(VideoContext* context, MPEG2PictureCoding* coding,
                          const unsigned char* p, size_t size) {
  BitReader r = Bits(p, size);
  uint32_t id = ReadBits(&r, 4);
  if (id == kMPEG2DisplayExt) {
    ReadBits(&r, 3);  // video_format
    if (ReadBits(&r, 1)) ReadBits(&r, 24);  // colour description
    uint32_t width = ReadBits(&r, 14);
    ReadBits(&r, 1);
    uint32_t height = ReadBits(&r, 14);
    if (!r.over && context->format.known) {
      context->format.displayWidth = static_cast<int>(width);
      context->format.displayHeight = static_cast<int>(height);
    }
  } else if (id == kMPEG2PictureExt) {
    ReadBits(&r, 16);  // f_codes
    coding->dcPrecision = static_cast<int>(ReadBits(&r, 2));
    const uint32_t kFramePicture = 3;
    coding->framePicture = ReadBits(&r, 2) == kFramePicture;
    ReadBits(&r, 1);  // top_field_first
    coding->framePredFrameDCT = ReadBits(&r, 1) != 0;
    coding->concealmentVectors = ReadBits(&r, 1) != 0;
  }
}

static void ReadMPEG2(VideoContext* context, const unsigned char* es, size_t size, PictureData* picture) {
  MPEG2PictureCoding coding = {0, true, true, false};
  const uint32_t kIntraPicture = 1;
  bool intra = false;
  for (size_t at = NextStartCode(es, size, 0); at < size;) {
    size_t next = NextStartCode(es, size, at + 3);
    if (at + 4 > size) break;
    unsigned code = es[at + 3];
    const unsigned char* body = es + at + 4;
    size_t bodySize = next - at - 4;
    if (code == kMPEG2Sequence) {
      ReadSequenceHeader(context, body, bodySize);
      picture->format = context->format;
    } else if (code == kMPEG2Extension) {
      ReadExtension(context, &coding, body, bodySize);
      picture->format = context->format;
    } else if (code == kMPEG2UserData) {
      int afd = ReadDTG1(body, bodySize);
      if (afd != kNoAFD) context->format.afd = afd;
      if (afd != kNoAFD && picture->format.known) picture->format.afd = afd;
    } else if (code == kMPEG2Picture) {
      BitReader r = Bits(body, bodySize);
      ReadBits(&r, 10);  // temporal_reference
      intra = ReadBits(&r, 3) == kIntraPicture;
    } else if (code >= kMPEG2FirstSlice && code <= kMPEG2LastSlice) {
      uint32_t bytes = static_cast<uint32_t>(next - at);
      picture->sliceBytes += bytes;
      if (bytes > picture->largestSlice) picture->largestSlice = bytes;
      int luma = intra ? FirstBlockLuma(coding, body, bodySize) : -1;
      if (luma >= 0) {
        picture->slicesRead++;
        if (luma <= kDarkLuma) picture->darkSlices++;
      }
    }
    at = next;
  }
  picture->macroblocks = context->macroblocks;
  picture->macroblocksAcross = context->macroblocksAcross;
}

// Bytes of a parameter set or SEI message read after removing the emulation
// prevention bytes: far more than either holds.
enum { kNalCopyBytes = 512 };

// Copies the NAL unit at p (size bytes, after its header byte) into out
// without its emulation prevention bytes (00 00 03); returns the bytes copied.
static size_t Unescape(const unsigned char* p, size_t size, unsigned char* out) {
  size_t n = 0;
  int zeros = 0;
  for (size_t k = 0; k < size && n < kNalCopyBytes; k++) {
    if (zeros >= 2 && p[k] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[k] == 0 ? zeros + 1 : 0;
    out[n++] = p[k];
  }
  return n;
}

// Skips a scaling list of count entries in a parameter set.
static void SkipScalingList(BitReader* r, int count) {
  int last = 8, next = 8;
  for (int k = 0; k < count && !r->over; k++) {
    if (next != 0) next = static_cast<int>((last + static_cast<int64_t>(ReadSE(r)) % 256 + 512) % 256);
    last = next == 0 ? last : next;
  }
}

// Profiles whose parameter sets carry the chroma format and scaling lists.
static bool HighProfile(uint32_t profile) {
  static const uint8_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  for (uint8_t p : kProfiles)
    if (profile == p) return true;
  return false;
}

// Sample aspect ratios of aspect_ratio_idc 1 to 16.
struct SampleAspect {
  uint8_t width, height;
};
static const SampleAspect kSampleAspects[] = {
    {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3}, {3, 2}, {2, 1},
};
enum { kExtendedSAR = 255 };

// The parts of a sequence parameter set up to the cropping.
static bool SkipToPictureSize(BitReader* r) {
  uint32_t profile = ReadBits(r, 8);
  ReadBits(r, 16);  // constraint flags, level
  ReadUE(r);        // seq_parameter_set_id
  if (HighProfile(profile)) {
    uint32_t chroma = ReadUE(r);
    if (chroma == 3) ReadBits(r, 1);
    ReadUE(r);
    ReadUE(r);
    ReadBits(r, 1);
    if (ReadBits(r, 1)) {
      for (int k = 0; k < (chroma != 3 ? 8 : 12); k++)
        if (ReadBits(r, 1)) SkipScalingList(r, k < 6 ? 16 : 64);
    }
  }
  ReadUE(r);  // log2_max_frame_num_minus4
  uint32_t pocType = ReadUE(r);
  if (pocType == 0) {
    ReadUE(r);
  } else if (pocType == 1) {
    ReadBits(r, 1);
    ReadSE(r);
    ReadSE(r);
    uint32_t cycle = ReadUE(r);
    const uint32_t kMaxCycle = 255;
    if (cycle > kMaxCycle) return false;
    for (uint32_t k = 0; k < cycle; k++) ReadSE(r);
  }
  ReadUE(r);        // max_num_ref_frames
  ReadBits(r, 1);   // gaps_in_frame_num_value_allowed_flag
  return !r->over;
}

static void ReadSPS(VideoContext* context, const unsigned char* p, size_t size) {
  static unsigned char rbsp[kNalCopyBytes];
  BitReader r = Bits(rbsp, Unescape(p, size, rbsp));
  if (!SkipToPictureSize(&r)) return;
  uint32_t widthMbs = ReadUE(&r) + 1;
  uint32_t heightUnits = ReadUE(&r) + 1;
  uint32_t frameMbsOnly = ReadBits(&r, 1);
  if (!frameMbsOnly) ReadBits(&r, 1);
  ReadBits(&r, 1);  // direct_8x8_inference_flag
  uint32_t crop[4] = {0, 0, 0, 0};
  if (ReadBits(&r, 1))
    for (uint32_t& c : crop) c = ReadUE(&r);
  uint32_t heightMbs = heightUnits * (2 - frameMbsOnly);
  // Cropping counts pairs of samples (4:2:0) across and pairs of lines down
  // (twice that for field pictures).
  uint32_t width = widthMbs * kMacroblockSide - 2 * (crop[0] + crop[1]);
  uint32_t height = heightMbs * kMacroblockSide - 2 * (2 - frameMbsOnly) * (crop[2] + crop[3]);
  uint32_t sampleWidth = 1, sampleHeight = 1;
  if (ReadBits(&r, 1) && ReadBits(&r, 1)) {  // VUI, and in it the aspect ratio
    uint32_t idc = ReadBits(&r, 8);
    if (idc == kExtendedSAR) {
      sampleWidth = ReadBits(&r, 16);
      sampleHeight = ReadBits(&r, 16);
    } else if (idc >= 1 && idc <= sizeof kSampleAspects / sizeof kSampleAspects[0]) {
      sampleWidth = kSampleAspects[idc - 1].width;
      sampleHeight = kSampleAspects[idc - 1].height;
    }
  }
  if (r.over || width > widthMbs * kMacroblockSide || height > heightMbs * kMacroblockSide) return;
  int afd = context->format.afd;
  context->format = PictureFormat{true, ClassOfRatio(width, height, sampleWidth, sampleHeight), 0, 0, afd};
  context->macroblocks = widthMbs * heightMbs;
  context->macroblocksAcross = widthMbs;
}

// SEI payload type of registered user data, and the country and provider
// codes that open DVB's active format description in it.
enum { kSEIRegisteredUserData = 4, kCountryUSA = 0xB5, kProviderATSC = 0x0031 };

static void ReadSEI(VideoContext* context, const unsigned char* p, size_t size) {
  static unsigned char rbsp[kNalCopyBytes];
  size_t n = Unescape(p, size, rbsp);
  size_t at = 0;
  while (at + 2 <= n) {
    uint32_t type = 0, length = 0;
    while (at < n && rbsp[at] == 0xFF) type += rbsp[at++];
    if (at < n) type += rbsp[at++];
    while (at < n && rbsp[at] == 0xFF) length += rbsp[at++];
    if (at < n) length += rbsp[at++];
    if (at + length > n) return;
    const unsigned char* m = rbsp + at;
    if (type == kSEIRegisteredUserData && length >= 3 && m[0] == kCountryUSA &&
        (m[1] << 8 | m[2]) == kProviderATSC) {
      int afd = ReadDTG1(m + 3, length - 3);
      if (afd != kNoAFD) context->format.afd = afd;
    }
    at += length;
  }
}

static void ReadH264(VideoContext* context, const unsigned char* es, size_t size, PictureData* picture) {
  for (size_t at = NextStartCode(es, size, 0); at < size;) {
    size_t next = NextStartCode(es, size, at + 3);
    if (at + 4 > size) break;
    // A zero byte ahead of the next start code belongs to it (00 00 00 01).
    size_t end = next < size && es[next - 1] == 0 ? next - 1 : next;
    const unsigned char* body = es + at + 4;
    size_t bodySize = end > at + 4 ? end - at - 4 : 0;
    const unsigned kTypeMask = 0x1F;
    unsigned type = es[at + 3] & kTypeMask;
    if (type == kNalSPS) {
      ReadSPS(context, body, bodySize);
      picture->format = context->format;
    } else if (type == kNalSEI) {
      ReadSEI(context, body, bodySize);
      if (picture->format.known) picture->format.afd = context->format.afd;
    } else if (type == kNalSlice || type == kNalIDR) {
      uint32_t bytes = static_cast<uint32_t>(bodySize + 1);
      picture->sliceBytes += bytes;
      if (bytes > picture->largestSlice) picture->largestSlice = bytes;
    }
    at = next;
  }
  picture->macroblocks = context->macroblocks;
  picture->macroblocksAcross = context->macroblocksAcross;
}

void ReadPicture(VideoContext* context, const unsigned char* es, size_t size, PictureData* picture) {
  *picture = PictureData{};
  picture->format.aspect = kAspectUnknown;
  picture->format.afd = kNoAFD;
  if (context->kind == kVideoMPEG2) ReadMPEG2(context, es, size, picture);
  if (context->kind == kVideoH264) ReadH264(context, es, size, picture);
}

// --- Sound -------------------------------------------------------------------

// MPEG audio layer II: bit rates (kbit/s) of MPEG-1 and of the lower sample
// rates of MPEG-2, sample rates, samples per frame.
static const uint16_t kLayer2Rates[2][15] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
};
static const uint32_t kMPEGSampleRates[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
enum { kLayer2Samples = 1152, kLayer2BytesPerKbit = 144 };
// The mode field's value for a single channel, and for joint stereo.
enum { kModeJoint = 1, kModeMono = 3 };

static bool ReadLayer2(const unsigned char* p, AudioFrame* frame) {
  const unsigned kLayerBits = 0x06, kLayerII = 0x04;
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || (p[1] & kLayerBits) != kLayerII) return false;
  int mpeg1 = p[1] >> 3 & 1;
  if (!mpeg1 && !(p[1] & 0x10)) return false;  // MPEG 2.5
  uint32_t rateIndex = p[2] >> 4, srIndex = p[2] >> 2 & 3;
  if (rateIndex == 0 || rateIndex == 15 || srIndex == 3) return false;
  frame->kind = kAudioMP2;
  frame->sampleRate = kMPEGSampleRates[mpeg1][srIndex];
  frame->bytes = kLayer2BytesPerKbit * 1000u * kLayer2Rates[mpeg1][rateIndex] / frame->sampleRate +
                 (p[2] >> 1 & 1);
  frame->samples = kLayer2Samples;
  frame->channels = (p[3] >> 6) == kModeMono ? 1 : 2;
  return true;
}

// AC-3: the syncword, bit rates (kbit/s) by frmsizecod / 2, sample rates, and
// the full-bandwidth channels of each audio coding mode.
enum { kAC3Sync0 = 0x0B, kAC3Sync1 = 0x77, kAC3Samples = 1536, kAC3MaxBsid = 8 };
static const uint16_t kAC3Rates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                       192, 224, 256, 320, 384, 448, 512, 576, 640};
static const uint32_t kAC3SampleRates[3] = {48000, 44100, 32000};
static const uint8_t kAC3Channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// The bit stream information of AC-3 up to lfeon: its mode and whether the
// low-frequency channel is on.
static void ReadAC3Mode(BitReader* r, uint32_t* acmod, uint32_t* lfeon) {
  ReadBits(r, 5 + 3);  // bsid, bsmod
  *acmod = ReadBits(r, 3);
  if ((*acmod & 1) && *acmod != 1) ReadBits(r, 2);  // cmixlev
  if (*acmod & 4) ReadBits(r, 2);                    // surmixlev
  if (*acmod == 2) ReadBits(r, 2);                   // dsurmod
  *lfeon = ReadBits(r, 1);
}

static bool ReadAC3(const unsigned char* p, AudioFrame* frame) {
  if (p[0] != kAC3Sync0 || p[1] != kAC3Sync1) return false;
  uint32_t fscod = p[4] >> 6, code = p[4] & 0x3F;
  if (fscod == 3 || code >= 2 * sizeof kAC3Rates / sizeof kAC3Rates[0]) return false;
  if ((p[5] >> 3) > kAC3MaxBsid) return false;
  uint32_t rate = kAC3Rates[code / 2];
  uint32_t words = fscod == 0 ? 2 * rate : fscod == 2 ? 3 * rate : rate * 96000 / 44100 + (code & 1);
  BitReader r = Bits(p + 5, 4);
  uint32_t acmod, lfeon;
  ReadAC3Mode(&r, &acmod, &lfeon);
  frame->kind = kAudioAC3;
  frame->bytes = 2 * words;
  frame->samples = kAC3Samples;
  frame->sampleRate = kAC3SampleRates[fscod];
  frame->channels = kAC3Channels[acmod] + static_cast<int>(lfeon);
  return true;
}

// AAC in ADTS: sample rates by index, channels by channel configuration.
static const uint32_t kAACSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000, 7350};
static const uint8_t kAACChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
enum { kAACSamples = 1024, kADTSHeaderBytes = 7, kADTSCRCBytes = 2 };

static bool ReadADTS(const unsigned char* p, AudioFrame* frame) {
  if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
  uint32_t srIndex = p[2] >> 2 & 0x0F;
  uint32_t config = (p[2] & 1) << 2 | p[3] >> 6;
  uint32_t length = (p[3] & 3u) << 11 | static_cast<uint32_t>(p[4]) << 3 | p[5] >> 5;
  if (srIndex >= sizeof kAACSampleRates / sizeof kAACSampleRates[0] || length < kADTSHeaderBytes)
    return false;
  frame->kind = kAudioAAC;
  frame->bytes = length;
  frame->samples = kAACSamples * ((p[6] & 3u) + 1);
  frame->sampleRate = kAACSampleRates[srIndex];
  frame->channels = kAACChannels[config];
  return true;
}

bool ReadAudioHeader(const unsigned char* p, size_t size, AudioFrame* frame) {
  if (size < kAudioHeaderBytes) return false;
  *frame = AudioFrame{};
  return ReadLayer2(p, frame) || ReadAC3(p, frame) || ReadADTS(p, frame);
}

// Layer II bit allocation: bits per subband's allocation in the tables of
// MPEG-1 (chosen by sample rate and bit rate per channel) and of MPEG-2's
// lower sample rates, each as the subband counts of 4, 3 and 2 bits.
struct AllocationTable {
  uint8_t four, three, two;
};
static const AllocationTable kAllocationTables[5] = {
    {11, 12, 4}, {11, 12, 7}, {2, 6, 0}, {2, 10, 0}, {4, 7, 19},
};
enum { kMaxSubbands = 32, kJointBoundStep = 4 };
// Scale factor indexes run from 0 (2.0, +6 dB) down by 2 dB a step.
enum { kScaleFactorTopDb = 6, kScaleFactorDbStep = 2 };

static const AllocationTable& ChooseAllocation(const AudioFrame& frame, bool mpeg1, uint32_t kbits) {
  uint32_t perChannel = kbits / static_cast<uint32_t>(frame.channels);
  if (!mpeg1) return kAllocationTables[4];
  const uint32_t k48 = 48000, k32 = 32000;
  if ((frame.sampleRate == k48 && perChannel >= 56) || (perChannel >= 56 && perChannel <= 80))
    return kAllocationTables[0];
  if (frame.sampleRate != k48 && perChannel >= 96) return kAllocationTables[1];
  if (frame.sampleRate != k32 && perChannel <= 48) return kAllocationTables[2];
  return kAllocationTables[3];
}

static int NumberOfAllocationBits(const AllocationTable& table, int subband) {
  if (subband < table.four) return 4;
  if (subband < table.four + table.three) return 3;
  return 2;
}

static int Layer2Level(const AudioFrame& frame, const unsigned char* p, size_t size) {
  const unsigned kFreeFormat = 0, kBadRate = 15;
  if (size < kAudioHeaderBytes || (p[2] >> 4) == kFreeFormat || (p[2] >> 4) == kBadRate) return kLevelNothing;
  bool mpeg1 = (p[1] >> 3 & 1) != 0;
  uint32_t kbits = kLayer2Rates[mpeg1][p[2] >> 4];
  const AllocationTable& table = ChooseAllocation(frame, mpeg1, kbits);
  int subbands = table.four + table.three + table.two;
  int channels = frame.channels;
  int bound = subbands;
  if ((p[3] >> 6) == kModeJoint) bound = kJointBoundStep * ((p[3] >> 4 & 3) + 1);
  if (bound > subbands) bound = subbands;
  BitReader r = Bits(p, size);
  ReadBits(&r, 32);
  if (!(p[1] & 1)) ReadBits(&r, 16);  // CRC
  uint8_t allocation[2][kMaxSubbands] = {};
  for (int sb = 0; sb < subbands; sb++) {
    int bits = NumberOfAllocationBits(table, sb);
    for (int ch = 0; ch < channels; ch++) {
      if (sb < bound || ch == 0) allocation[ch][sb] = static_cast<uint8_t>(ReadBits(&r, bits));
      if (sb >= bound && ch == 1) allocation[1][sb] = allocation[0][sb];
    }
  }
  uint8_t scfsi[2][kMaxSubbands] = {};
  for (int sb = 0; sb < subbands; sb++)
    for (int ch = 0; ch < channels; ch++)
      if (allocation[ch][sb]) scfsi[ch][sb] = static_cast<uint8_t>(ReadBits(&r, 2));
  // Scale factors kept per scfsi value: three, two, one, two.
  static const uint8_t kScaleFactors[4] = {3, 2, 1, 2};
  int smallest = -1;
  for (int sb = 0; sb < subbands; sb++) {
    for (int ch = 0; ch < channels; ch++) {
      if (!allocation[ch][sb]) continue;
      for (int k = 0; k < kScaleFactors[scfsi[ch][sb]]; k++) {
        int index = static_cast<int>(ReadBits(&r, 6));
        if (smallest < 0 || index < smallest) smallest = index;
      }
    }
  }
  if (r.over || smallest < 0) return kLevelNothing;
  return kScaleFactorTopDb - kScaleFactorDbStep * smallest;
}

// AC-3 exponents: the largest (the quietest a coefficient can be), the
// decibels of one step, the mantissa bins before the first coupling band and
// per band, and exponent strategies.
enum { kAC3QuietestExponent = 24, kAC3DbPerExponent = 6, kAC3FirstBin = 37, kAC3BinsPerBand = 12 };
enum { kExponentReuse = 0 };

// Decodes count groups of three exponent differences after the absolute
// exponent first; returns the smallest exponent met.
static int SmallestExponent(BitReader* r, int first, int groups) {
  int exponent = first, smallest = first;
  for (int g = 0; g < groups && !r->over; g++) {
    int value = static_cast<int>(ReadBits(r, 7));
    const int kSteps = 5, kCentre = 2;
    int steps[3] = {value / (kSteps * kSteps), value / kSteps % kSteps, value % kSteps};
    for (int d : steps) {
      exponent += d - kCentre;
      if (exponent < smallest) smallest = exponent;
    }
  }
  return smallest;
}

static int AC3Level(const unsigned char* p, size_t size) {
  BitReader r = Bits(p, size);
  ReadBits(&r, 40);  // syncinfo
  uint32_t acmod, lfeon;
  ReadAC3Mode(&r, &acmod, &lfeon);
  int channels = kAC3Channels[acmod];
  ReadBits(&r, 5);  // dialnorm
  if (ReadBits(&r, 1)) ReadBits(&r, 8);
  if (ReadBits(&r, 1)) ReadBits(&r, 8);
  if (ReadBits(&r, 1)) ReadBits(&r, 7);
  if (acmod == 0) {
    ReadBits(&r, 5);
    if (ReadBits(&r, 1)) ReadBits(&r, 8);
    if (ReadBits(&r, 1)) ReadBits(&r, 8);
    if (ReadBits(&r, 1)) ReadBits(&r, 7);
  }
  ReadBits(&r, 2);                        // copyrightb, origbs
  if (ReadBits(&r, 1)) ReadBits(&r, 14);  // timecod1 or xbsi1
  if (ReadBits(&r, 1)) ReadBits(&r, 14);  // timecod2 or xbsi2
  if (ReadBits(&r, 1)) ReadBits(&r, 8 * (static_cast<int>(ReadBits(&r, 6)) + 1));
  // The first audio block, which carries every exponent afresh.
  ReadBits(&r, 2 * channels);  // blksw, dithflag
  if (ReadBits(&r, 1)) ReadBits(&r, 8);
  if (acmod == 0 && ReadBits(&r, 1)) ReadBits(&r, 8);
  bool coupling = false;
  bool inCoupling[5] = {};
  int beginBand = 0, endBand = 0;
  if (ReadBits(&r, 1) && ReadBits(&r, 1)) {
    coupling = true;
    for (int ch = 0; ch < channels; ch++) inCoupling[ch] = ReadBits(&r, 1) != 0;
    bool phaseFlags = acmod == 2 && ReadBits(&r, 1);
    beginBand = static_cast<int>(ReadBits(&r, 4));
    endBand = static_cast<int>(ReadBits(&r, 4)) + 3;
    int subbands = endBand - beginBand;
    int bands = subbands;
    for (int b = 1; b < subbands; b++) bands -= static_cast<int>(ReadBits(&r, 1));
    bool anyCoordinates = false;
    for (int ch = 0; ch < channels; ch++) {
      if (!inCoupling[ch] || !ReadBits(&r, 1)) continue;
      anyCoordinates = true;
      ReadBits(&r, 2);
      ReadBits(&r, 8 * bands);
    }
    if (phaseFlags && anyCoordinates) ReadBits(&r, bands);
  }
  if (acmod == 2 && ReadBits(&r, 1)) ReadBits(&r, !coupling || beginBand > 2 ? 4 : beginBand > 0 ? 3 : 2);
  uint32_t couplingStrategy = coupling ? ReadBits(&r, 2) : static_cast<uint32_t>(kExponentReuse);
  uint32_t strategy[5];
  for (int ch = 0; ch < channels; ch++) strategy[ch] = ReadBits(&r, 2);
  if (lfeon) ReadBits(&r, 1);
  int bandwidth[5] = {};
  for (int ch = 0; ch < channels; ch++)
    if (strategy[ch] != kExponentReuse && !inCoupling[ch]) bandwidth[ch] = static_cast<int>(ReadBits(&r, 6));
  int smallest = kAC3QuietestExponent;
  int couplingStart = kAC3FirstBin + kAC3BinsPerBand * beginBand;
  if (coupling && couplingStrategy != kExponentReuse) {
    int first = static_cast<int>(ReadBits(&r, 4)) << 1;
    int groups = (kAC3BinsPerBand * (endBand - beginBand)) / (3 << (couplingStrategy - 1));
    int e = SmallestExponent(&r, first, groups);
    if (e < smallest) smallest = e;
  }
  for (int ch = 0; ch < channels; ch++) {
    if (strategy[ch] == kExponentReuse) continue;
    int end = inCoupling[ch] ? couplingStart : kAC3FirstBin + 3 * (bandwidth[ch] + 12);
    int groupSize = 3 << (strategy[ch] - 1);
    int groups = (end - 1 + groupSize - 3) / groupSize;
    int e = SmallestExponent(&r, static_cast<int>(ReadBits(&r, 4)), groups);
    if (e < smallest) smallest = e;
    ReadBits(&r, 2);  // gainrng
  }
  if (r.over) return kLevelNothing;
  if (smallest < 0) smallest = 0;
  return smallest >= kAC3QuietestExponent ? kLevelNothing : -kAC3DbPerExponent * smallest;
}

// AAC: the raw data block's element types, window sequence of eight short
// windows, the global gain that stands for a scale of 1.0, and the decibels
// of one step of it (a quarter of 6 dB, rounded up).
enum { kAACSingle = 0, kAACPair = 1, kAACLowFrequency = 3, kAACEightShort = 2 };
enum { kAACUnityGain = 100, kAACDbPerGainStepTimes2 = 3 };

// The ics_info of AAC: the number of scale factor bands coded.
static uint32_t ReadICSInfo(BitReader* r) {
  ReadBits(r, 1);
  uint32_t sequence = ReadBits(r, 2);
  ReadBits(r, 1);
  if (sequence == kAACEightShort) {
    uint32_t bands = ReadBits(r, 4);
    ReadBits(r, 7);
    return bands;
  }
  uint32_t bands = ReadBits(r, 6);
  ReadBits(r, 1);  // predictor_data_present: never set in the low complexity profile
  return bands;
}

static int AACLevel(const unsigned char* p, size_t size) {
  BitReader r = Bits(p, size);
  ReadBits(&r, 8 * kADTSHeaderBytes);
  if (!(p[1] & 1)) ReadBits(&r, 8 * kADTSCRCBytes);
  uint32_t element = ReadBits(&r, 3);
  ReadBits(&r, 4);  // element_instance_tag
  uint32_t bands = 0, gain = 0;
  if (element == kAACPair) {
    if (ReadBits(&r, 1)) {  // common_window
      bands = ReadICSInfo(&r);
      uint32_t mask = ReadBits(&r, 2);
      if (mask == 1) ReadBits(&r, static_cast<int>(bands));
      gain = ReadBits(&r, 8);
    } else {
      gain = ReadBits(&r, 8);
      bands = ReadICSInfo(&r);
    }
  } else if (element == kAACSingle || element == kAACLowFrequency) {
    gain = ReadBits(&r, 8);
    bands = ReadICSInfo(&r);
  } else {
    return kLevelNothing;
  }
  if (r.over || bands == 0) return kLevelNothing;
  return (static_cast<int>(gain) - kAACUnityGain) * kAACDbPerGainStepTimes2 / 2;
}

int AudioLevel(const AudioFrame& frame, const unsigned char* p, size_t size) {
  if (size > frame.bytes) size = frame.bytes;
  switch (frame.kind) {
    case kAudioMP2: return Layer2Level(frame, p, size);
    case kAudioAC3: return AC3Level(p, size);
    case kAudioAAC: return AACLevel(p, size);
    default: return kLevelNothing;
  }
}

VideoKind KindOfVideo(const unsigned char* es, size_t size) {
  for (size_t at = NextStartCode(es, size, 0); at + 4 <= size; at = NextStartCode(es, size, at + 3)) {
    unsigned code = es[at + 3];
    if (code == kMPEG2Sequence || code == kMPEG2Picture) return kVideoMPEG2;
    const unsigned kForbiddenBit = 0x80, kTypeMask = 0x1F;
    unsigned type = code & kTypeMask;
    if (!(code & kForbiddenBit) && (type == kNalSPS || type == kNalIDR)) return kVideoH264;
  }
  return kVideoUnknown;
}
