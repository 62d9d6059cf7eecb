// The recording format's layout: the stream's chunks, the index entry and its
// fields, the header and its fields. Shared by the program and the companion
// tools; holds constants only, and never touches a file.
#pragma once

#include <cstdint>

// --- The stream (.ts) ---------------------------------------------------------

// Bytes of an MPEG transport packet, of the recorder's chunk (a 4-byte prefix
// and a packet), and of the prefix alone.
enum { kTSPacketSize = 188, kTSChunkSize = 192, kChunkPrefixSize = 4 };
// The first byte of every transport packet.
enum { kSyncByte = 0x47 };
// PID of the packets that carry the EPG tables, and where a chunk holds its
// PID: the low 5 bits of byte kChunkPIDHigh and all of byte kChunkPIDLow.
enum { kEPGPID = 0x12 };
enum { kChunkPIDHigh = 5, kChunkPIDLow = 6, kPIDHighMask = 0x1F };
// The payload unit start bit, in byte kChunkPIDHigh: the packet begins a PES
// packet or a table section. PIDs run from 0 to kPIDCount - 1.
enum { kChunkUnitStartMask = 0x40, kPIDCount = 0x2000 };
// Bytes of stream a cut recording carries ahead of its first kept frame, before
// rounding down to a chunk (32 chunks).
enum { kExtraRoundDown = 6144 };

// --- The index (.nts) ---------------------------------------------------------

// Bytes of one index entry: standard definition, and high definition.
enum : uint32_t { kFrameDataSizeSD = 32, kFrameDataSizeHD = 64 };
// Bytes of the timeslip header at the start of a timeslip recording's index.
enum { kNTSHeaderSizeTSR = 1056 };

// Frame types, the top byte of frameInfo compared as a whole masked word.
enum : uint32_t {
  kFrameTypeMask = 0xFF000000u,
  kFrameTypeI = 0x01000000u,
  kFrameTypeP = 0x02000000u,
  kFrameTypeB = 0x03000000u,
};
// The sequence header offset: the bits of frameInfo below the type.
enum : uint32_t { kSeqHeaderOffsetMask = 0x00FFFFFFu };

// Byte offsets of the 32-bit fields of an entry; an SD entry ends at kE7 + 4.
enum FrameField : unsigned {
  kFrameInfo = 0,
  kPositionH = 8,
  kPositionL = 12,
  kPESTimeStamp = 16,
  kFrameSize = 20,
  kPlayTime = 24,
  kE7 = 28,
  kHeaderEndSize = 32,
  kExtDistance = 36,
};
// Byte offset of the 8-bit picture sequence count.
enum { kPicSeqCount = 5 };

// --- The header (.hmt) --------------------------------------------------------

// Largest header image read or written, in bytes.
enum { kMaxHeaderSize = 40960 };
// Bookmarks the header's table holds.
enum { kMaxBookMarks = 32 };
// Bytes of one bookmark in the table at kHeaderBookMark.
enum { kBookMarkSize = 4 };

// Field offsets of the .hmt file, in bytes from its start; all little-endian.
enum {
  kHeaderStartTime = 640,      // 32 bits, seconds
  kHeaderEndTime = 644,        // 32 bits, seconds
  kHeaderDuration = 648,       // 32 bits, seconds
  kFlags1 = 652,               // 8 bits
  kFlags2 = 653,               // 8 bits
  kFlags3 = 654,               // 8 bits
  kResumePosition = 660,       // 32 bits
  kHeaderBookMarkCount = 664,  // 16 bits
  kTitle = 666,                // kTitleLen bytes of text
  kHeaderBookMark = 796,       // 32 bits per bookmark, seconds
  k_SID = 1160,                // 16 bits
  k_TSID = 1162,               // 16 bits
  k_ONID = 1164,               // 16 bits
  kPMTPID = 1166,              // 16 bits
  kVideoPID = 1168,            // 16 bits
  kHDFlag = 1176,              // 8 bits
  kAudioPID = 1180,            // 16 bits
  kAltTitle = 1303,            // text
  kShrunk = 1853,              // 8 bits
};
enum { kTitleLen = 48 };
// An SD header's alternative title starts two bytes later and fills two bytes
// less of the title.
enum { kAltTitleSDSkip = 2 };
// Flag bits.
enum {
  kFlags1Corrupt = 1,
  kFlags1NotTSR = 2,
  kFlags2Locked = 4,
  kFlags2Watched = 8,
  kFlags3Encrypted = 1,
  kFlags3NotTSR = 2,
};
// The value of kHDFlag that marks a high-definition recording.
enum { kHDMark = 2 };
// The kShrunk byte of an output header: EPG stripped, or kept.
enum { kShrunkStripped = 'E', kShrunkKept = 'e' };
