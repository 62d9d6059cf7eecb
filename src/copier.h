// The stream copier: chunk rounding, the copy of each kept frame's span, the
// output entries, the progress marks and the end of each input and of the
// job, placing each kept frame on the timeline (timeline.h) and marking open
// GOPs at section starts (gopmarks.h). Never reads the command line or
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
// Progress marks of frames copied while a command waits that are held back at
// most (over 60 hours of a recording at 25 frames a second); beyond, those
// held are shown at once.
enum { kMaxHeldMarks = 4096 };
// Bytes per k of the EPG report.
enum { kBytesPerK = 1024 };

// What the copier needs to know of a new input.
struct InputStart {
  int number;               // 0 for the first input, whose frames the cuts apply to
  Frame firstFrame;         // entry 0 of its index
  off_t timeslipOffset;     // subtracted from every stored position: 0, or a
                            // timeslip recording's offset
  bool commandsFromStdin;   // progress every 1500 frames instead of 80 marks
  int videoPID;             // from the input's own header: its MPEG-2 GOP
                            // headers are marked at section starts, and an
                            // input after the first leaves its chunks out of
                            // the lead-in (0, the PAT's PID, names none)
  int audioPID;             // from the input's own header: followed at the
                            // edges of its sections (0: none)
  bool bookMarkCuts;        // the first input's cuts were made from the bookmarks
  const char* name;         // its base name, for a plan's lines
  const char* streamName;   // its stream file's name, for failure lines
  bool stretchLines;        // a preview: each kept stretch printed as it
                            // ends, as a plan prints it, in place of the
                            // progress marks
};

// (val / 192) * 192 and ((val + 191) / 192) * 192, truncating toward zero.
off_t RoundToChunkDown(off_t val);
off_t RoundToChunkUp(off_t val);

// Starts a job: the output stream fhTSOut (named tsName, for failure lines) is
// handed over to the copier, which writes it through the staging ring and
// closes it; whole EPG chunks are dropped when stripEPG. The job's totals and
// timeline start from zero. Adds the ring's finisher, then the copier's: a
// run that ends early leaves the stream made up to whole chunks with zero
// bytes (cut back to its last whole chunk where they can't be written), the
// index holding the staged entries whose frames the stream holds, and the
// header claiming up to the last of them.
void StartOutput(FILE* fhTSOut, const char* tsName, bool stripEPG);

// Starts a plan: the job's totals and timeline start from zero as with
// StartOutput, but no output exists. CopyFrames then copies nothing: it works
// out each kept frame's span and its place on the timeline, and prints each
// kept stretch as it ends: "Keep %s frames %d to %d, %s to %s, output %s to
// %s\n" (the input's base name, the stretch's first and last frame, their
// play times since the input's entry 0 and on the output's timeline, as
// h:mm:ss.t). A frame whose span the stream does not hold ends the input as
// in the job, with the same line. No progress marks, no header written.
void StartPlan();

// Starts input start.number: nothing of it is written yet, its first frame
// opens a section, and the progress interval is InputEntryCount() / 80, or
// 1500 with start.commandsFromStdin; with start.stretchLines no marks are
// printed, and each kept stretch is printed as it ends, as a plan prints it.
// The lead-in of an input after the first
// carries nothing that continues what came before it: on each PID the chunks
// ahead of that PID's first payload unit start are left out, and so are all
// chunks of start.videoPID ahead of the first frame. At the first input the
// bookmarks the header carries (BookMarksToCarry) are taken up: each one
// lands where its picture lands on the output's timeline, its time less the
// play time removed before it, in whole seconds (one whose picture is cut,
// or that lies past the first input's end, is left out); with
// start.bookMarkCuts each lands where its cut end joins the kept stretches,
// the first output frame at or after that end (or the first input's part's
// end when none follows). The header's table holds the landed ones in table
// order, each second once, from the moment each lands.
void StartInput(const InputStart& start);

