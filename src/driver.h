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
// Bytes of directory entries read at a time when a name's spelling is looked
// up, and where the entry's length and name lie in each (the kernel's
// getdents64 record).
enum { kDirectoryBlock = 4096, kDirentLength = 16, kDirentName = 19 };
// The cutting job's niceness: the lowest CPU priority.
enum { kJobNice = 19 };
// The kernel's I/O priority of this process: the best-effort class at its
// lowest level (ioprio_set).
enum { kIoprioWhoProcess = 1, kIoprioClassBestEffort = 2, kIoprioClassShift = 13,
       kIoprioLowestLevel = 7 };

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
  bool bAlignCuts = false;                 // set by the scan, cleared by "-noAlignCuts"
  bool bCutsBookMarks = false;             // "-cutBookMarks"
  bool bStripEPG = false;                  // set by the scan, cleared by "-noStripEPG"
  bool bPlan = false;                      // print the cutting job's plan ("-plan")
  // Command lines are still to be read from standard input: set by "-stdin",
  // cleared by an end command or the end of standard input.
  bool bCommandsPending = false;
  int tsrSection = 0;                      // "-TSR section"
  bool bBreaks = false;                    // list the breaks found ("-breaks")
  bool bCutBreaks = false;                 // cut the breaks found ("-cutBreaks")
  bool bMarkBreaks = false;                // bookmark the breaks found ("-markBreaks")
};

// The settings of the run, as the option scan left them.
const RunSettings& Settings();

// Scans the words after the program name into the run settings (starting
// from their defaults), the cut list, the bookmarks to add and the switches
// of base.h. Every word must be an option or a word an option takes (options
// are compared first, so an option's word may be an option too); times and
// numbers must be whole (ReadTime, ReadInteger), a minus only where it counts
// back (cuts); a base name loses an ending .ts, .nts or .hmt. Ends the run
// with "Too many input files\n", "Too many cut points\n", "Missing argument
// for %s\n", "Name too long: %s\n", "Bad time for %s: %s\n" or "Bad number
// for %s: %s\n" (the option and the word), or with "Unknown option: %s\n" (a
// word starting with '-') or "Unexpected word: %s\n", each followed by the
// usage line.
void ScanOptions(int argc, char** argv);

// Reads one command line from standard input and carries it out: sets the end
// of the slice in hand (clamped to the entries known), may append a cut, may
// end the commands. Lines without a word are passed over; a carriage return
// before the line feed is no part of the last word. Frames are whole numbers,
// times as ReadTime reads them without a minus. Ends the run with "Invalid
// input on STDIN: %s\n" naming the line (an unknown command, a missing or bad
// number, a cut whose end lies before its start, a NUL byte), "Too many cut
// points\n", "Read failure on STDIN\n", or "Stopped by SIGTERM\n" (SIGINT,
// SIGHUP) when such a signal ends the wait for a line.
void ReadCommand();

// The whole run: standard input, output and error opened on /dev/null when
// closed, SIGXFSZ and SIGPIPE ignored, usage check, option scan, first
// header, then the index job, the cutting job or its plan. A cutting job
// lowers its CPU and I/O priority, stops at SIGTERM, SIGINT or SIGHUP
// ("Stopped by SIGTERM\n", its files as after a failed write), checks its
// names and inputs, keeping the inputs' files open, and opens all three
// output files and locks the stream before it empties any; a refusal up to
// then removes only the output files it created. It refuses a command-line
// cut that ends before it starts or starts after the first input's end ("Cut
// ends before it starts: %s %s %s (input h:mm:ss.t, %d frames)\n", "Cut
// starts after the end: ..."). A finished job's files are on the disk before
// its last line. A plan ("-plan", with or without "-out") makes the same
// checks and sets up every input as the job does, then prints what the job
// would keep (see StartPlan) instead of copying; it opens no output file, and
// with "-stdin" it ends the run with "-plan can't follow standard input\n".
// "-breaks" (an index job) lists the first input's advert breaks;
// "-cutBreaks" and "-markBreaks" list them ahead of the cutting job and make
// them its cuts, or the output's bookmarks. "-breaks" with "-out" or "-plan",
// and the others without either, end the run with "-breaks lists, it writes
// nothing: use -cutBreaks or -markBreaks with -out\n" or "%s needs -out\n".
// Returns the exit status of a completed job (0, or 1 when standard output
// refused a line) or of the usage line (1); every other failure ends the
// process on the spot. "--version" or one of "-h", "-help", "--help", "-?"
// anywhere on the line (in any case; the first one counts) only prints
// "trimwell VERSION" or the usage line and kHelp and returns 0.
int RunDriver(int argc, char** argv);
