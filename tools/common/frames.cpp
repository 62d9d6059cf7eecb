// The video frames of a programme, found in its video PID's packets.
#include "frames.h"

#include <cstring>

#include "format.h"

namespace tools {

// Whether the byte after a start code prefix (and the one after it) opens an
// access unit of codec.
static bool OpensAccessUnit(VideoCodec codec, unsigned code, int following) {
  if (codec == VideoCodec::kMPEG2) return code == 0x00 || code == 0xB3 || code == 0xB8;
  if (codec != VideoCodec::kH264 || (code & 0x80)) return false;
  unsigned type = code & 0x1F;
  if (type == 9 || type == 7 || type == 8 || type == 6) return true;
  // A slice whose first_mb_in_slice is 0 (its ue(v) code is the single bit 1).
  return (type == 1 || type == 5) && following >= 0 && (following & 0x80);
}

bool PayloadStartsAccessUnit(VideoCodec codec, const unsigned char* p, size_t length) {
  for (size_t i = 0; i + 3 < length; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      int following = i + 4 < length ? p[i + 4] : -1;
      if (OpensAccessUnit(codec, p[i + 3], following)) return true;
    }
  }
  return false;
}

// Exp-Golomb and fixed-width fields of an H.264 header whose emulation
// prevention bytes are already removed. Reading past the end sets failed.
namespace {
struct BitReader {
  const unsigned char* data;
  size_t length;
  size_t bit = 0;
  bool failed = false;

  unsigned Bit() {
    if (bit >= length * 8) {
      failed = true;
      return 0;
    }
    unsigned value = (data[bit / 8] >> (7 - bit % 8)) & 1;
    ++bit;
    return value;
  }
  unsigned Bits(int n) {
    unsigned value = 0;
    while (n-- > 0) value = value << 1 | Bit();
    return value;
  }
  unsigned Ue() {
    int leading = 0;
    while (!failed && Bit() == 0) {
      if (++leading > 31) {
        failed = true;
        return 0;
      }
    }
    if (failed) return 0;
    return (1u << leading) - 1 + Bits(leading);
  }
  int Se() {
    unsigned k = Ue();
    return (k & 1) ? int((k + 1) / 2) : -int(k / 2);
  }
};
}  // namespace

void FrameFinder::Start(VideoCodec codec, FrameHandler handler, void* context, FrameHandler started) {
  *this = FrameFinder();
  codec_ = codec;
  handler_ = handler;
  started_ = started;
  context_ = context;
}

bool FrameFinder::TakePESHeader(const unsigned char** data, size_t* length) {
  while (*length > 0) {
    size_t needed = pesHeaderFilled_ < 9 ? 9 : 9 + pesHeader_[8];
    if (pesHeaderFilled_ == needed) break;
    size_t n = needed - pesHeaderFilled_;
    if (n > *length) n = *length;
    memcpy(pesHeader_ + pesHeaderFilled_, *data, n);
    pesHeaderFilled_ += n;
    *data += n;
    *length -= n;
    if (pesHeaderFilled_ == 9) {
      const unsigned char* h = pesHeader_;
      if (h[0] != 0 || h[1] != 0 || h[2] != 1 || (h[6] & 0xC0) != 0x80) {
        pesOk_ = false;  // no PES header we can read: wait for the next start
        return false;
      }
    }
  }
  if (pesHeaderFilled_ < 9 || pesHeaderFilled_ < size_t(9) + pesHeader_[8]) return false;
  const unsigned char* h = pesHeader_;
  unsigned flags = h[7] >> 6;
  pesHasPts_ = pesHasDts_ = false;
  if (flags >= 2 && h[8] >= 5) {
    pesPts_ = ReadTimeStamp(h + 9);
    pesHasPts_ = true;
    if (flags == 3 && h[8] >= 10) {
      pesDts_ = ReadTimeStamp(h + 14);
      pesHasDts_ = true;
    }
  }
  inPESHeader_ = false;
  return true;
}

