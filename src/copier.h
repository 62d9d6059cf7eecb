// The stream copier: chunk rounding, the copy of each kept
// frame's span, the output entries, the joined timeline, the progress marks and
// the end of each input and of the job. Never reads the command line or
// standard input, and never opens a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "base.h"
#include "format.h"
#include "index.h"

// The highest read position of a span (a damaged index can name any): a chunk
// boundary far beyond any stream, from which rounding up to the next chunk
// stays inside the 64-bit range.
constexpr off_t kTopReadPosition = INT64_MAX / kTSChunkSize * kTSChunkSize - kTSChunkSize;
// Most inputs one job joins.
enum { kMaxInputFiles = 10 };
// Progress marks per input outside incremental mode, and the interval in
// frames while commands come from standard input.
enum { kProgressMarks = 80, kProgressFramesStdin = 1500 };
// Milliseconds of play time per second of header length, and bytes per k of
// the EPG report.
enum { kMsPerSecond = 1000, kBytesPerK = 1024 };

// Drop whole EPG chunks; cleared by "-noStripEPG". Set by the driver.
extern bool g_bStripEPG;
// Subtracted from every stored position of the current input: 0, or the offset
// of a timeslip recording. Set by the driver after StartInput.
extern off_t g_offsetOffset;
// The output stream's name, for failure lines; set by StartOutput.
extern char g_outTsName[kMaxPath];

// Job state, zeroed by StartOutput. Bytes written per input (padding
// included), bytes of all finished inputs, the play-time bookkeeping of the
// timeline, and the EPG chunks dropped.
extern off_t wroteSize[kMaxInputFiles];
extern off_t totalWrote;
extern uint32_t removedPlayTime;
extern uint32_t startPlaytime;
extern uint32_t prevFileOutPlaytime;
extern int totalChunksRemoved;

// Per-input state, set by StartInput and carried across the slices.
extern int inputFile;
extern Frame firstFrameIn;
extern Frame prevFrameIn;
extern bool anySnipped;
extern int writtenFrames;
extern bool prevFrameSnipped;
extern int printAfter;
extern Frame* pFrameOut;

// (val / 192) * 192 and ((val + 191) / 192) * 192, truncating toward zero.
off_t RoundToChunkDown(off_t val);
off_t RoundToChunkUp(off_t val);

// Starts a job: the output stream fhTSOut (named tsName) gets the copier's
// buffer, and the job state is zeroed.
void StartOutput(FILE* fhTSOut, const char* tsName);

// Starts input number input: its entry 0 becomes firstFrameIn and prevFrameIn,
// nothing is written yet, the timeslip offset is 0, and the progress interval is
// g_numFrameEntriesIn / 80, or 1500 when commandsFromStdin.
void StartInput(int input, bool commandsFromStdin);

// Copies frames startFrame up to endFrame of the current input from fhTSIn:
// each kept frame's span (cuts apply to the first input only), EPG chunks
// dropped, an output entry for every span copied whole, a progress mark after
// every frame. Returns endFrame, or the frame whose read came up short (with
// its line printed, unless nothing of the span could be read in incremental
// style). Ends the run with "Write failure at frame %d\n" on a failed write.
int CopyFrames(FILE* fhTSIn, int startFrame, int endFrame);

// Ends the current input: the line after its marks, zero padding of its part of
// the output to whole chunks, fhTSIn and the input index closed, the totals
// carried on. inName and outName (base names) appear in the debug line. Ends
// the run with "Write failure on %s\n" when a padding byte can't be written.
void FinishInput(FILE* fhTSIn, const char* inName, const char* outName);

// Ends the job: the output index flushed and closed, the summary line, the final
// header written and closed, "New Program Length = %ds\n", the output stream
// closed. Ends the run with "Write failure on %s\n" when a close fails.
void FinishOutput(const char* outName);
