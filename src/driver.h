// The run driver: the run settings, the option scan, the choice of the job,
// the index job, the cutting job's sequence and the commands read from
// standard input. Owns the open files of the job; the work itself is the
// lower modules'.
#pragma once

#include "base.h"
#include "copier.h"

// Characters of one standard-input command line, terminator included.
enum { kMaxLine = kMaxPath };

// The usage line, printed when no word follows the program name.
extern const char* const kUsage;

// Run settings, filled by the option scan.
extern char inName[kMaxInputFiles][kMaxPath];
extern int numInputFiles;
extern char outName[kMaxPath];
extern bool bOutput;
extern bool bOutputFrameInfo;
extern bool bAlignCuts;
extern bool bCutsBookMarks;
// No further command lines are to be read; false with "-stdin" until an end
// command or the end of standard input.
extern bool bEndStdin;

// The slice of the input in hand: frames startFrame up to endFrame.
extern int startFrame;
extern int endFrame;

// Scans the words after the program name into the run settings, the cut list
// and the bookmarks to add. Ends the run with "Too many input files\n", "Too
// many cut points\n", "Missing argument for %s\n" or "Name too long: %s\n".
void ScanOptions(int argc, char** argv);

// Reads one command line from standard input and carries it out: sets
// endFrame (clamped to the entries known), may append a cut, may set
// bEndStdin. Lines without a word are passed over. Ends the run with "Invalid
// input on STDIN\n", "Too many cut points\n" or "Read failure on STDIN\n".
void ReadCommand();

// The whole run: usage check, option scan, first header, then the index job or
// the cutting job. Returns the exit status of a completed job (0) or of the
// usage line (1); every other failure ends the process on the spot.
int RunDriver(int argc, char** argv);