void FrameFinder::Feed(off_t chunkPosition, const unsigned char* pkt) {
  lastVideoChunkEnd_ = chunkPosition + kTSChunkSize;
  if (PacketScrambled(pkt)) {
    ++scrambled_;
    return;
  }
  if (PacketHasError(pkt)) return;
  int offset = PacketPayloadOffset(pkt);
  if (offset < 0) return;
  const unsigned char* data = pkt + offset;
  size_t length = kTSPacketSize - offset;
  chunk_ = chunkPosition;
  packet_ = pkt;
  if (PacketStartsUnit(pkt)) {
    pesOk_ = true;
    inPESHeader_ = true;
    pesHeaderFilled_ = 0;
    pesStartChunk_ = chunkPosition;
    pesNonZeroSeen_ = false;
    pesCarriedZeros_ = zeros_;
    // PES_packet_length counts the bytes behind its own field (6 bytes in).
    long pesLength = length >= 6 ? long(data[4]) << 8 | data[5] : 0;
    pesLengthGiven_ = pesLength != 0;
    pesBytesLeft_ = pesLength + 6;
  }
  if (pesLengthGiven_) pesBytesLeft_ -= long(length);
  if (!pesOk_) return;
  if (inPESHeader_ && !TakePESHeader(&data, &length)) return;
  ScanPayload(data, length);
}

void FrameFinder::ScanPayload(const unsigned char* p, size_t length) {
  const int base = int(p - packet_);  // offset of p[0] in its packet
  for (size_t i = 0; i < length; ++i) {
    if (delimiterEnds_) {
      // The byte after an access unit delimiter's header ends it: parameter
      // sets put into the access unit go behind it.
      delimiterEnds_ = false;
      if (candidate_) {
        next_.headerChunk = chunk_;
        next_.headerByte = base + int(i) + 1;
      }
    }
    if (capturing_) CaptureByte(p[i]);
    if (zeros_ == 0 && !expectCode_ && !collecting_ && !capturing_ && i + 2 < length) {
      // Outside a start code, skip ahead three bytes at a time while the
      // byte looked at can be no part of a start code prefix: one above 1,
      // or a 1 without two zeros ahead of it. The last two bytes are always
      // looked at one by one, as a prefix may go on in the next packet.
      size_t k = i + 2;
      while (k < length && (p[k] > 1 || (p[k] == 1 && (p[k - 1] | p[k - 2])))) k += 3;
      size_t resume = k < length ? k - 2 : length - 2;
      if (resume > i) {
        pesNonZeroSeen_ = true;  // a byte above zero was passed over
        i = resume;
      }
    }
    unsigned b = p[i];
    if (expectCode_) {
      expectCode_ = false;
      zeros_ = 0;
      if (b) pesNonZeroSeen_ = true;
      OnStartCode(b);
      if (capture_) CaptureStartCode(b);
      continue;
    }
    if (b == 0) {
      if (zeros_ == pesCarriedZeros_ && zeros_ > 0 && !pesNonZeroSeen_) {
        pesZeroChunk_ = chunk_;
        pesZeroByte_ = base + int(i);
      }
      if (zeros_++ == 0) {
        zeroRunChunk_ = chunk_;
        zeroRunByte_ = base + int(i);
      }
      if (collecting_) {
        collect_[collected_++] = 0;
        ++collectZeros_;
        if (collected_ == collectWant_) CollectedAll();
      }
      continue;
    }
    if (b == 1 && zeros_ >= 2) {
      if (collecting_) CollectedAll();
      codePosition_ = pesNonZeroSeen_ ? zeroRunChunk_ : pesStartChunk_;
      codeChunk_ = zeroRunChunk_;
      codeByte_ = zeroRunByte_;
      codeOpensPES_ = !pesNonZeroSeen_;
      if (codeOpensPES_ && pesCarriedZeros_ > 0 && zeros_ - pesCarriedZeros_ >= 2) {
        codeChunk_ = pesZeroChunk_;  // the zeros before belong to the packet before
        codeByte_ = pesZeroByte_;
      }
      pesCarriedZeros_ = 0;
      expectCode_ = true;
      zeros_ = 0;
      continue;
    }
    zeros_ = 0;
    pesNonZeroSeen_ = true;
    if (collecting_) {
      if (b == 3 && collectZeros_ >= 2 && codec_ == VideoCodec::kH264) {
        collectZeros_ = 0;  // emulation prevention byte
        continue;
      }
      collectZeros_ = 0;
      collect_[collected_++] = b;
      if (collected_ == collectWant_) CollectedAll();
    }
  }
}

