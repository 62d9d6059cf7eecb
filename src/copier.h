// The stream copier: chunk rounding, the copy of each kept frame's span, the
// output entries, the joined timeline, the progress marks and the end of each
// input and of the job. Never reads the command line or standard input, and
// never opens a file.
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

// What the copier needs to know of a new input.
struct InputStart {
  int number;               // 0 for the first input, whose frames the cuts apply to
  Frame firstFrame;         // entry 0 of its index
  off_t timeslipOffset;     // subtracted from every stored position: 0, or a
                            // timeslip recording's offset
  bool commandsFromStdin;   // progress every 1500 frames instead of 80 marks
  int videoPID;             // from the input's own header: an input after the
                            // first leaves its chunks out of the lead-in (0,
                            // the PAT's PID, names none)
  const char* streamName;   // its stream file's name, for failure lines
};

// (val / 192) * 192 and ((val + 191) / 192) * 192, truncating toward zero.
off_t RoundToChunkDown(off_t val);
off_t RoundToChunkUp(off_t val);

// Starts a job: the output stream fhTSOut (named tsName, for failure lines) is
// handed over to the copier, which writes it through the staging ring and
// closes it; whole EPG chunks are dropped when stripEPG. The job's totals and
// timeline start from zero.
void StartOutput(FILE* fhTSOut, const char* tsName, bool stripEPG);

// Starts input start.number: nothing of it is written yet, its first frame
// opens a section, and the progress interval is InputEntryCount() / 80, or
// 1500 with start.commandsFromStdin. The lead-in of an input after the first
// carries nothing that continues what came before it: on each PID the chunks
// ahead of that PID's first payload unit start are left out, and so are all
// chunks of start.videoPID ahead of the first frame.
void StartInput(const InputStart& start);

// Copies frames startFrame up to endFrame of the current input from fhTSIn:
// each kept frame's span (cuts apply to the first input only), EPG chunks
// dropped, an output entry for every span copied whole, a progress mark after
// every frame (with "+" the staged output entries are written and then the
// output header is rewritten). Each entry points at the first byte of its
// frame: chunks left out ahead of the frame's stored position lower its
// position, those left out from it on its size. A span starts no lower than
// the end of the span copied before it from the same input, so no input byte
// is copied twice, and nothing of a span is written unless all of it lies in
// the stream. Returns endFrame, or the frame whose span the stream does not
// hold yet (with its line printed, unless nothing of the span could be read
// in incremental style). Ends the run with "Write failure at frame %d\n" on a
// failed write and with "Read failure on %s\n" (the stream's name) when a
// read of bytes the stream holds fails, also where the kernel moves them
// (the bytes moved before the failure stay written).
int CopyFrames(FILE* fhTSIn, int startFrame, int endFrame);

// Ends the current input: the line after its marks, zero padding of its part
// of the output to whole chunks, flushed, the totals carried on. inName and
// outName (base names) appear in the debug line. Closes nothing: the input's
// files are the driver's. Ends the run with "Write failure on %s\n" when the
// output stream refuses the bytes, and with "Read failure on %s\n" (the
// stream's name) when the kernel can't read the input's bytes still waiting.
void FinishInput(const char* inName, const char* outName);

// Ends the job: the output index flushed and closed, the summary line, the
// final header written and closed, "New Program Length = %ds\n", the output
// stream flushed and closed. Ends the run with "Write failure on %s\n" when a
// write or a close fails.
void FinishOutput(const char* outName);
