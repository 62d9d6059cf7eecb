// The commands read from standard input while a job copies its first input:
// each line read, checked and carried out on the slice in hand and the cut
// list, and whether more lines are to come. Never reads the command line and
// never opens a file.
#pragma once

#include "base.h"

// Characters of one standard-input command line, terminator included.
enum { kMaxLine = kMaxPath };

// The slice of the input in hand: frames startFrame up to endFrame. Its
// owner is the job's sequence; ReadCommand moves its end.
struct Slice {
  int startFrame;
  int endFrame;
};

// Whether command lines are still to be read from standard input: set by
// StartCommands, cleared by an end command or the end of standard input
// (ReadCommand).
bool CommandsPending();

// Sets up the commands for a job: lines are to be read when fromStdin
// ("-stdin"), and the cuts they add are aligned onto I-frames when
// alignCuts. Reads and changes nothing else.
void StartCommands(bool fromStdin, bool alignCuts);

// Reads one command line from standard input and carries it out: sets the end
// of slice (clamped to the entries known), may append a cut, may end the
// commands. Lines without a word are passed over; a carriage return before
// the line feed is no part of the last word. Frames are whole numbers, times
// as ReadTime reads them without a minus, converted from the slice's start.
// Ends the run with "Invalid input on STDIN: %s\n" naming the line (an
// unknown command, a missing or bad number, a cut whose end lies before its
// start, a NUL byte), "Too many cut points\n", "Read failure on STDIN\n", or
// "Stopped by SIGTERM\n" (SIGINT, SIGHUP) when such a signal ends the wait
// for a line.
void ReadCommand(Slice& slice);
