// The video frames of a programme, found in its video PID's packets: where
// each frame's access unit begins in the stream, its picture type and its time
// stamps. MPEG-2 video (picture coding type, field pairs joined) and H.264
// (slice type, IDR as I, field pairs joined). Works packet by packet in fixed
// buffers; never opens a file and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "es.h"
#include "ts.h"

namespace tools {

// One frame as found: its chunk, where the next frame begins (for the last
// frame: the end of the stream's last video chunk), its type (kFrameTypeI, P
// or B of the index, 0 when none of those), its PES time stamps when the PES
// that began with it carried them, and whether a sequence header (MPEG-2) or
// sequence parameter set (H.264) opens it.
struct FoundFrame {
  off_t position = 0;
  off_t end = 0;
  uint32_t type = 0;
  bool hasPts = false, hasDts = false;
  uint64_t pts = 0, dts = 0;  // 90 kHz, 33 bits
  bool hasSequenceHeader = false;
  // Where the frame's access unit begins: the chunk of its first byte (the
  // first zero of its first start code) and that byte's offset in the chunk's
  // packet (0 to 187, from the sync byte); whether no stream byte of its PES
  // packet comes before it (then position is the PES packet's chunk), and the
  // chunk where that PES packet begins.
  off_t unitChunk = 0;
  int unitByte = 0;
  bool opensPES = false;
  off_t pesChunk = 0;
  // Where a sequence header or parameter sets belong in the access unit: at
  // its first byte or, behind an H.264 access unit delimiter, after that.
  // headerByte may be kTSPacketSize: the end of that chunk's packet.
  off_t headerChunk = 0;
  int headerByte = 0;
  // H.264: a picture parameter set is in the access unit (MPEG-2: as
  // hasSequenceHeader). headersKnown: a sequence header (H.264: a sequence and
  // a picture parameter set) came before the picture's data, in its own access
  // unit or in an earlier one of the stream.
  bool hasPictureParameters = false;
  bool headersKnown = false;
};
typedef void (*FrameHandler)(void* context, const FoundFrame& frame);

// PES time stamps: the 33-bit value of the 5-byte field, read as the
// program reads it.
using ::ReadTimeStamp;

// True when the payload of a video packet holds the start of an access unit
// of that codec (a start code that opens a picture's data: MPEG-2 sequence,
// GOP or picture header; H.264 delimiter, SEI, SPS, PPS, or a picture's first
// slice). Used to accept a frame that begins inside a PES it shares.
bool PayloadStartsAccessUnit(VideoCodec codec, const unsigned char* payload, size_t length);

class FrameFinder {
 public:
  // Starts looking for frames of codec; each frame is handed to handler once
  // its end is known, in stream order (handler may be null). started, when not
  // null, gets each frame as soon as its picture type is known (its end still
  // 0), before the frame ahead of it is handed to handler; the second field
  // of a pair starts no frame.
  void Start(VideoCodec codec, FrameHandler handler, void* context, FrameHandler started = nullptr);
  // Keeps the bytes of the video's sequence header with its extensions
  // (MPEG-2) or of its sequence and picture parameter sets (H.264) each time
  // an access unit brings a whole set, as they stand in the stream (start
  // codes and emulation prevention included), for CapturedHeaders. Sets
  // larger than kMaxCapturedHeaders bytes are not kept.
  enum { kMaxCapturedHeaders = 2048 };
  void CaptureHeaders() { capture_ = true; }  // after Start
  // The last set kept (length 0 when none) and how many sets were kept so far.
  const unsigned char* CapturedHeaders(size_t* length) const {
    *length = storedLength_;
    return stored_;
  }
  unsigned CapturedHeadersCount() const { return storedCount_; }
  // One packet of the video PID (pkt at its sync byte) held by the chunk at
  // chunkPosition of the output stream.
  void Feed(off_t chunkPosition, const unsigned char* pkt);
  // The stream has ended. The frame in progress is handed on (ending with the
  // last video chunk) when streamWhole and its end shows in the stream: the
  // start of a following access unit, an end of sequence (or stream) code, or
  // the end of a video PES packet whose length is given. Otherwise it is
  // dropped; returns whether a frame was.
  bool Finish(bool streamWhole);
  // Video packets skipped because they were scrambled.
  long ScrambledPackets() const { return scrambled_; }

 private:
  enum Collecting { kNothing, kPictureHeader, kPictureExtension, kSPS, kSlice };
  // Bytes kept of what follows a start code: enough for an SPS up to the
  // frame_mbs_only flag in all but pathological scaling lists.
  enum { kCollectMax = 160 };
  // PES header bytes: the fixed 9 and up to 255 of optional fields.
  enum { kPESHeaderMax = 9 + 255 };

