#include "gopmarks.h"

#include <cstdint>

#include "es.h"
#include "format.h"
#include "ring.h"

// In the window's chunks from offset first on, up to offset end: the offset
// of the flags byte of the GOP header that stands ahead of videoPID's first
// picture header, with only extensions and user data between them; -1 when
// there is none (H.264 video has none), when the picture header is not among
// the chunks, or when the video is scrambled. A start code or a GOP header
// may straddle chunks. A PES header in a payload holds no start code prefix
// but its own, which comes ahead of a picture's headers.
static long FindGOPFlags(size_t first, size_t end, int videoPID) {
  uint32_t last = ~0u;  // the last four bytes: a start code's prefix and value
  int gopBytes = 0;     // bytes of a GOP header still to take
  long flags = -1;      // the flags byte of the GOP header in hand
  for (size_t c = first; c + kTSChunkSize <= end; c += kTSChunkSize) {
    const unsigned char* pkt = WindowAt(c) + kChunkPrefixSize;
    if (pkt[0] != kSyncByte || ChunkPID(WindowAt(c)) != videoPID) continue;
    if (pkt[3] & kScramblingMask) return -1;
    if (pkt[1] & kTransportErrorBit) continue;
    int payload = PayloadOffset(pkt);
    for (size_t at = payload < 0 ? size_t{kTSPacketSize} : static_cast<size_t>(payload); at < kTSPacketSize; at++) {
      unsigned char b = pkt[at];
      last = last << 8 | b;
      if (gopBytes > 0) {
        if (--gopBytes == 0) flags = static_cast<long>(c + kChunkPrefixSize + at);
        continue;
      }
      if (last >> 8 != 1) continue;
      if (b == kPictureCode) return flags;
      if (b == kGOPCode) gopBytes = kGOPFlagsByte + 1;
      if (b != kExtensionCode && b != kUserDataCode) flags = -1;
    }
  }
  return -1;
}

void MarkOpenGOP(off_t framePosition, off_t windowAt, size_t count, int videoPID) {
  // A damaged index can hold any position: the distance is taken where it
  // can't overflow.
  if (framePosition < windowAt) return;
  uint64_t ahead = static_cast<uint64_t>(framePosition) - static_cast<uint64_t>(windowAt);
  if (ahead >= count) return;
  size_t first = static_cast<size_t>(ahead) / kTSChunkSize * kTSChunkSize;
  size_t end = count - first < kGOPScanChunks * kTSChunkSize ? count : first + kGOPScanChunks * kTSChunkSize;
  long flags = FindGOPFlags(first, end, videoPID);
  if (flags < 0) return;
  unsigned char* value = WindowAt(static_cast<size_t>(flags));
  if (!(*value & (kClosedGOPBit | kBrokenLinkBit))) *value |= kBrokenLinkBit;
}
