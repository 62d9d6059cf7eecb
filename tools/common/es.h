// The video frames of a programme, found in its video PID's packets: where
// each frame's access unit begins in the stream, its picture type and its time
// stamps. MPEG-2 video (picture coding type, field pairs joined) and H.264
// (slice type, IDR as I, field pairs joined). Works packet by packet in fixed
// buffers; never opens a file and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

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
};
typedef void (*FrameHandler)(void* context, const FoundFrame& frame);

// PES time stamps: the 33-bit value of the 5-byte field.
uint64_t ReadTimeStamp(const unsigned char* p);

// True when the payload of a video packet holds the start of an access unit
// of that codec (a start code that opens a picture's data: MPEG-2 sequence,
// GOP or picture header; H.264 delimiter, SEI, SPS, PPS, or a picture's first
// slice). Used to accept a frame that begins inside a PES it shares.
bool PayloadStartsAccessUnit(VideoCodec codec, const unsigned char* payload, size_t length);

class FrameFinder {
 public:
  // Starts looking for frames of codec; each frame is handed to handler once
  // its end is known, in stream order.
  void Start(VideoCodec codec, FrameHandler handler, void* context);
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
  void CollectedAll();
  void OpenCandidate(off_t position);
  void CommitPicture(uint32_t type, int structure, int frameNum);
  void ParseSPS();
  void ParseSlice();

  VideoCodec codec_ = VideoCodec::kNone;
  FrameHandler handler_ = nullptr;
  void* context_ = nullptr;
  long scrambled_ = 0;
  off_t lastVideoChunkEnd_ = 0;
  off_t chunk_ = 0;  // chunk of the packet being scanned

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
  bool expectCode_ = false;
  off_t codePosition_ = 0;  // where an access unit opened by the last start code begins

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
