#include "es.h"

// Bytes of a packet's header, and where an adaptation field gives its length.
enum { kPacketHeaderSize = 4, kAdaptationLengthByte = 4 };
// The fixed part of a PES header with flags: start code prefix, stream id,
// length, two flag bytes and the length of the optional fields; the PTS flag
// of the second flag byte; the PTS's bytes. Without flags the header ends
// behind the length.
enum { kPESFixedBytes = 9, kPESStreamIdByte = 3, kPESFlagsByte = 7, kPESOptionalLengthByte = 8,
       kPESPtsFlag = 0x80, kPESTimeStampBytes = 5, kPESBytesWithoutFlags = 6 };
// Stream ids whose PES header has no flags: the padding stream, private
// stream 2.
enum { kPaddingStream = 0xBE, kPrivateStream2 = 0xBF };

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
  return (static_cast<uint64_t>(p[0] >> 1) & 7) << 30 | static_cast<uint64_t>(p[1]) << 22 |
         static_cast<uint64_t>(p[2] >> 1) << 15 | static_cast<uint64_t>(p[3]) << 7 |
         static_cast<uint64_t>(p[4] >> 1);
}

bool ReadPESHeader(const unsigned char* p, size_t size, PESHeader* header) {
  if (size < kPESFixedBytes || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
  header->streamId = p[kPESStreamIdByte];
  header->hasPts = false;
  header->pts = 0;
  if (header->streamId == kPaddingStream || header->streamId == kPrivateStream2) {
    header->headerBytes = kPESBytesWithoutFlags;
    return true;
  }
  header->headerBytes = kPESFixedBytes + p[kPESOptionalLengthByte];
  if (header->headerBytes > size) return false;
  if ((p[kPESFlagsByte] & kPESPtsFlag) && header->headerBytes >= kPESFixedBytes + kPESTimeStampBytes) {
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
