// What the program reads inside the stream's packets, without decoding a
// picture or a sound: PES headers and their time stamps, the picture format
// of MPEG-2 sequence headers and H.264 sequence parameter sets (aspect ratio,
// display size, active format), how much coded data a picture holds and how
// dark its slices start, and the headers of MPEG-1 layer II, AC-3 and AAC
// (ADTS) audio frames with a level read from what each codes first. Works on
// bytes handed to it; never opens a file, never prints, never ends the run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"

// --- Bits --------------------------------------------------------------------

// A reader of bits, most significant first, over size bytes. Reading past the
// end gives zero bits and sets over.
struct BitReader {
  const unsigned char* data;
  size_t size;
  size_t bit;
  bool over;
};

BitReader Bits(const unsigned char* data, size_t size);
// The next count (0 to 32) bits as a number.
uint32_t ReadBits(BitReader* r, int count);
// The next count bits without moving on.
uint32_t PeekBits(const BitReader* r, int count);
// Exp-Golomb codes of H.264: unsigned and signed.
uint32_t ReadUE(BitReader* r);
int32_t ReadSE(BitReader* r);

// --- Packets and PES ---------------------------------------------------------

// Transport packet header fields (pkt at the sync byte): the error bit and the
// payload unit start bit in byte 1, the scrambling bits and the adaptation
// field control (payload, adaptation field) in byte 3; the header's size and
// where the adaptation field's length lies.
enum { kTransportErrorBit = 0x80, kUnitStartBit = 0x40, kScramblingMask = 0xC0,
       kHasPayloadBit = 0x10, kHasAdaptationBit = 0x20, kPacketHeaderSize = 4,
       kAdaptationLengthByte = 4 };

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

// Reads the PES header at p (size bytes of a payload that starts a unit).
// False when p holds no PES start code or too few bytes for its header.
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

// --- Pictures ----------------------------------------------------------------

// The video codings read: MPEG-2 (MPEG-1 alike) and H.264.
enum VideoKind { kVideoUnknown, kVideoMPEG2, kVideoH264 };

// Picture shapes, from the aspect ratio of MPEG-2 or the sample aspect ratio
// and size of H.264.
enum AspectClass { kAspectUnknown, kAspect4x3, kAspect16x9, kAspectWide, kAspectOther };

// Ratios of width to height in thousandths between which a display aspect
// counts as 4:3, 16:9 and wider (2.21:1).
enum { kRatio4x3Below = 1550, kRatio16x9Below = 2000, kRatioWideBelow = 2500 };

// MPEG-2 start code values (after 00 00 01): picture, the first and last
// slice, user data, sequence header, extension; extension identifiers of the
// sequence display and picture coding extensions.
enum {
  kMPEG2Picture = 0x00, kMPEG2FirstSlice = 0x01, kMPEG2LastSlice = 0xAF, kMPEG2UserData = 0xB2,
  kMPEG2Sequence = 0xB3, kMPEG2Extension = 0xB5, kMPEG2DisplayExt = 2, kMPEG2PictureExt = 8,
};
// H.264 NAL unit types: slices, IDR slices, SEI, sequence parameter set.
enum { kNalSlice = 1, kNalIDR = 5, kNalSEI = 6, kNalSPS = 7 };

// No active format data seen.
enum { kNoAFD = -1 };

// The format a picture announces: its shape, the display size an MPEG-2
// sequence display extension gives (0 without one), and the active format
// (kNoAFD without one). known: a sequence header or parameter set was read.
struct PictureFormat {
  bool known;
  AspectClass aspect;
  int displayWidth, displayHeight;
  int afd;
};

// Whether two formats differ in what a viewer sees; an unknown one differs
// from none.
bool FormatsDiffer(const PictureFormat& a, const PictureFormat& b);

// Luma of a slice's first block at and below which a picture counts as dark
// (video levels run from 16, black, to 235).
enum { kDarkLuma = 40 };

// What one picture's elementary stream bytes show: its format (when they
// carry a sequence header or parameter set), the coded bytes of its slices,
// the bytes of its largest slice, its size in macroblocks and their number
// across (0 when unknown), and for MPEG-2 the slices whose first block could
// be read and those of them that start dark.
struct PictureData {
  PictureFormat format;
  uint32_t sliceBytes;
  uint32_t largestSlice;  // bytes of the largest slice
  uint32_t macroblocks;
  uint32_t macroblocksAcross;
  int slicesRead;
  int darkSlices;
};

// Carries the sequence values that a picture's slices are read by from one
// picture to the next of the same stream.
struct VideoContext {
  VideoKind kind;
  PictureFormat format;   // the last one announced
  uint32_t macroblocks;   // of the last sequence header or parameter set
  uint32_t macroblocksAcross;
};

// Reads size bytes of elementary stream holding one picture (or its start)
// of a stream of that kind into *picture, taking the sequence values of
// *context and leaving there any new ones. Reads no byte past size.
void ReadPicture(VideoContext* context, const unsigned char* es, size_t size, PictureData* picture);

// --- Sound -------------------------------------------------------------------

enum AudioKind { kAudioUnknown, kAudioMP2, kAudioAC3, kAudioAAC };

// The level a frame's coded data shows, in decibels below full scale; a
// frame that codes nothing at all reads kLevelNothing.
enum { kLevelNothing = -150 };

// One audio frame's header: its coding, its bytes, its samples per channel,
// its sample rate and channels (the low-frequency channel counted).
struct AudioFrame {
  AudioKind kind;
  uint32_t bytes;
  uint32_t samples;
  uint32_t sampleRate;
  int channels;
};

// Bytes an audio frame header is read from: enough for an ADTS header with
// its CRC and for the syncinfo of AC-3.
enum { kAudioHeaderBytes = 9 };

// Reads the audio frame header at p (size bytes at least kAudioHeaderBytes):
// MPEG-1 or MPEG-2 layer II, AC-3 (not Enhanced AC-3) or AAC in ADTS. False
// for anything else.
bool ReadAudioHeader(const unsigned char* p, size_t size, AudioFrame* frame);

// The level of the frame at p (size bytes of it, from its header on) in
// decibels below full scale, as far as the first coded fields tell it:
// layer II the largest scale factor of the subbands given bits (kLevelNothing
// when none is); AC-3 the smallest exponent of the first block's channels;
// AAC the global gain of the first channel and whether it codes any band.
// kLevelNothing for a frame whose fields can't be read.
int AudioLevel(const AudioFrame& frame, const unsigned char* p, size_t size);

// Bytes from a frame's start that AudioLevel reads at most.
enum { kAudioLevelBytes = 640 };

// The coding of a picture's elementary stream bytes: MPEG-2 when they hold a
// sequence header or picture start code, H.264 when they hold a parameter set
// or a slice NAL unit, kVideoUnknown otherwise.
VideoKind KindOfVideo(const unsigned char* es, size_t size);