void FrameFinder::StartCollecting(Collecting what, size_t bytes) {
  collecting_ = what;
  collected_ = 0;
  collectWant_ = bytes;
  collectZeros_ = 0;
  collectPosition_ = codePosition_;
}

void FrameFinder::OpenCandidate(off_t position) {
  candidate_ = true;
  next_ = FoundFrame();
  next_.position = position;
  next_.unitChunk = next_.headerChunk = codeChunk_;
  next_.unitByte = next_.headerByte = codeByte_;
  next_.opensPES = codeOpensPES_;
  next_.pesChunk = pesStartChunk_;
  captureLength_ = 0;
  capturing_ = captureFailed_ = false;
  captureHasSequence_ = captureHasPictureParameters_ = false;
  if (pesHasPts_) {
    next_.hasPts = true;
    next_.pts = pesPts_;
    next_.hasDts = pesHasDts_;
    next_.dts = pesDts_;
    pesHasPts_ = pesHasDts_ = false;
  }
}

void FrameFinder::OnStartCode(unsigned code) {
  if (codec_ == VideoCodec::kMPEG2) {
    if (code == 0xB7) currentEnded_ = haveCurrent_ && !candidate_;
    if (awaitingExtension_) {
      if (code == 0xB5) {
        StartCollecting(kPictureExtension, 3);
        return;
      }
      awaitingExtension_ = false;  // MPEG-1: no extension, a frame picture
      CommitPicture(pendingType_, 0, -1);
    }
    if (code == 0xB3 || code == 0xB8) {
      if (!candidate_) OpenCandidate(codePosition_);
      if (code == 0xB3) {
        next_.hasSequenceHeader = next_.hasPictureParameters = true;
        sawSequence_ = sawPictureParameters_ = true;
      }
    } else if (code == 0x00) {
      if (!candidate_) OpenCandidate(codePosition_);
      StartCollecting(kPictureHeader, 2);
    }
    return;
  }
  if (codec_ != VideoCodec::kH264 || (code & 0x80)) return;
  unsigned type = code & 0x1F;
  if (type == 10 || type == 11) currentEnded_ = haveCurrent_ && !candidate_;
  if (type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18)) {
    if (!candidate_) {
      OpenCandidate(codePosition_);
      delimiterEnds_ = type == 9;
    }
    if (type == 7) {
      next_.hasSequenceHeader = true;
      sawSequence_ = true;
      StartCollecting(kSPS, kCollectMax);
    } else if (type == 8) {
      next_.hasPictureParameters = true;
      sawPictureParameters_ = true;
    }
  } else if (type == 1 || type == 5) {
    collectCode_ = code;
    StartCollecting(kSlice, 24);
  }
}

