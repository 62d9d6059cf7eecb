// Finding the advert breaks of a recording without decoding it: the index
// first (I-frames far smaller than those around them, runs of tiny frames,
// jumps of the time stamps), then the stream only where the index points
// (the pictures of those runs, the sound around them, the picture and sound
// format on a coarse grid of I-frames and where it changes). Owns the breaks
// found and its own read buffer; never writes a file and never touches the
// cut list or the bookmarks.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "base.h"
#include "format.h"

// Breaks one recording reports at most (more would not fit the cut list).
enum { kMaxBreaks = 32 };

// What tells a boundary between programme and advert, or between adverts.
enum BreakSignal : unsigned {
  kSignalBlack = 1,     // a run of black pictures
  kSignalSilence = 2,   // a run of silent audio frames
  kSignalAspect = 4,    // the picture format changes
  kSignalChannels = 8,  // the number of sound channels changes
  kSignalJump = 16,     // the time stamps jump
};

// One break: the entries of the first picture of its first advert and of the
// first picture of the programme after it, their play times since entry 0
// (milliseconds), and the signals that agree at its ends.
struct Break {
  int first;
  int end;
  uint32_t startMs;
  uint32_t endMs;
  unsigned signals;
};

// Finds the breaks of the recording base (its .nts and .ts) whose header was
// read last (video and audio PIDs, entry size): reads the whole index once,
// then the stream where the index points. Opens the index through the index
// module and closes it again; opens and closes the stream. Prints nothing but
// the "-DebugOutput" lines. Ends the run with "Can't open %s\n" or "Not a
// regular file: %s\n" (OpenInputFile), "Read failure on %s\n" when a read
// fails, and as GetFrameDataIn does.
void FindBreaks(const char* base);

// Breaks found by the last FindBreaks.
int BreakCount();
// Break k (0 <= k < BreakCount()).
const Break& BreakAt(int k);

// Prints "Break %d %s to %s: %s\n" for each break found (its number from 1,
// its start and end as h:mm:ss.t since entry 0, tenths rounded down, and its
// signals separated by ", "), then "%d breaks found\n".
void PrintBreaks();

// Stream bytes the last FindBreaks read, and the stream's size.
off_t BreakBytesRead();
off_t BreakStreamSize();

// Back to no breaks found: for the unit tests and fuzz targets.
void ResetBreaks();
