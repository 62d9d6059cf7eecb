// The recording's stream, shaped as the recorder's own recordings are: every
// picture begins a PES packet of its own at a chunk, the programme tables come
// before every I-frame (and at least every kTablesEvery of video time), every
// I-frame brings the video's sequence header (MPEG-2) or parameter sets
// (H.264), and a last picture whose end the input does not show is left out.
// Takes the kept chunks of the input in order, holds up to kRingChunks of them
// while it decides, and hands the chunks it writes, and each frame with the
// position it got, to the import. Never opens a file and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "frames.h"
#include "format.h"
#include "ts.h"

namespace shape {

// Input chunks held while the pictures they begin are read: a picture's
// type, and so what it needs, shows only some packets after its first byte.
enum { kRingChunks = 8192 };
// Most video time (90 kHz) between two copies of the programme tables.
enum { kTablesEvery = 45000 };

// What the shaper is given at its start.
struct Programme {
  unsigned videoPID = 0, pmtPID = 0;
  tools::VideoCodec codec = tools::VideoCodec::kNone;
  // The programme's association and map table sections (with their CRCs), as
  // the input's first ones gave them; the association table as the import
  // writes it (naming this programme alone when the input's names others).
  const unsigned char* pat = nullptr;
  size_t patLength = 0;
  const unsigned char* pmt = nullptr;
  size_t pmtLength = 0;
  // The input's association tables are each put in place of one that names
  // other programmes too: every PAT packet then gets the next continuity count.
  bool patReplaced = false;
};

// A chunk is written: the import appends it to the stream file.
typedef void (*ChunkWriter)(void* context, const unsigned char* chunk);
// A frame got its chunk: position is its byte in the stream written;
// headersAdded says the shaper put a sequence header or parameter sets in.
typedef void (*FrameTaker)(void* context, const tools::FoundFrame& frame, off_t position, bool headersAdded);

// Starts a stream: the programme, where chunks and frames go. Changes every
// piece of the shaper's state.
void Start(const Programme& programme, ChunkWriter writer, FrameTaker taker, void* context);

// One kept chunk of the input (a 4-byte prefix and a packet), in stream order.
// May write older chunks and hand on frames.
void Take(const unsigned char* chunk);

// How the stream's last frame ended.
enum class LastFrame {
  kWhole,        // its end shows: it and everything behind it stay
  kLeftOut,      // its end does not show: its video left out of the stream
  kLeftInStream  // its end does not show and it was too large to take back:
                 // it was handed on, and its bytes stay in the stream
};
// The input has ended (whole: on a packet boundary). Decides about the last
// frame, writes every chunk still held and returns what became of that frame.
LastFrame Finish(bool whole);

// Counts for the summary: PAT and PMT pairs put in, sequence headers or
// parameter sets put in, pictures given a PES packet of their own, and the
// video packets passed over because they were scrambled.
struct Counts {
  long tables = 0, headers = 0, splits = 0, scrambled = 0;
};
Counts Done();

}  // namespace shape
