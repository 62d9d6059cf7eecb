// Transport stream packets and the programme tables.
#include "ts.h"

#include <cstring>
#include <initializer_list>

#include "es.h"

namespace tools {

// Tests up to kSyncCheckPackets whole strides. Fewer than two are refused, since a single matching
// byte could be chance.
static bool SyncsAt(const unsigned char* data, size_t length, size_t stride, size_t offset) {
  size_t packets = length / stride;
  if (packets > kSyncCheckPackets) packets = kSyncCheckPackets;
  if (packets < 2) return false;
  for (size_t i = 0; i < packets; ++i) {
    if (data[i * stride + offset] != kSyncByte) return false;
  }
  return true;
}

// The prefixed chunk layout is tried first, then bare packets; 0 means neither showed its sync
// bytes at a steady stride.
int DetectPacketSize(const unsigned char* data, size_t length) {
  if (SyncsAt(data, length, kTSChunkSize, kChunkPrefixSize)) return kTSChunkSize;
  if (SyncsAt(data, length, kTSPacketSize, 0)) return kTSPacketSize;
  return 0;
}

int PacketPayloadOffset(const unsigned char* pkt) { return ::PayloadOffset(pkt); }

// Most significant bit first, with no final inversion. Run over a section together with its stored
// CRC it therefore gives 0, which is how Take checks a section.
uint32_t SectionCRC(const unsigned char* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint32_t(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Gathers one section across as many calls as it takes and returns the bytes used. While needed_
// is 0 the size is unknown and just the 3 header bytes are fetched; after that, the rest. It never
// reads past the section's end, so Feed can go on with the next one right there.
size_t SectionReader::Take(const unsigned char* data, size_t length, SectionHandler handler,
                           void* context) {
  size_t used = 0;
  while (used < length && gathering_) {
    size_t want = needed_ ? needed_ - filled_ : 3 - filled_;
    size_t n = length - used < want ? length - used : want;
    memcpy(buffer_ + filled_, data + used, n);
    filled_ += n;
    used += n;
    if (!needed_ && filled_ == 3) {
      // The 12-bit length counts the bytes behind these three: 0xB0 0x0D gives 3 + 13 = 16 bytes
      // in all.
      needed_ = 3 + ((size_t(buffer_[1]) & 0x0F) << 8 | buffer_[2]);
      if (needed_ > kMaxSectionSize || needed_ < 3 + 5 + 4) {
        // Too long to hold, or too short for a table with a CRC: give up on it.
        gathering_ = false;
        // Claiming all the input ends Feed's loop, which would otherwise take the middle of this
        // section for a new header.
        return length;
      }
    } else if (needed_ && filled_ == needed_) {
      gathering_ = false;
      // Sections without the syntax bit or with a bad CRC are dropped silently. The handler gets
      // buffer_ itself, which the next section overwrites.
      if ((buffer_[1] & 0x80) && SectionCRC(buffer_, needed_) == 0) handler(context, buffer_, needed_);
    }
  }
  return used;
}

void SectionReader::Feed(const unsigned char* pkt, SectionHandler handler, void* context) {
  int offset = PacketPayloadOffset(pkt);
  if (offset < 0 || PacketHasError(pkt)) {
    gathering_ = false;
    return;
  }
  const unsigned char* data = pkt + offset;
  size_t length = kTSPacketSize - offset;
  if (!PacketStartsUnit(pkt)) {
    if (gathering_) Take(data, length, handler, context);
    return;
  }
  // The pointer field says how many bytes of an earlier section come before the first new one.
  size_t pointer = data[0];
  ++data;
  --length;
  if (pointer > length) {
    gathering_ = false;
    return;
  }
  // Finishes the earlier section. If these bytes do not complete it, the loop below discards it by
  // starting afresh.
  if (gathering_) Take(data, pointer, handler, context);
  data += pointer;
  length -= pointer;
  // New sections follow one another until stuffing (0xFF) fills the packet.
  while (length > 0 && data[0] != 0xFF) {
    gathering_ = true;
    filled_ = 0;
    needed_ = 0;
    size_t used = Take(data, length, handler, context);
    data += used;
    length -= used;
    if (gathering_) break;  // continues in the next packet
  }
}

VideoCodec CodecOfStreamType(int streamType) {
  switch (streamType) {
    case 0x01:
    case 0x02:
      return VideoCodec::kMPEG2;
    case 0x1B:
      return VideoCodec::kH264;
    case 0x10:  // MPEG-4 visual
    case 0x1E:  // auxiliary video
    case 0x1F:  // SVC
    case 0x20:  // MVC
    case 0x24:  // HEVC
    case 0x27:
    case 0x33:  // VVC
    case 0x42:  // AVS
    case 0xD1:  // Dirac
    case 0xEA:  // VC-1
      return VideoCodec::kUnknown;
    default:
      return VideoCodec::kNone;
  }
}

// Section fields shared by the tables: table id, length, and the
// current_next_indicator that says the section is in force now.
static bool TableInForce(const unsigned char* s, size_t length, int tableId) {
  // 12 bytes are 8 of header and 4 of CRC, so the parsers can subtract the CRC from length without
  // wrapping below zero.
  return length >= 12 && s[0] == tableId && (s[5] & 1);
}

// A programNumber of -1 accepts the first real programme; otherwise just that number matches. info
// is left untouched when the answer is false.
bool ParsePAT(const unsigned char* s, size_t length, ProgramInfo* info) {
  if (!TableInForce(s, length, 0x00)) return false;
  const size_t entries = (length - 8 - 4) / 4;
  for (size_t i = 8; i + 4 <= length - 4; i += 4) {
    int number = s[i] << 8 | s[i + 1];
    int pid = (s[i + 2] & 0x1F) << 8 | s[i + 3];
    if (number == 0) continue;  // the network information table
    if (info->programNumber != -1 && number != info->programNumber) continue;
    info->tsid = s[3] << 8 | s[4];
    info->patVersion = (s[5] >> 1) & 0x1F;
    // The network entry counts too: a 20-byte section has (20 - 12) / 4 = 2 entries and sets this.
    // So does a table spread over several sections.
    info->patNamesOthers = entries != 1 || s[6] != 0 || s[7] != 0;
    info->programNumber = number;
    info->pmtPID = pid;
    return true;
  }
  return false;
}

// Builds a PAT with the one programme of info; out must have room for kPATSectionSize bytes.
// Reserved bits are set to 1, so version 5 is written as 0xCB and PID 0x100 as 0xE1 0x00.
size_t WritePATSection(const ProgramInfo& info, unsigned char* out) {
  const unsigned char fields[kPATSectionSize - 4] = {
      0x00,  // table_id
      0xB0, kPATSectionSize - 3,  // section syntax, section_length
      uint8_t(info.tsid >> 8), uint8_t(info.tsid),
      uint8_t(0xC1 | (info.patVersion & 0x1F) << 1),  // version, current
      0, 0,  // section_number, last_section_number
      uint8_t(info.programNumber >> 8), uint8_t(info.programNumber),
      uint8_t(0xE0 | info.pmtPID >> 8), uint8_t(info.pmtPID)};
  memcpy(out, fields, sizeof fields);
  uint32_t crc = SectionCRC(out, sizeof fields);
  // High byte first, the order that makes the CRC over the whole section come out as 0.
  for (int i = 0; i < 4; ++i) out[sizeof fields + i] = uint8_t(crc >> (24 - 8 * i));
  return kPATSectionSize;
}

// Whether any descriptor of the list carries one of the tags.
static bool HasDescriptor(const unsigned char* d, size_t length, std::initializer_list<unsigned> tags) {
  // Steps by tag, length byte and body. Bodies are not read, so a length that overruns the list
  // merely ends the loop.
  for (size_t i = 0; i + 2 <= length; i += 2 + d[i + 1]) {
    for (unsigned tag : tags) {
      if (d[i] == tag) return true;
    }
  }
  return false;
}

// An audio stream: MPEG audio, AAC, LATM, ATSC AC-3, or private data with an
// AC-3, E-AC-3, DTS or AAC descriptor.
static bool IsAudio(int streamType, const unsigned char* descriptors, size_t length) {
  switch (streamType) {
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x11:
    case 0x81:
      return true;
    case 0x06:
      return HasDescriptor(descriptors, length, {0x6A, 0x7A, 0x7B, 0x7C});
    default:
      return false;
  }
}

// Needs programNumber from ParsePAT first; a table of another programme is refused before info
// changes.
bool ParsePMT(const unsigned char* s, size_t length, ProgramInfo* info) {
  if (!TableInForce(s, length, 0x02)) return false;
  if ((s[3] << 8 | s[4]) != info->programNumber) return false;
  info->pcrPID = (s[8] & 0x1F) << 8 | s[9];
  // Cleared so that no stream of an earlier table survives into this one.
  info->videoPID = info->audioPID = info->videoStreamType = -1;
  info->codec = VideoCodec::kNone;
  size_t end = length - 4;
  size_t i = 12 + ((size_t(s[10]) & 0x0F) << 8 | s[11]);
  // Private data that nothing marks as teletext, subtitles or VBI data is
  // taken for audio when no stream says so plainly (Blu-ray style muxes).
  int privateStream = -1;
  while (i + 5 <= end) {
    int type = s[i];
    int pid = (s[i + 1] & 0x1F) << 8 | s[i + 2];
    size_t infoLength = (size_t(s[i + 3]) & 0x0F) << 8 | s[i + 4];
    // An entry that overruns the section ends the list, but the streams before it still count.
    if (i + 5 + infoLength > end) break;
    VideoCodec codec = CodecOfStreamType(type);
    // The first video stream wins, unless its codec is unknown and a later one's is known: type
    // 0x24 followed by 0x1B selects the 0x1B stream.
    bool better = info->videoPID == -1 || (info->codec == VideoCodec::kUnknown &&
                                           codec != VideoCodec::kUnknown);
    if (codec != VideoCodec::kNone && better) {
      info->videoPID = pid;
      info->videoStreamType = type;
      info->codec = codec;
    } else if (info->audioPID == -1 && IsAudio(type, s + i + 5, infoLength)) {
      info->audioPID = pid;
    } else if (type == 0x06 && privateStream == -1 &&
               !HasDescriptor(s + i + 5, infoLength, {0x45, 0x46, 0x56, 0x59})) {
      privateStream = pid;
    }
    i += 5 + infoLength;
  }
  if (info->audioPID == -1) info->audioPID = privateStream;
  info->havePMT = true;
  return true;
}

// Hands over the PCR PID, then the PID of each listed stream, whatever the programme. A PCR
// carried in the video stream is thus reported twice.
void ForEachPMTPID(const unsigned char* s, size_t length, PIDHandler handler, void* context) {
  if (!TableInForce(s, length, 0x02)) return;
  handler(context, (s[8] & 0x1Fu) << 8 | s[9]);
  size_t end = length - 4;
  size_t i = 12 + ((size_t(s[10]) & 0x0F) << 8 | s[11]);
  while (i + 5 <= end) {
    size_t infoLength = (size_t(s[i + 3]) & 0x0F) << 8 | s[i + 4];
    if (i + 5 + infoLength > end) break;
    handler(context, (s[i + 1] & 0x1Fu) << 8 | s[i + 2]);
    i += 5 + infoLength;
  }
}

bool ParseSDT(const unsigned char* s, size_t length, ProgramInfo* info) {
  if (!TableInForce(s, length, 0x42)) return false;
  info->onid = s[8] << 8 | s[9];
  return true;
}

}  // namespace tools
