// The run's sequence: main's whole run, the checks before any output exists
// that are not the door's (the inputs, the command line's cuts), the choice
// of the job, the index job, and the cutting job's sequence of inputs and
// slices at its lowered priority. Opens and closes the inputs' streams; never
// parses a word, reads a command line or opens an output itself (options,
// commands, door).
#pragma once

// The cutting job's niceness: the lowest CPU priority.
enum { kJobNice = 19 };
// The kernel's I/O priority of this process: the best-effort class at its
// lowest level (ioprio_set).
enum { kIoprioWhoProcess = 1, kIoprioClassBestEffort = 2, kIoprioClassShift = 13,
       kIoprioLowestLevel = 7 };

// The whole run: standard input, output and error opened on /dev/null when
// closed, SIGXFSZ and SIGPIPE ignored, usage check, option scan, first
// header, then the index job, the cutting job or its plan. A cutting job
// lowers its CPU and I/O priority, stops at SIGTERM, SIGINT or SIGHUP
// ("Stopped by SIGTERM\n", its files as after a failed write), checks its
// names and inputs, keeping the inputs' files open, sets up the first input,
// and only then takes the output's lock and opens all three output files (or
// those beside an earlier recording, see PrepareOutput) before it empties
// any; a refusal up to then removes only the files it created. It refuses a
// command-line cut that ends before it starts or starts after the first
// input's end ("Cut ends before it starts: %s %s %s (input h:mm:ss.t, %d
// frames)\n", "Cut starts after the end: ..."; a cut of the cut list is
// named "-cutList %s line %d", one of the breaks found "-cutBreaks"), an
// input without the -TSR section ("No tsr section %d in %s\n"), and outside
// -stdin a job that would keep no frame ("Nothing left to keep: ...\n").
// Before those checks it reads the "-cutList" file into the cut list behind
// the command line's cuts (ReadCutList, which ends the run on a list it
// can't read); no output file may be that list ("Output would overwrite
// input %s\n"). A finished job's files, and the names a replacing job gave
// them, are on the disk before its last line. A plan ("-plan", with or
// without "-out") makes the same checks and sets up every input as the job
// does, then prints what the job would keep (see StartPlan) instead of
// copying; it opens no output file but the one of "-saveCuts", to which it
// writes, once it has run to its end, the stretches the first input's cut
// list removes after its setup (a file that is one of the inputs' files or
// the cut list is refused with "Output would overwrite input %s\n" among the
// checks). With "-stdin" a plan ends the run with "-plan can't follow
// standard input\n"; "-saveCuts" without "-plan" ends it with "-saveCuts
// needs -plan or -breaks\n" (CheckJobWords).
// "-breaks" (an index job) lists the first input's advert breaks, and with
// "-saveCuts" writes them there; "-cutBreaks" and "-markBreaks" list them
// ahead of the cutting job and make them its cuts, or the output's
// bookmarks. "-breaks" with "-out" or "-plan", and the others without
// either, end the run with "-breaks lists, it writes nothing: use -cutBreaks
// or -markBreaks with -out\n" or "%s needs -out\n".
// A preview ("-preview S", a job or its plan) is the job with the gaps of
// PreviewInput cut from every input as well, its kept stretches printed as a
// plan prints them; it ends the run with "-preview can't follow standard
// input\n" with "-stdin", and with "-preview needs -out\n" without "-out"
// or "-plan", both before the first header is read (CheckJobWords).
// Returns the exit status of a completed job (0, or 1 when standard output
// refused a line) or of the usage line (1); every other failure ends the
// process on the spot. "--version" or one of "-h", "-help", "--help", "-?"
// anywhere on the line (in any case; the first one counts) only prints
// "trimwell VERSION" or the usage line and kHelp (PrintedInfo) and returns 0.
int RunDriver(int argc, char** argv);