// Header capture. Every byte scanned while a header is kept is appended, the
// start codes that follow it included; one that ends the header takes its
// prefix and itself off again (4 bytes), leaving at most (MPEG-2) a zero that
// belongs to the next start code. MPEG-2: a sequence header and the extensions right
// behind it. H.264: each sequence or picture parameter set of the access unit.
// Runs after OnStartCode, which may have opened an access unit and so begun
// a new set.
void FrameFinder::CaptureStartCode(unsigned code) {
  const bool mpeg2 = codec_ == VideoCodec::kMPEG2;
  const unsigned type = code & 0x1F;
  const bool header = mpeg2 ? code == 0xB3 : !(code & 0x80) && (type == 7 || type == 8);
  const bool continues = capturing_ && (mpeg2 ? code == 0xB5 : header);
  if (!continues) {
    if (capturing_ && captureLength_ >= 4) captureLength_ -= 4;
    capturing_ = false;
    if (!header) return;
    // H.264 parameter sets take a four-byte start code.
    static const unsigned char kPrefix[4] = {0, 0, 0, 1};
    for (size_t k = mpeg2 ? 1 : 0; k < 4; ++k) CaptureByte(kPrefix[k]);
    CaptureByte(static_cast<unsigned char>(code));
    capturing_ = !captureFailed_;
  }
  if (mpeg2 ? code == 0xB3 : type == 7) captureHasSequence_ = true;
  if (mpeg2 ? code == 0xB3 : type == 8) captureHasPictureParameters_ = true;
}

void FrameFinder::CaptureByte(unsigned char b) {
  if (captureLength_ == kMaxCapturedHeaders) {
    captureFailed_ = true;
    capturing_ = false;
    return;
  }
  captured_[captureLength_++] = b;
}

void FrameFinder::KeepCapturedHeaders() {
  if (capturing_) {
    // The start code being read ended the header: it is taken off.
    if (captureLength_ >= 4) captureLength_ -= 4;
    capturing_ = false;
  }
  if (captureFailed_ || !captureHasSequence_ || !captureHasPictureParameters_) return;
  // An H.264 parameter set never ends in a zero byte: one there belongs to
  // the next start code. (An MPEG-2 extension may end in one.)
  while (codec_ == VideoCodec::kH264 && captureLength_ > 0 && captured_[captureLength_ - 1] == 0) --captureLength_;
  memcpy(stored_, captured_, captureLength_);
  storedLength_ = captureLength_;
  ++storedCount_;
  captureLength_ = 0;
  captureHasSequence_ = captureHasPictureParameters_ = false;
}

void FrameFinder::CollectedAll() {
  Collecting what = collecting_;
  collecting_ = kNothing;
  const unsigned char* c = collect_;
  switch (what) {
    case kPictureHeader:
      if (collected_ >= 2) {
        static const uint32_t kTypes[8] = {0, kFrameTypeI, kFrameTypeP, kFrameTypeB, 0, 0, 0, 0};
        pendingType_ = kTypes[(c[1] >> 3) & 7];
        awaitingExtension_ = true;
      }
      break;
    case kPictureExtension: {
      awaitingExtension_ = false;
      int structure = 0;
      if (collected_ >= 3 && (c[0] >> 4) == 8) {
        unsigned ps = c[2] & 3;
        structure = ps == 1 ? 1 : ps == 2 ? 2 : 0;
      }
      CommitPicture(pendingType_, structure, -1);
      break;
    }
    case kSPS:
      ParseSPS();
      break;
    case kSlice:
      ParseSlice();
      break;
    case kNothing:
      break;
  }
}

