// Stream reading: what the program reads inside a chunk and its transport
// packet: the PID, where the payload starts and the PES header a payload unit opens with (its
// stream id and time stamp). Works on the bytes it is handed; never reads a
// file, keeps no state and changes no byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"

// Transport packet header fields (pkt at the sync byte): the error bit and the
// payload unit start bit in byte 1, the scrambling bits and the adaptation
// field control (payload, adaptation field) in byte 3, the adaptation field's
// length in byte 4.
enum { kTransportErrorBit = 0x80, kUnitStartBit = 0x40, kScramblingMask = 0xC0,
       kHasPayloadBit = 0x10, kHasAdaptationBit = 0x20 };
enum { kPacketHeaderSize = 4, kAdaptationLengthByte = 4 };

// The PES header a payload unit starts with: the start code prefix 00 00 01,
// the stream id, the packet length (2 bytes), two flag bytes (the second's top
// bits: a PTS, or a PTS and a DTS) and the header data length; the PTS is the
// first optional field, 5 bytes. Stream ids without those flag bytes (program
// stream map, padding, private stream 2, ECM, EMM, DSM-CC, H.222.1 type E,
// directory) carry no time stamp.
enum { kPESStreamIdByte = 3, kPESFlagsByte = 7, kPESHeaderLengthByte = 8, kPESTimeStampByte = 9,
       kPESTimeStampSize = 5 };
enum { kPESHasPTSBit = 0x80 };
// Stream ids: MPEG audio (0xC0 to 0xDF, AAC and MPEG-1/2 layers), MPEG video
// (0xE0 to 0xEF, MPEG-2 and H.264), and private stream 1 (AC-3 on DVB,
// subtitles, teletext).
enum { kAudioStreamFirst = 0xC0, kAudioStreamLast = 0xDF, kVideoStreamFirst = 0xE0,
       kVideoStreamLast = 0xEF, kPrivateStream1 = 0xBD };
// Time stamps count a 90 kHz clock in 33 bits.
enum { kClockTicksPerSecond = 90000 };

// The PID of the 192-byte chunk at chunk (its prefix first).
int ChunkPID(const unsigned char* chunk);

// Where the payload of the 188-byte packet pkt starts, after its header and
// adaptation field: kTSPacketSize when it carries none (or its adaptation
// field claims the whole packet and more).
size_t PacketPayloadStart(const unsigned char* pkt);

// The 33-bit value of a PES time stamp field (5 bytes, marker bits ignored).
uint64_t ReadTimeStamp(const unsigned char* field);

// What the PES header that opens a packet's payload says.
struct PESStart {
  int streamId;
  bool hasPTS;
  uint64_t pts;  // 33 bits, valid with hasPTS
};

// Reads the PES header that the payload of packet pkt starts with, when the
// packet starts a payload unit, has neither its error bit nor scrambling set,
// and its payload holds the start code prefix, the stream id and (for a
// stream id that has them) the flags and the PTS the flags announce. False
// otherwise, *start then unchanged.
bool ReadPESStart(const unsigned char* pkt, PESStart* start);

// Whether a PES stream id is MPEG audio, or MPEG video.
bool IsAudioStreamId(int streamId);
bool IsVideoStreamId(int streamId);
