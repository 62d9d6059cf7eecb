// The run driver: the run settings, the option scan, the choice of the job,
// the index job, the cutting job's sequence and the commands read from
// standard input. Opens and closes the inputs' streams, and creates the three
// output files, handing each over to the module that writes and closes it.
// The work itself is the lower modules'.
#pragma once

#include "base.h"
#include "copier.h"

// Characters of one standard-input command line, terminator included.
enum { kMaxLine = kMaxPath };

// The usage line, printed when no word follows the program name.
extern const char* const kUsage;
// What follows the usage line in the help text: every option with its
// words, units and meaning, the time forms, examples and the exit status.
extern const char* const kHelp;

// The run settings, filled by the option scan.
struct RunSettings {
  char inName[kMaxInputFiles][kMaxPath] = {};  // base names, "-in"
  int numInputFiles = 0;
  char outName[kMaxPath] = {};             // base name, "-out"
  bool bOutput = false;                    // a cutting job ("-out" given)
  bool bOutputFrameInfo = false;           // list the index ("-dump")
  bool bAlignCuts = true;                  // cleared by "-noAlignCuts"
  bool bCutsBookMarks = false;             // "-cutBookMarks"
  bool bStripEPG = true;                   // cleared by "-noStripEPG"
  // Command lines are still to be read from standard input: set by "-stdin",
  // cleared by an end command or the end of standard input.
  bool bCommandsPending = false;
  int tsrSection = 0;                      // "-TSR section"
};

// The settings of the run, as the option scan left them.
const RunSettings& Settings();

// Scans the words after the program name into the run settings (starting
// from their defaults), the cut list, the bookmarks to add and the switches
// of base.h. Ends the run with "Too many input files\n", "Too
// many cut points\n", "Missing argument for %s\n" or "Name too long: %s\n".
void ScanOptions(int argc, char** argv);

// Reads one command line from standard input and carries it out: sets the end
// of the slice in hand (clamped to the entries known), may append a cut, may
// end the commands. Lines without a word are passed over. Ends the run with "Invalid
// input on STDIN\n" (also for a line holding a NUL byte), "Too many cut
// points\n" or "Read failure on STDIN\n".
void ReadCommand();

// The whole run: standard input, output and error opened on /dev/null when
// closed, SIGXFSZ and SIGPIPE ignored, usage check, option scan, first
// header, then the index job or the cutting job. A cutting job checks its
// inputs and locks its output stream before it creates or empties any output
// file. Returns the exit status of a completed job (0, or 1 when standard
// output refused a line) or of the usage line (1); every other failure ends
// the process on the spot. A first word "--version" or "--help" (in any case)
// only prints "trimwell VERSION" or the usage line and returns 0, whatever
// follows it.
int RunDriver(int argc, char** argv);