void FrameFinder::ParseSPS() {
  BitReader r{collect_, collected_};
  unsigned profile = r.Bits(8);
  r.Bits(16);  // constraint flags, level
  r.Ue();      // seq_parameter_set_id
  bool separate = false;
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135: {
      unsigned chroma = r.Ue();
      if (chroma == 3) separate = r.Bit();
      r.Ue();   // bit_depth_luma_minus8
      r.Ue();   // bit_depth_chroma_minus8
      r.Bit();  // qpprime_y_zero_transform_bypass_flag
      if (r.Bit()) {  // seq_scaling_matrix_present_flag
        int lists = chroma != 3 ? 8 : 12;
        for (int i = 0; i < lists && !r.failed; ++i) {
          if (!r.Bit()) continue;
          int size = i < 6 ? 16 : 64, last = 8, next = 8;
          for (int j = 0; j < size && !r.failed; ++j) {
            if (next != 0) next = (last + r.Se() + 256) % 256;
            last = next == 0 ? last : next;
          }
        }
      }
      break;
    }
    default:
      break;
  }
  int log2MaxFrameNum = int(r.Ue()) + 4;
  unsigned pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();
  } else if (pocType == 1) {
    r.Bit();
    r.Se();
    r.Se();
    unsigned cycle = r.Ue();
    for (unsigned i = 0; i < cycle && i < 256 && !r.failed; ++i) r.Se();
  }
  r.Ue();   // max_num_ref_frames
  r.Bit();  // gaps_in_frame_num_value_allowed_flag
  r.Ue();   // pic_width_in_mbs_minus1
  r.Ue();   // pic_height_in_map_units_minus1
  bool frameMbsOnly = r.Bit();
  if (r.failed || log2MaxFrameNum > 16) return;  // keep what was known
  frameMbsOnly_ = frameMbsOnly;
  separateColourPlane_ = separate;
  log2MaxFrameNum_ = log2MaxFrameNum;
}

void FrameFinder::ParseSlice() {
  BitReader r{collect_, collected_};
  unsigned firstMb = r.Ue();
  unsigned sliceType = r.Ue();
  r.Ue();  // pic_parameter_set_id
  if (separateColourPlane_) r.Bits(2);
  int frameNum = int(r.Bits(log2MaxFrameNum_));
  int structure = 0;
  if (!frameMbsOnly_ && r.Bit()) structure = r.Bit() ? 2 : 1;
  if (r.failed) structure = 0, frameNum = -1;
  if (firstMb != 0) return;  // a later slice of the picture
  uint32_t type;
  if ((collectCode_ & 0x1F) == 5) {
    type = kFrameTypeI;
  } else {
    switch (sliceType % 5) {
      case 2: case 4: type = kFrameTypeI; break;
      case 1: type = kFrameTypeB; break;
      default: type = kFrameTypeP; break;
    }
  }
  if (!candidate_) OpenCandidate(collectPosition_);
  CommitPicture(type, structure, frameNum);
}

void FrameFinder::CommitPicture(uint32_t type, int structure, int frameNum) {
  if (!candidate_) return;
  if (capture_) KeepCapturedHeaders();
  // The second field of a pair completes the frame its first field began.
  if (haveCurrent_ && currentField_ != 0 && !currentPaired_ && structure != 0 &&
      structure != currentField_ && frameNum == currentFrameNum_ && !next_.hasSequenceHeader) {
    currentPaired_ = true;
    candidate_ = false;
    return;
  }
  next_.type = type;
  next_.headersKnown = sawSequence_ && sawPictureParameters_;
  if (started_) started_(context_, next_);
  if (haveCurrent_) {
    current_.end = next_.position;
    if (handler_) handler_(context_, current_);
  }
  current_ = next_;
  haveCurrent_ = true;
  currentField_ = structure;
  currentPaired_ = false;
  currentFrameNum_ = frameNum;
  currentEnded_ = false;
  candidate_ = false;
}

bool FrameFinder::Finish(bool streamWhole) {
  if (collecting_) CollectedAll();
  if (awaitingExtension_) {
    awaitingExtension_ = false;
    CommitPicture(pendingType_, 0, -1);
  }
  // A started access unit that brought no picture ends the frame before it.
  bool endShows = candidate_ || currentEnded_ || (pesOk_ && pesLengthGiven_ && pesBytesLeft_ == 0);
  bool dropped = haveCurrent_ && !(streamWhole && endShows);
  if (haveCurrent_ && !dropped) {
    current_.end = candidate_ ? next_.position : lastVideoChunkEnd_;
    if (handler_) handler_(context_, current_);
  }
  haveCurrent_ = false;
  candidate_ = false;
  return dropped;
}

}  // namespace tools
