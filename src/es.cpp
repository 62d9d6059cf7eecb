#include "es.h"

int ChunkPID(const unsigned char* chunk) {
  return (chunk[kChunkPIDHigh] & kPIDHighMask) * 256 + chunk[kChunkPIDLow];
}

size_t PacketPayloadStart(const unsigned char* pkt) {
  if (!(pkt[3] & kHasPayloadBit)) return kTSPacketSize;
  if (!(pkt[3] & kHasAdaptationBit)) return kPacketHeaderSize;
  size_t start = kAdaptationLengthByte + 1 + static_cast<size_t>(pkt[kAdaptationLengthByte]);
  return start < kTSPacketSize ? start : size_t{kTSPacketSize};
}

uint64_t ReadTimeStamp(const unsigned char* field) {
  return (static_cast<uint64_t>(field[0] >> 1) & 7) << 30 | static_cast<uint64_t>(field[1]) << 22 |
         static_cast<uint64_t>(field[2] >> 1) << 15 | static_cast<uint64_t>(field[3]) << 7 |
         static_cast<uint64_t>(field[4] >> 1);
}

// Stream ids whose PES header has no flag bytes, and so no time stamp.
static bool HasNoFlags(int streamId) {
  switch (streamId) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      return true;
    default:
      return false;
  }
}

bool ReadPESStart(const unsigned char* pkt, PESStart* start) {
  if ((pkt[1] & (kTransportErrorBit | kUnitStartBit)) != kUnitStartBit || (pkt[3] & kScramblingMask)) return false;
  size_t at = PacketPayloadStart(pkt);
  if (at + kPESStreamIdByte >= kTSPacketSize) return false;
  const unsigned char* pes = pkt + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
  PESStart found = {pes[kPESStreamIdByte], false, 0};
  if (!HasNoFlags(found.streamId)) {
    if (at + kPESHeaderLengthByte >= kTSPacketSize) return false;
    found.hasPTS = (pes[kPESFlagsByte] & kPESHasPTSBit) != 0;
    if (found.hasPTS) {
      if (pes[kPESHeaderLengthByte] < kPESTimeStampSize) return false;
      if (at + kPESTimeStampByte + kPESTimeStampSize > kTSPacketSize) return false;
      found.pts = ReadTimeStamp(pes + kPESTimeStampByte);
    }
  }
  *start = found;
  return true;
}

bool IsAudioStreamId(int streamId) {
  return streamId >= kAudioStreamFirst && streamId <= kAudioStreamLast;
}

bool IsVideoStreamId(int streamId) {
  return streamId >= kVideoStreamFirst && streamId <= kVideoStreamLast;
}
