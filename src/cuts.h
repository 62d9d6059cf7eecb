// The cut list: cut ranges from every source, times turned into entry numbers,
// bookmarks turned into cuts, alignment onto I-frames, and the test whether a
// frame is cut. Never touches the stream or the output files.
#pragma once

#include <cstdint>

#include "format.h"

// Cuts one run can hold, from every source together.
enum { kMaxCuts = 32 };
// Distances at which the alignment of a cut end tries the two sides in turn
// (0 to kMaxAdjustment - 1; beyond, it reads each side in entry order), and
// the margin by which a standard-input cut's end may lie beyond the entries
// counted before the index is counted afresh.
enum { kMaxAdjustment = 50 };
// Milliseconds of play time per tenth of a second of a cut time.
enum { kMsPerTenth = 100 };
// Play time (ms) a kept stretch at the end of the first input must span,
// from its first frame to the input's last, when a cut comes before it:
// anything shorter goes with the cut (CutShortEnd).
enum { kMinEndStretchMs = 1000 };
// Times one scan of the index converts at most: both ends of every cut and
// every bookmark of the header's table.
enum { kMaxBatchTimes = 2 * kMaxCuts + kMaxBookMarks };

// Entries out up to, not including, in are removed. While seconds is true both
// are times in tenths of a second not yet converted.
struct Cut {
  int out;
  int in;
  bool seconds;
};

// Cuts in the list.
int CutCount();

// Cut i of the list (0 <= i < CutCount()), in the order the cuts were appended.
const Cut& CutAt(int i);

// Appends a cut; with align, moves it onto I-frames (AlignCuts) before it is
// counted. Ends the run with "Too many cut points\n" when the list is full.
void AppendCut(int out, int in, bool seconds, bool align);

// Whether frame lies inside any cut of the list.
bool Snipped(int frame);

// The first frame at or after frame that a cut of the list covers; -1 when
// none does.
int FirstCutFrom(int frame);

// What is wrong with cut i as the setup of an input with the index in hand
// would take it, its negative values counted back as CutPointsToFrames counts
// them and before any alignment: kCutReversed when its end lies before its
// start, and with pastEnd kCutPastEnd when it starts after the last entry (a
// time past the last entry's play time, an entry number past the last entry).
// Reads entries 0 and the last of a non-empty index; prints and changes
// nothing.
enum CutFault { kCutSound, kCutReversed, kCutPastEnd };
CutFault CheckCut(int i, bool pastEnd);

// The play time the input's index spans, entry 0 to its last, in whole tenths
// of a second: what negative cut times count back from. 0 for an empty index.
uint32_t PlayTimeSpanTenths();

// Turns the cuts given in time into entry numbers (negative times counted back
// from the play time the input's index spans, entry 0 to its last, in whole
// tenths: at the first input's setup, where the times are converted) and
// counts negative entry numbers back from InputEntryCount().
void CutPointsToFrames();

// The first entry whose play time, from entry 0's, has reached time (tenths of
// a second), or the last entry; prints "cut at %.1f seconds = frame %u (%u)\n".
// Ends the run through GetFrameDataIn when the index is empty.
uint32_t FrameFromTime(uint32_t time);

// As FrameFromTime, searching from curFrame on, printing nothing.
uint32_t FrameFromTimeX(uint32_t time, int curFrame);

// The first entry from curFrame on whose play time, from entry 0's, has
// reached time (tenths of a second); -1 when none of the entries counted has.
// Prints nothing.
int FrameReachingTime(uint32_t time, int curFrame);

// FrameFromTimeX for count times (at most kMaxBatchTimes) at once, all found in
// one forward scan from curFrame: frames[k] for times[k].
void FramesFromTimesX(const uint32_t* times, int count, int curFrame, uint32_t* frames);

// Replaces the cut list by the stretches outside the bookmark pairs of
// the first header (at most the first kMaxBookMarks bookmarks). Ends the run with
// "No bookmarks\n" when the header counts none.
void BookMarksToCutPoints();

// The conversions of an input's setup: CutPointsToFrames, then with bookmarks
// BookMarksToCutPoints, with the same results, the same lines in the same
// order and the same ends of the run, but every time they convert found in one
// forward scan over the index instead of one scan from entry 0 each.
void ConvertSetupTimes(bool bookmarks);

// Where bookmark k's cut end lies once BookMarksToCutPoints has made the cuts
// (and AlignCuts moved them): an even bookmark ends the cut before its kept
// stretch (that cut's in), an odd one starts the cut after it (its out).
// Valid for the bookmarks BookMarksToCutPoints took.
int BookMarkCutEnd(int k);

// The number of cuts BookMarksToCutPoints makes from the first header's
// bookmarks now (0 when it counts none).
int BookMarkCutCount();

// Empties the cut list: for the unit tests and fuzz targets, which run the
// program's parts many times in one process.
void ResetCuts();

// No lone picture at the end: when the first input's last frames are kept
// after a cut, and the first of them plays less than kMinEndStretchMs before
// the last entry (InputEntryCount() - 1), the cut that ends where they start
// runs on to the end (its in becomes InputEntryCount()). Prints "Cut runs to
// the end: frames %d to %d (%s to %s) are under a second after it\n" with
// the frames so cut and their play times since entry 0 (h:mm:ss.t). Changes
// nothing when the last entry is cut, when no cut comes before the last
// frames, or when they span kMinEndStretchMs or more. Reads only the entries
// from the end back to the cut or a second before the end; ends the run
// through GetFrameDataIn as any read of the index does.
void CutShortEnd();

// Moves both ends of cut i onto the nearest I-frame at any distance, trying at
// each distance the earlier side first for out and the later side first for
// in, printing each move with "-DebugOutput". Always settles: out takes any
// entry at or before 0 and any at or past the last (InputEntryCount() - 1);
// in takes any at or before 0 and any past the last, but the last only when
// it is an I-frame, so that no section starts on a lone last B- or P-frame.
// Ends the run through GetFrameDataIn for an in still negative.
void AlignCuts(int i);
