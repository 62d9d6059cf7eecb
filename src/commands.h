// The commands read from standard input while a job copies its first input:
// each line read, checked and carried out on the slice in hand and the cut
// list, and whether more lines are to come. Never reads the command line and
// never opens a file.
#pragma once

#include <cstdio>

#include "base.h"

// Characters of one standard-input command line, terminator included.
enum { kMaxLine = kMaxPath };
// A command whose end lies ahead of the recording waits for it: it looks
// again every kFollowPollMs milliseconds, and is carried out on what is there
// once the recording has stopped growing for kFollowStallSeconds (or at once
// when nobody has its files open for writing).
enum { kFollowPollMs = 500, kFollowStallSeconds = 30 };
enum { kFollowStallPolls = kFollowStallSeconds * 1000 / kFollowPollMs };
enum { kNanosecondsPerMs = 1000000 };

// The slice of the input in hand: frames startFrame up to endFrame, of which
// those up to copiedTo (startFrame or more) were copied while its command
// waited. Its owner is the job's sequence; ReadCommand moves its end and
// copiedTo.
struct Slice {
  int startFrame;
  int endFrame;
  int copiedTo;
};

// Whether command lines are still to be read from standard input: set by
// StartCommands, cleared by an end command or the end of standard input
// (ReadCommand).
bool CommandsPending();

// Sets up the commands for a job: lines are to be read when fromStdin
// ("-stdin"), and the cuts they add are aligned onto I-frames when
// alignCuts. Reads and changes nothing else.
void StartCommands(bool fromStdin, bool alignCuts);

// Reads one command line from standard input and carries it out on the input
// in hand, whose stream is stream: sets the end of slice (clamped to the
// entries known), may append a cut, may end the commands. Lines without a
// word are passed over; a carriage return before the line feed is no part of
// the last word. Frames are whole numbers, times as ReadTime reads them
// without a minus, converted from the slice's start.
// A cut ("-cutFrames", "-cut") or an end ("-endFrame", "-end") waits for the
// recording to reach its end, re-counting the index every kFollowPollMs: the
// index must hold every entry before the end frame (or one whose play time
// has reached the end time, which only then becomes a frame), with an
// aligned cut an I-frame at or after it, and the stream every byte before it
// (StreamBytesBefore). While it waits, the frames the command surely keeps
// are copied as the recording grows (CopyHeldFrames, up to slice.copiedTo):
// for an end every frame before it, for a cut those before the first frame
// its start could be aligned onto (the last I-frame at or before its start,
// or counted so far), never the one just before that frame. When
// the recording stops growing first (nobody has the index or the stream open
// for writing, or neither grew for kFollowStallSeconds), the command is
// carried out on what is there: a time not reached stands for the end of the
// entries counted; if its end lies past them, "\nRecording stopped growing at
// frame %d (%s): %s\n" names the entries counted, the last one's play time
// since entry 0 (h:mm:ss.t) and the command line. Checkpoints
// ("-chkptFrame", "-chkpt") never wait.
// Ends the run with "Invalid input on STDIN: %s\n" naming the line (an
// unknown command, a missing or bad number, a cut whose end lies before its
// start, a NUL byte), "Too many cut points\n", "Read failure on STDIN\n", or
// "Stopped by SIGTERM\n" (SIGINT, SIGHUP) when such a signal ends the wait
// for a line or for the recording.
void ReadCommand(Slice& slice, FILE* stream);