  void ScanPayload(const unsigned char* data, size_t length);
  bool TakePESHeader(const unsigned char** data, size_t* length);
  void OnStartCode(unsigned code);
  void StartCollecting(Collecting what, size_t bytes);
  void CaptureStartCode(unsigned code);
  void CaptureByte(unsigned char b);
  void KeepCapturedHeaders();
  void CollectedAll();
  void OpenCandidate(off_t position);
  void CommitPicture(uint32_t type, int structure, int frameNum);
  void ParseSPS();
  void ParseSlice();

  VideoCodec codec_ = VideoCodec::kNone;
  FrameHandler handler_ = nullptr;
  FrameHandler started_ = nullptr;
  void* context_ = nullptr;
  long scrambled_ = 0;
  off_t lastVideoChunkEnd_ = 0;
  off_t chunk_ = 0;  // chunk of the packet being scanned
  const unsigned char* packet_ = nullptr;  // that packet, at its sync byte

  // The PES packet being read.
  bool pesOk_ = false;  // its header was sound; false until the first PES start
  bool inPESHeader_ = false;
  unsigned char pesHeader_[kPESHeaderMax];
  size_t pesHeaderFilled_ = 0;
  off_t pesStartChunk_ = 0;
  bool pesNonZeroSeen_ = false;  // elementary stream bytes other than zero so far
  bool pesHasPts_ = false, pesHasDts_ = false;  // not yet given to a frame
  uint64_t pesPts_ = 0, pesDts_ = 0;
  // Bytes of the PES packet not yet seen, while its length is given.
  bool pesLengthGiven_ = false;
  long pesBytesLeft_ = 0;

  // Start code scanning across packets.
  int zeros_ = 0;
  off_t zeroRunChunk_ = 0;  // chunk of the first zero of the current run
  int zeroRunByte_ = 0;     // and its offset in that chunk's packet
  bool expectCode_ = false;
  off_t codePosition_ = 0;  // where an access unit opened by the last start code begins
  off_t codeChunk_ = 0;     // the first byte of the last start code: chunk and offset
  int codeByte_ = 0;
  bool codeOpensPES_ = false;  // no stream byte of its PES packet before it
  // Zeros of a run that went on from the PES packet before into this one,
  // and the first of the run in this packet: a start code whose prefix this
  // packet holds whole opens it, though zeros ahead of it end the one before.
  int pesCarriedZeros_ = 0;
  off_t pesZeroChunk_ = 0;
  int pesZeroByte_ = 0;
  bool delimiterEnds_ = false;  // the next byte ends an access unit delimiter

  // Headers kept for CapturedHeaders: those of the access unit being read,
  // and the last whole set.
  bool capture_ = false;
  bool capturing_ = false;  // the bytes scanned belong to a header being kept
  bool captureFailed_ = false;
  bool captureHasSequence_ = false, captureHasPictureParameters_ = false;
  size_t captureLength_ = 0;
  unsigned char captured_[kMaxCapturedHeaders];
  size_t storedLength_ = 0;
  unsigned storedCount_ = 0;
  unsigned char stored_[kMaxCapturedHeaders];
  // Headers seen so far in the stream, for headersKnown.
  bool sawSequence_ = false, sawPictureParameters_ = false;

  Collecting collecting_ = kNothing;
  unsigned char collect_[kCollectMax];
  size_t collected_ = 0, collectWant_ = 0;
  int collectZeros_ = 0;
  unsigned collectCode_ = 0;
  off_t collectPosition_ = 0;

  // The access unit whose start was seen but whose picture is not yet known.
  bool candidate_ = false;
  FoundFrame next_;
  // The frame being gathered, complete once the next one is committed.
  bool haveCurrent_ = false;
  FoundFrame current_;
  int currentField_ = 0;  // 0 frame, 1 top field, 2 bottom field
  bool currentPaired_ = false;
  int currentFrameNum_ = -1;
  bool currentEnded_ = false;  // an end of sequence code followed it
  // MPEG-2: a picture header was read, its coding extension not yet.
  bool awaitingExtension_ = false;
  uint32_t pendingType_ = 0;
  // H.264 sequence parameters the slice header needs.
  bool frameMbsOnly_ = true;
  bool separateColourPlane_ = false;
  int log2MaxFrameNum_ = 4;
};

}  // namespace tools
