// The run settings and the option scan: the words of the command line turned
// into the settings, the cut list's command-line cuts, the bookmarks to add and
// the switches of base.h; the usage line and the help text. Never opens a file
// and never reads standard input.
#pragma once

#include "base.h"
#include "copier.h"

// The usage line, printed when no word follows the program name.
extern const char* const kUsage;
// What follows the usage line in the help text: every option with its
// words, units and meaning, the time forms, examples and the exit status.
extern const char* const kHelp;

// The run settings, filled by the option scan and never changed after it.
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
  char cutList[kMaxPath] = {};             // a list of cuts another tool wrote ("-cutList")
  char saveCuts[kMaxPath] = {};            // where a plan writes its cuts ("-saveCuts")
  // Command lines are to be read from standard input ("-stdin"); whether they
  // are still to come once the job has begun, the commands module follows
  // (CommandsPending).
  bool bCommandsPending = false;
  int tsrSection = 0;                      // "-TSR section"
  bool bBreaks = false;                    // list the breaks found ("-breaks")
  bool bCutBreaks = false;                 // cut the breaks found ("-cutBreaks")
  bool bMarkBreaks = false;                // bookmark the breaks found ("-markBreaks")
  int previewSeconds = 0;                  // "-preview S": S seconds each side
                                           // of every join; 0: the whole job
};

// The settings of the run, as the option scan left them.
const RunSettings& Settings();

// Scans the words after the program name into the run settings (starting
// from their defaults), the cut list, the bookmarks to add and the switches
// of base.h. Every word must be an option or a word an option takes (options
// are compared first, so an option's word may be an option too); times and
// numbers must be whole (ReadTime, ReadInteger), a minus only where it counts
// back (cuts); a base name loses an ending .ts, .nts or .hmt, the names of
// "-cutList" and "-saveCuts" are taken as they are (a later one replaces an
// earlier). Ends the run
// with "Too many input files\n", "Too many cut points\n", "Missing argument
// for %s\n", "Name too long: %s\n", "Bad time for %s: %s\n" or "Bad number
// for %s: %s\n" (the option and the word; "-preview 0" is a bad time too),
// or with "Unknown option: %s\n" (a word starting with '-') or "Unexpected
// word: %s\n", each followed by the usage line.
void ScanOptions(int argc, char** argv);

// The three words of command-line cut i as they were typed: its option and
// its two ends. Valid for the cuts the last ScanOptions appended, while its
// words last.
char* const* CutWords(int i);

// The options of the scan against the job they choose: a plan or a preview
// can't follow standard input, a preview is a job's or a plan's, cut lists
// are saved by a plan or a listing of breaks, a
// listing of breaks is a job of its own (no output, no plan), and cutting or
// marking breaks needs an output (or a plan). Reads the settings only. Ends
// the run with "-plan can't follow standard input\n", "-preview can't follow
// standard input\n", "-preview needs -out\n", "-saveCuts needs -plan
// or -breaks\n", "-breaks lists, it writes nothing: use -cutBreaks or
// -markBreaks with -out\n", "-cutBreaks needs -out\n" or "-markBreaks needs
// -out\n".
void CheckJobWords();

// "--version" or one of "-h", "-help", "--help", "-?" anywhere on the line
// (in any case; the first one counts): prints "trimwell VERSION" or the usage
// line and kHelp and answers true; answers false, printing nothing, without
// one.
bool PrintedInfo(int argc, char** argv);
