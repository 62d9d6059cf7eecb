// Stream reading: what the program reads inside a chunk and its transport
// packet: the PID, where the payload starts, the PES header a payload unit
// opens with (its stream id and time stamp). Works on the bytes it is handed;
// never reads a file, keeps no state and changes no byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"

// Transport packet header fields (pkt at the sync byte): the error bit and the
// payload unit start bit in byte 1, the scrambling bits and the adaptation
// field control (payload, adaptation field) in byte 3.
enum { kTransportErrorBit = 0x80, kUnitStartBit = 0x40, kScramblingMask = 0xC0,
       kHasPayloadBit = 0x10, kHasAdaptationBit = 0x20 };

// The PID of the 192-byte chunk at chunk (its prefix first).
int ChunkPID(const unsigned char* chunk);

// Offset of the payload within a 188-byte packet (pkt at its sync byte), or
// -1 when it carries none (adaptation field only, or one that fills it).
int PayloadOffset(const unsigned char* pkt);

// The 33-bit value of a PES header's 5-byte time stamp field.
uint64_t ReadTimeStamp(const unsigned char* p);

// Clock ticks of PES time stamps per second and per millisecond.
enum { kPESTicksPerSecond = 90000, kPESTicksPerMs = 90 };

// A PES header at the start of a payload unit: its stream id, the bytes
// before the elementary stream data, and the low 32 bits of its PTS (as the
// index holds them) when it carries one.
struct PESHeader {
  int streamId;
  size_t headerBytes;
  bool hasPts;
  uint32_t pts;
};

// Reads the PES header at p (size bytes of a payload that starts a unit):
// the start code prefix 00 00 01, the stream id, the packet length, two flag
// bytes (the second's top bit: a PTS follows) and the length of the optional
// fields, the PTS first among them. The padding stream and private stream 2
// have no flags. False when p holds no PES start code or too few bytes for
// its header.
bool ReadPESHeader(const unsigned char* p, size_t size, PESHeader* header);

// Reads the PES header that the payload of packet pkt opens with, when the
// packet starts a payload unit and has neither its error bit nor scrambling
// set. False otherwise, *header then unchanged.
bool PacketPESHeader(const unsigned char* pkt, PESHeader* header);

// Stream ids: MPEG audio (0xC0 to 0xDF: MPEG-1/2 layers and AAC) and MPEG
// video (0xE0 to 0xEF: MPEG-2 and H.264).
enum { kAudioStreamFirst = 0xC0, kAudioStreamLast = 0xDF, kVideoStreamFirst = 0xE0,
       kVideoStreamLast = 0xEF };

// Whether a PES stream id is MPEG audio, or MPEG video.
bool IsAudioStreamId(int streamId);
bool IsVideoStreamId(int streamId);