// Copies frames startFrame up to endFrame of the current input from fhTSIn:
// each kept frame's span (cuts apply to the first input only, the gaps of a
// preview, PreviewLeavesOut, to the input in hand), EPG chunks
// dropped, an output entry for every span copied whole, a progress mark after
// every frame (with "+" the stream bytes handed over are written, then the
// staged output entries, then the output header is rewritten; a full block
// of entries is written after the stream bytes too). Where a section starts on MPEG-2 video of
// start.videoPID, and the GOP header ahead of its first picture is open
// (closed_gop 0), broken_link is set in the copied GOP header, and no other
// byte changes. Each entry points at the first byte of its
// frame: chunks left out ahead of the frame's stored position lower its
// position, those left out from it on its size; a frame that would point
// below the output's first byte points at the start of its bytes. A span starts no lower than
// the end of the span copied before it from the same input, so no input byte
// is copied twice, and nothing of a span is written unless all of it lies in
// the stream. Returns endFrame, or the frame whose span the stream does not
// hold yet (with its line printed, unless nothing of the span could be read
// in incremental style). Ends the run with "Write failure at frame %d\n" on a
// failed write and with "Read failure on %s\n" (the stream's name) when a
// read of bytes the stream holds fails, also where the kernel moves them
// (the bytes moved before the failure stay written). Ends the run with
// "Stopped by SIGTERM\n" (SIGINT, SIGHUP) before a frame when such a signal
// came. First shows the progress marks CopyHeldFrames held back.
int CopyFrames(FILE* fhTSIn, int startFrame, int endFrame);

// CopyFrames for a recording still being written, while a command waits for
// it: copies frames startFrame up to endFrame only as far as each is there as
// the copy of the whole recording would take it (the entry after it counted,
// since it may still move the frame's span, and the stream holding the span),
// and returns the frame it stopped before. Prints nothing for the frames it
// leaves; holds back the progress marks until the next CopyFrames (at most
// kMaxHeldMarks), so that they follow whatever the command prints once its
// wait ends, and a run ended before that never shows them. Ends the run as
// CopyFrames does.
int CopyHeldFrames(FILE* fhTSIn, int startFrame, int endFrame);

// The bytes the current input's stream must hold for every frame before
// entry frame to be copied, as the copy works out the span of the frame
// before it: the stored position of entry frame less the input's timeslip
// offset (a span ends where the next frame starts), or where frame is the
// count (InputEntryCount()), the chunk boundary above the last frame's end;
// 0 for frame 0 or less. Reads those entries through the input window
// (GetFrameDataIn).
off_t StreamBytesBefore(int frame);

// Ends the current input: in a plan, its last kept stretch printed, nothing
// else. Otherwise the line after its marks (with start.stretchLines its last
// kept stretch's line instead), zero padding of its part
// of the output to whole chunks, flushed, the totals carried on. inName and
// outName (base names) appear in the debug line. Closes nothing: the input's
// files are the driver's. Ends the run with "Write failure on %s\n" when the
// output stream refuses the bytes, and with "Read failure on %s\n" (the
// stream's name) when the kernel can't read the input's bytes still waiting.
void FinishInput(const char* inName, const char* outName);

// Ends a plan: "Output length %s\n" (h:mm:ss.t), then for each bookmark the
// header would carry, in table order, "Bookmark %u lands at %u\n" or
// "Bookmark %u left out\n" (cut, past the first input's end, or landing on
// a second an earlier one takes). Ends a job: the output stream and the index
// written and synced to the disk, the summary line, the index closed, the
// final header written, synced and closed, the output stream closed; the
// last line waits for EndOutput. Ends the run with "Write failure on %s\n"
// when a write, a sync or a close fails.
void FinishOutput(const char* outName);

// The last line of a finished job, once its files are in place:
// "New Program Length = %ds\n". Nothing in a plan.
void EndOutput();
