#include "driver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "breaks.h"
#include "cuts.h"
#include "header.h"
#include "index.h"
#include "timeslip.h"

const char* const kUsage =
    "Usage: -in infile [-in infile] [-out outfile] [-cut time1 time2] "
    "[-cutframes cutframe1 cutframe2]|[-cutBookMarks] [-noAlignCuts] "
    "[-addBookMark pos] [-dump] [-noStripEPG] [-TSR section] [-DebugOutput] "
    "[-stdin]";

const char* const kHelp =
    "Cuts and joins recordings. A recording is NAME.ts, NAME.nts and NAME.hmt;\n"
    "name it by NAME (an ending .ts, .nts or .hmt is dropped).\n"
    "  -in NAME          input recording; up to 10, joined in order\n"
    "  -out NAME         output recording; without it the first input's\n"
    "                    header is shown and its index counted\n"
    "  -cut T1 T2        cut from time T1 up to time T2 of the first input\n"
    "  -cutframes F1 F2  cut from frame F1 up to frame F2 (frames count from 0)\n"
    "  -cutBookMarks     keep bookmark 1 to 2, 3 to 4, ...; cut the rest\n"
    "  -noAlignCuts      leave cuts where given, not moved onto I-frames\n"
    "  -addBookMark T    add a bookmark at time T (plain numbers: seconds)\n"
    "  -dump             list the first input's index\n"
    "  -noStripEPG       keep the programme guide packets\n"
    "  -TSR N            take section N of a timeslip recording\n"
    "  -DebugOutput      print diagnostic lines\n"
    "  -stdin            take cut and checkpoint commands from standard input\n"
    "  -plan             print the stretches the job would keep, write nothing\n"
    "  -breaks           list the advert breaks found in the first input\n"
    "                    (without -out; reads the index, and the stream where\n"
    "                    the index points)\n"
    "  -cutBreaks        cut the breaks found (with -out; other cuts may be added)\n"
    "  -markBreaks       copy the whole recording with bookmarks at its start and\n"
    "                    at each break's start and end, for -cutBookMarks later\n"
    "  -h, -help, --help, -?  this text; --version: the version\n"
    "Times: a plain number counts tenths of a second (600 = 1 minute), or\n"
    "M:SS or H:MM:SS with an optional fraction: 1:00, 90:00, 1:02:03.5.\n"
    "A minus counts back from the end: -cut -2:00 -0:00.1, -cutframes -100 -1.\n"
    "Examples:\n"
    "  trimwell -in Film -dump\n"
    "  trimwell -in Film -out Film-cut -cut 0:00 2:30 -cut 58:00 1:01:30\n"
    "  trimwell -in Part1 -in Part2 -out Whole\n"
    "  trimwell -in Film -breaks\n"
    "  trimwell -in Film -out Film-marked -markBreaks\n"
    "Exit status: 0 when the job is done, 1 after any failure (one line says why).\n";

static RunSettings s_settings;

const RunSettings& Settings() { return s_settings; }

// The slice of the input in hand: frames startFrame up to endFrame.
static int startFrame = 0;
static int endFrame = 0;

// One file name of a recording, built by its user and kept as long as it is
// needed: no name is shared through a buffer that the next name refills.
struct FilePath {
  char text[kMaxPath];
};

// base.extension. Base names are checked against kMaxBaseName when they are
// read, so every name fits.
static FilePath FileName(const char* base, const char* extension) {
  FilePath path;
  if (snprintf(path.text, sizeof path.text, "%s.%s", base, extension) >= kMaxPath)
    Fatal("Name too long: %s\n", base);
  return path;
}

// --- The option scan ---------------------------------------------------------

// The words of the command line, kept for the lines that name a cut as it was
// typed, and for each cut of the command line the place of its option.
static char** s_words = nullptr;
static int s_cutWord[kMaxCuts];

// Ends the run on a word the scan can't place, the usage line after it.
[[noreturn]] static void RefuseWord(const char* what, const char* word) {
  Fatal("%s: %s\n%s\n", what, word, kUsage);
}

// Endings a base name may be typed with: those of the recording's own files.
static const char* const kEndings[] = {".ts", ".nts", ".hmt"};

// Copies the base name word into name, without an ending of kEndings (in any
// case) when a name is left before it. One copy serves both name options.
[[gnu::noinline]] static void CopyName(char* name, const char* word) {
  size_t length = strlen(word);
  for (const char* ending : kEndings) {
    size_t size = strlen(ending);
    if (length > size && strcasecmp(word + length - size, ending) == 0) {
      length -= size;
      break;
    }
  }
  if (length > kMaxBaseName) Fatal("Name too long: %s\n", word);
  snprintf(name, kMaxPath, "%.*s", static_cast<int>(length), word);
}

// Options that take no argument: the flag each one sets or clears.
struct FlagOption {
  const char* name;
  bool* flag;
  bool value;
};

static const FlagOption kFlagOptions[] = {
    {"-dump", &s_settings.bOutputFrameInfo, true},
    {"-cutBookMarks", &s_settings.bCutsBookMarks, true},
    {"-noAlignCuts", &s_settings.bAlignCuts, false},
    {"-noStripEPG", &s_settings.bStripEPG, false},
    {"-DebugOutput", &g_bDebugOutput, true},
    {"-stdin", &s_settings.bCommandsPending, true},
    {"-plan", &s_settings.bPlan, true},
    {"-breaks", &s_settings.bBreaks, true},
    {"-cutBreaks", &s_settings.bCutBreaks, true},
    {"-markBreaks", &s_settings.bMarkBreaks, true},
};

static bool ScanFlag(const char* word) {
  for (const FlagOption& option : kFlagOptions) {
    if (!SameWord(word, option.name)) continue;
    *option.flag = option.value;
    return true;
  }
  return false;
}

// An option that takes words, where the scan met it: its name, argv[at] as
// typed, and the count of words it takes.
struct OptionWords {
  const char* name;
  int argc;
  char** argv;
  int at;
  int count;
};

// Word k of the option's arguments. Ends the run with "Missing argument for
// %s\n" when fewer words follow the option than it takes.
static const char* Argument(const OptionWords& w, int k) {
  if (w.at + w.count >= w.argc) Fatal("Missing argument for %s\n", w.argv[w.at]);
  return w.argv[w.at + 1 + k];
}

// What an option's word is read as: a whole number, a time in tenths of a
// second that may count back, or a time in whole seconds.
enum WordKind { kNumberWord, kTimeWord, kSecondsWord };

// Word k read as kind. Ends the run with "Bad number for %s: %s\n" or "Bad
// time for %s: %s\n" (the option and the word) for any other word. One copy
// serves every option.
[[gnu::noinline]] static int ValueArgument(const OptionWords& w, int k, WordKind kind) {
  const char* word = Argument(w, k);
  int value;
  bool read = kind == kNumberWord ? ReadInteger(word, true, &value)
                                  : ReadTime(word, kind == kTimeWord, kind == kSecondsWord, &value);
  if (!read) Fatal("Bad %s for %s: %s\n", kind == kNumberWord ? "number" : "time", w.name, word);
  return value;
}

// The base name option's word into name.
static void TakeName(const OptionWords& w, char* name) { CopyName(name, Argument(w, 0)); }

static void TakeInput(const OptionWords& w) {
  if (s_settings.numInputFiles >= kMaxInputFiles) Fatal("Too many input files\n");
  TakeName(w, s_settings.inName[s_settings.numInputFiles++]);
}

static void TakeOutput(const OptionWords& w) {
  TakeName(w, s_settings.outName);
  s_settings.bOutput = true;
}

// A cut of the command line: its two ends read and appended, and where its
// option stands.
static void TakeCut(const OptionWords& w, WordKind kind) {
  if (CutCount() >= kMaxCuts) Fatal("Too many cut points\n");
  int out = ValueArgument(w, 0, kind);
  int in = ValueArgument(w, 1, kind);
  s_cutWord[CutCount()] = w.at;
  AppendCut(out, in, kind == kTimeWord, false);
}

static void TakeTimeCut(const OptionWords& w) { TakeCut(w, kTimeWord); }
static void TakeFrameCut(const OptionWords& w) { TakeCut(w, kNumberWord); }

static void TakeBookMark(const OptionWords& w) {
  QueueBookMark(static_cast<uint32_t>(ValueArgument(w, 0, kSecondsWord)));
}

static void TakeSection(const OptionWords& w) {
  int section = ValueArgument(w, 0, kNumberWord);
  g_bTSR = true;
  s_settings.tsrSection = section;
}

// Options that take words: how many, and what takes them.
struct ArgumentOption {
  const char* name;
  int count;
  void (*take)(const OptionWords& w);
};

static const ArgumentOption kArgumentOptions[] = {
    {"-in", 1, TakeInput},        {"-out", 1, TakeOutput},
    {"-cutframes", 2, TakeFrameCut}, {"-cut", 2, TakeTimeCut},
    {"-addBookMark", 1, TakeBookMark}, {"-TSR", 1, TakeSection},
};

// Carries out the option of kArgumentOptions that word at argv[i] names;
// returns the count of words it took, or -1 when word names none.
static int ScanArgumentOption(int argc, char** argv, int i) {
  for (const ArgumentOption& option : kArgumentOptions) {
    if (!SameWord(argv[i], option.name)) continue;
    option.take(OptionWords{option.name, argc, argv, i, option.count});
    return option.count;
  }
  return -1;
}

// The settings before the scan: every field zero but the two switches that
// are on unless an option clears them. Set here rather than by the struct's
// initializers, so that the settings (over 5 KiB of names) take no room in
// the program file.
static void ResetSettings() {
  s_settings = RunSettings{};
  s_settings.bAlignCuts = true;
  s_settings.bStripEPG = true;
}

void ScanOptions(int argc, char** argv) {
  ResetSettings();
  s_words = argv;
  // The last word that an option before took as one of its words.
  int lastArgument = 0;
  for (int i = 1; i < argc; i++) {
    const char* word = argv[i];
    if (ScanFlag(word)) continue;
    int count = ScanArgumentOption(argc, argv, i);
    if (count >= 0) {
      if (i + count > lastArgument) lastArgument = i + count;
    } else if (i > lastArgument) {
      RefuseWord(word[0] == '-' ? "Unknown option" : "Unexpected word", word);
    }
  }
}

// --- Commands on standard input ----------------------------------------------

static const char kDelimiters[] = " ,\n";

// The command line in hand as it was read, without its line end, for the
// line that refuses it.
static char s_commandLine[kMaxLine];

// Ends the run on the command line in hand.
[[noreturn]] static void RefuseCommand() { Fatal("Invalid input on STDIN: %s\n", s_commandLine); }

// The next word of the line being split, or null.
static const char* NextWord() { return strtok(nullptr, kDelimiters); }

// The next word as a whole number of frames; refuses the line without one.
static int FrameWord() {
  const char* word = NextWord();
  int value;
  if (word == nullptr || !ReadInteger(word, true, &value)) RefuseCommand();
  return value;
}

// The next word as a time in tenths of a second; refuses the line without
// one. Times here are never counted back from the end, so no minus is taken.
static int TimeWord() {
  const char* word = NextWord();
  int value;
  if (word == nullptr || !ReadTime(word, false, false, &value)) RefuseCommand();
  return value;
}

static void Recount() { SetInputEntryCount(CountIndexFrames()); }

static int FrameOfTime(int time) {
  return static_cast<int>(FrameFromTimeX(static_cast<uint32_t>(time), startFrame));
}

static void PrintEndCommand(const char* cmd) {
  Debug("cmd: %s to: %d nts frame count: %d\n", cmd, endFrame, InputEntryCount());
}

static void EndOfInput() {
  Debug("EOF stdin \n");
  s_settings.bCommandsPending = false;
  Recount();
  endFrame = InputEntryCount();
}

// Carries out the command word cmd with the numbers that follow it. A cut
// whose end lies before its start refuses the line before it changes
// anything.
static void CarryOut(const char* cmd) {
  if (SameWord(cmd, "-cutFrames")) {
    int from = FrameWord();
    int to = FrameWord();
    if (to < from) RefuseCommand();
    endFrame = to;
    if (InputEntryCount() < static_cast<long long>(to) + kMaxAdjustment) Recount();
    AppendCut(from, to, false, s_settings.bAlignCuts);
  } else if (SameWord(cmd, "-chkptFrame")) {
    endFrame = FrameWord();
    if (InputEntryCount() < endFrame) Recount();
  } else if (SameWord(cmd, "-endFrame")) {
    int to = FrameWord();
    s_settings.bCommandsPending = false;
    endFrame = to;
    Recount();
    PrintEndCommand(cmd);
  } else if (SameWord(cmd, "-cut")) {
    Recount();
    // Both times are found in one scan from the slice's start.
    uint32_t times[2];
    times[0] = static_cast<uint32_t>(TimeWord());
    times[1] = static_cast<uint32_t>(TimeWord());
    if (times[1] < times[0]) RefuseCommand();
    uint32_t frames[2];
    FramesFromTimesX(times, 2, startFrame, frames);
    int from = static_cast<int>(frames[0]);
    int to = static_cast<int>(frames[1]);
    endFrame = to;
    AppendCut(from, to, false, s_settings.bAlignCuts);
  } else if (SameWord(cmd, "-chkpt")) {
    Recount();
    endFrame = FrameOfTime(TimeWord());
  } else if (SameWord(cmd, "-end")) {
    Recount();
    int to = FrameOfTime(TimeWord());
    s_settings.bCommandsPending = false;
    endFrame = to;
    PrintEndCommand(cmd);
  } else {
    RefuseCommand();
  }
}

// Reads one line of standard input into line: up to and including its line
// feed, at most kMaxLine - 1 characters (the rest of a longer line is the
// next line), terminated. Returns its length, 0 at the end of standard input.
// Ends the run with "Read failure on STDIN\n" when the read fails.
static size_t ReadLine(char* line) {
  size_t length = 0;
  while (length + 1 < kMaxLine) {
    int c = getc(stdin);
    if (c == EOF) break;
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[length] = '\0';
  if (ferror(stdin)) {
    // A stopping signal ends the wait for a line.
    StopIfSignalled();
    Fatal("Read failure on STDIN\n");
  }
  return length;
}

void ReadCommand() {
  static char inpline[kMaxLine];
  for (;;) {
    size_t length = ReadLine(inpline);
    if (length == 0) {
      EndOfInput();
      break;
    }
    Debug("stdin line: %s", inpline);
    // The line end, a carriage return before the line feed included, is no
    // part of the last word.
    if (length > 0 && inpline[length - 1] == '\n') inpline[--length] = '\0';
    if (length > 0 && inpline[length - 1] == '\r') inpline[--length] = '\0';
    snprintf(s_commandLine, sizeof s_commandLine, "%s", inpline);
    // A NUL byte is no part of a command (standard input on /dev/zero would
    // otherwise give empty lines for ever).
    if (strlen(inpline) != length) RefuseCommand();
    const char* cmd = strtok(inpline, kDelimiters);
    if (feof(stdin)) {
      EndOfInput();
      break;
    }
    if (cmd == nullptr) continue;
    CarryOut(cmd);
    break;
  }
  if (endFrame > InputEntryCount()) {
    Debug("End frame: %d exceeds nts frame count: %d by %d\n", endFrame,
          InputEntryCount(), endFrame - InputEntryCount());
    endFrame = InputEntryCount();
  }
}

// --- The jobs ----------------------------------------------------------------

// The index entries are HD from the first header with the HD mark on.
static void TakeEntrySizeFromHeader() {
  if (HeaderIsHD()) UseHDEntries();
}

// Opens the index of input number input: listed with "-dump", otherwise
// counted; returns its entries.
static int OpenIndexOf(int input) {
  OpenInputIndex(FileName(s_settings.inName[input], "nts").text);
  return s_settings.bOutputFrameInfo ? ListIndexFrames() : CountIndexFrames();
}

static void ListBreaks();

static int IndexJob() {
  SetInputEntryCount(OpenIndexOf(0));
  CloseInputIndex();
  if (s_settings.bBreaks) ListBreaks();
  return 0;
}

static bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory part of path (".", when it has none) into dir; returns its
// last part.
static const char* SplitPath(const char* path, char (&dir)[kMaxPath]) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(dir, sizeof dir, ".");
    return path;
  }
  snprintf(dir, sizeof dir, "%.*s", slash == path ? 1 : static_cast<int>(slash - path), path);
  return slash + 1;
}

// Whether directories dirA and dirB are one: the same file, or the same name
// where either can't be looked up.
static bool SameDirectory(const char* dirA, const char* dirB) {
  struct stat a, b;
  if (stat(dirA, &a) != 0 || stat(dirB, &b) != 0) return strcmp(dirA, dirB) == 0;
  return SameFile(a, b);
}

// Whether directory dir holds an entry spelt exactly name. A directory that
// can't be read holds none: a name it resolves is then taken for another
// spelling of an entry, and the job refuses rather than risk an input.
static bool Listed(const char* dir, const char* name) {
  static unsigned char entries[kDirectoryBlock];
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool found = false;
  long got;
  while (!found && (got = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got && !found;) {
      uint16_t length;
      memcpy(&length, entries + at + kDirentLength, sizeof length);
      found = strcmp(reinterpret_cast<const char*>(entries + at + kDirentName), name) == 0;
      at += length;
    }
  }
  close(fd);
  return found;
}

// Whether two existing files named nameA and nameB in directory dir are one
// entry under two spellings: names that differ only in case, one of which
// the directory does not list as it is spelt (it only resolves because the
// file system folds case, whatever inode numbers its driver reports).
static bool FoldedAlike(const char* dir, const char* nameA, const char* nameB) {
  if (strcmp(nameA, nameB) == 0 || strcasecmp(nameA, nameB) != 0) return false;
  return !Listed(dir, nameA) || !Listed(dir, nameB);
}

// Whether paths a and b name one file: the same file, or one entry spelt two
// ways, when both exist; the same name in the same directory when neither
// does yet.
static bool SameFileName(const char* a, const char* b) {
  struct stat fileA, fileB;
  bool existsA = stat(a, &fileA) == 0;
  bool existsB = stat(b, &fileB) == 0;
  if (existsA != existsB) return false;
  if (existsA && SameFile(fileA, fileB)) return true;
  char dirA[kMaxPath], dirB[kMaxPath];
  const char* nameA = SplitPath(a, dirA);
  const char* nameB = SplitPath(b, dirB);
  if (!SameDirectory(dirA, dirB)) return false;
  return existsA ? FoldedAlike(dirA, nameA, nameB) : strcmp(nameA, nameB) == 0;
}

// A recording's files, in the order the door opens a job's outputs.
static const char* const kExtensions[] = {"ts", "nts", "hmt"};

// Ends the run with "Name too long: %s\n" when the last part of path is
// longer than its directory's file system takes (a limit that can't be
// learnt is none): an output half created, or an input that only fails at
// its setup, would follow.
static void CheckNameFits(const char* path) {
  char dir[kMaxPath];
  const char* name = SplitPath(path, dir);
  long limit = pathconf(dir, _PC_NAME_MAX);
  if (limit > 0 && strlen(name) > static_cast<size_t>(limit)) Fatal("Name too long: %s\n", path);
}

// Every file name of the job fits its directory, and no output file is one
// of the input files, or will be one: opening it would empty it. The job
// refuses before anything is created.
static void CheckFileNames() {
  for (const char* outExtension : kExtensions) {
    FilePath out = FileName(s_settings.outName, outExtension);
    CheckNameFits(out.text);
    for (int input = 0; input < s_settings.numInputFiles; input++) {
      for (const char* inExtension : kExtensions) {
        FilePath in = FileName(s_settings.inName[input], inExtension);
        CheckNameFits(in.text);
        if (SameFileName(in.text, out.text)) Fatal("Output would overwrite input %s\n", in.text);
      }
    }
  }
}

// The cuts the job's setups will hold before the commands of standard input
// add theirs: the command line's, or those the first input's bookmarks give,
// and one timeslip cut per input.
static int CutsOfTheSetups() {
  int cuts = s_settings.bCutsBookMarks ? BookMarkCutCount() : CutCount();
  return cuts + (g_bTSR ? s_settings.numInputFiles : 0);
}

// Ends the run on command-line cut i, named as it was typed, with the first
// input's length.
[[noreturn]] static void RefuseCut(int i, CutFault fault) {
  const char* length = ClockText(PlayTimeSpanTenths());
  char** words = s_words + s_cutWord[i];
  Fatal("%s: %s %s %s (input %s, %d frames)\n",
        fault == kCutReversed ? "Cut ends before it starts" : "Cut starts after the end", words[0],
        words[1], words[2], length, InputEntryCount());
}

// The command line's cuts against the first input's index, as its setup will
// convert them: none may end before it starts and, unless standard input
// follows a recording still being written, none may start after the end.
// Timeslip sections are left to the setup, which finds their ends; an empty
// index is left to the setup's own failure. The index is opened and closed
// quietly: its diagnostic lines come when the setup opens it.
static void CheckCuts() {
  if (CutCount() == 0 || g_bTSR) return;
  bool debug = g_bDebugOutput;
  g_bDebugOutput = false;
  OpenInputIndex(FileName(s_settings.inName[0], "nts").text);
  SetInputEntryCount(CountIndexFrames());
  for (int i = 0; InputEntryCount() > 0 && i < CutCount(); i++) {
    CutFault fault = CheckCut(i, !s_settings.bCommandsPending);
    if (fault != kCutSound) RefuseCut(i, fault);
  }
  CloseInputIndex();
  // The setup finds the index held again.
  HoldInputFile(s_settings.inName[0], "nts");
  g_bDebugOutput = debug;
}

// Everything that would stop the job at an input's setup for the input
// itself, checked before any output file is created or emptied: every name
// fits its directory, no output file names an input file, every input's
// files open and are regular files (in the order the setups open them),
// every later input has the first one's definition, the setups' cuts fit the
// list, and the command line's cuts make sense for the first input
// (CheckCuts). The files the setups open stay open for them (base.h), so
// that no setup can fail to open one once the outputs are emptied. Prints
// nothing but the failure line, the one the setup would print or the one of
// CheckCuts.
static void CheckInputs() {
  if (s_settings.bOutput) CheckFileNames();
  for (int input = 0; input < s_settings.numInputFiles; input++) {
    const char* base = s_settings.inName[input];
    HoldInputFile(base, "nts");
    HoldInputFile(base, "ts");
    if (input == 0) continue;
    if (LaterHeaderIsHD(base) != HeaderIsHD()) Fatal("Can't join HD and SD recordings\n");
    HoldInputFile(base, "hmt");
  }
  if (CutsOfTheSetups() > kMaxCuts) Fatal("Too many cut points\n");
  CheckCuts();
}

// The three output files at the door: their names, descriptors, and whether
// this job created each one. Until they are emptied, a refusal removes the
// created ones and leaves the others as they were.
enum { kOutTS, kOutNts, kOutHmt, kOutFiles };
struct Door {
  FilePath name[kOutFiles];
  int fd[kOutFiles];
  bool created[kOutFiles];
  bool emptied;
};
static Door s_door;

// The door's finisher: a job refused before its outputs were emptied leaves
// no file of its own behind.
static void RemoveCreatedOutputs() {
  if (s_door.emptied) return;
  for (int k = 0; k < kOutFiles; k++)
    if (s_door.created[k]) unlink(s_door.name[k].text);
}

// Opens output file k for writing (the stream also for reading), created
// when missing, without emptying it. Ends the run with "Can't open %s\n".
static void OpenOutputFile(int k) {
  const char* path = s_door.name[k].text;
  int access = k == kOutTS ? O_RDWR : O_WRONLY;
  int fd = open(path, access | O_CREAT | O_EXCL, 0666);
  s_door.created[k] = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open(path, access);
  if (fd < 0) Fatal("Can't open %s\n", path);
  s_door.fd[k] = fd;
}

// Takes this job's lock on the output stream: a second job for the same
// output stops with "Output in use: %s\n" and changes nothing. Only a
// regular file is locked (a device is not), and a file system without locks
// gives none.
static void LockStream() {
  int fd = s_door.fd[kOutTS];
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    Fatal("Output in use: %s\n", s_door.name[kOutTS].text);
}

// Empties the regular output files (a device is left as it is) and hands
// each over as a stream. Ends the run with "Can't open %s\n".
static FILE* EmptiedOutput(int k, const char* mode) {
  int fd = s_door.fd[k];
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  FILE* fh = nullptr;
  if (!regular || ftruncate(fd, 0) == 0) fh = fdopen(fd, mode);
  if (fh == nullptr) Fatal("Can't open %s\n", s_door.name[k].text);
  return fh;
}

// Opens all three output files before it empties any (see OpenOutputFile),
// with the descriptor the staging ring needs kept free for it; a refusal, or
// a stopping signal that came by then, removes only the files the job
// created. Then empties them and hands each
// over to the module that writes and closes it: the stream to the copier,
// the index to the index module, the header to the header module, which
// writes it at once.
static void PrepareOutput() {
  s_door = Door{};
  AddFinisher(RemoveCreatedOutputs);
  for (int k = 0; k < kOutFiles; k++) {
    s_door.name[k] = FileName(s_settings.outName, kExtensions[k]);
    OpenOutputFile(k);
  }
  LockStream();
  int ringSpare = dup(s_door.fd[kOutTS]);
  if (ringSpare < 0) Fatal("Can't open %s\n", s_door.name[kOutTS].text);
  // A job stopped before it began leaves the earlier output as it was.
  StopIfSignalled();
  FILE* fhTSOut = EmptiedOutput(kOutTS, "wb+");
  FILE* fhOutNts = EmptiedOutput(kOutNts, "wb");
  FILE* fhOutHMT = EmptiedOutput(kOutHmt, "wb");
  s_door.emptied = true;
  close(ringSpare);
  StartOutput(fhTSOut, s_door.name[kOutTS].text, s_settings.bStripEPG);
  // Index files move in whole blocks of entries; a stream buffer of their own
  // would only split each block into more calls.
  setvbuf(fhOutNts, nullptr, _IONBF, 0);
  StartOutputIndex(fhOutNts, s_door.name[kOutNts].text);
  StartOutputHeader(fhOutHMT, s_door.name[kOutHmt].text);
  initHeader(s_settings.bStripEPG ? kShrunkStripped : kShrunkKept);
  WriteHeader(0);
}

// Opens input number input and sets it up for the copier; returns its stream,
// which the driver closes after the input (FinishInput).
static FILE* SetUpInput(int input, bool firstHD) {
  const char* base = s_settings.inName[input];
  SetInputEntryCount(OpenIndexOf(input));
  if (g_bTSR) SetInputEntryCount(FindTSREnd(s_settings.tsrSection));
  InputStart start = {};
  start.number = input;
  start.firstFrame = *GetFrameDataIn(0);
  start.commandsFromStdin = s_settings.bCommandsPending;
  start.bookMarkCuts = s_settings.bCutsBookMarks && input == 0;
  start.name = base;
  // Only the first input is cut: its bookmarks make the cuts.
  ConvertSetupTimes(s_settings.bCutsBookMarks && input == 0);
  FilePath streamName = FileName(base, "ts");
  start.streamName = streamName.text;
  FILE* fhTSIn = OpenInputFile(streamName.text);
  if (input > 0) {
    ReadLaterHeader(base);
    TakeEntrySizeFromHeader();
    if (HeaderIsHD() != firstHD) Fatal("Can't join HD and SD recordings\n");
  }
  start.videoPID = HeaderVideoPID();
  if (GetFrameField(&start.firstFrame, kE7) != 0 && !g_bTSR) {
    printf("Timeslip recording detected - attempting to sync .nts and .ts\n");
    start.timeslipOffset = FindMatchingOffset(fhTSIn, streamName.text);
  }
  if (g_bTSR) {
    // A full cut list refuses the section cut before its start is looked for.
    if (CutCount() >= kMaxCuts) Fatal("Too many cut points\n");
    AppendCut(0, FindTSRStart(s_settings.tsrSection), false, false);
  }
  if (s_settings.bAlignCuts)
    for (int i = 0; i < CutCount(); i++) AlignCuts(i);
  StartInput(start);
  return fhTSIn;
}

// Copies the input in hand slice by slice: one slice, or with "-stdin" one
// per command line until the commands end.
static void CopySlices(FILE* fhTSIn) {
  startFrame = 0;
  endFrame = InputEntryCount();
  do {
    if (s_settings.bCommandsPending) ReadCommand();
    // An end behind the copy (a time that converts to an earlier frame) gives
    // an empty slice; the next one must not copy frames a second time.
    if (endFrame < startFrame) endFrame = startFrame;
    endFrame = CopyFrames(fhTSIn, startFrame, endFrame);
    startFrame = endFrame;
  } while (s_settings.bCommandsPending);
}

// The job gives way to the recorder's own work, a recording in progress
// above all: the lowest CPU priority and the lowest level of the best-effort
// I/O class. A kernel that refuses either (or has no I/O priorities) leaves
// the job as it was.
static void LowerPriority() {
  setpriority(PRIO_PROCESS, 0, kJobNice);
#ifdef SYS_ioprio_set
  syscall(SYS_ioprio_set, kIoprioWhoProcess, 0,
          (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowestLevel);
#endif
}

// --- Advert breaks -------------------------------------------------------------

// The break options against the job: listing breaks is a job of its own (no
// output, no plan), cutting or marking them needs an output (or a plan).
// Ends the run with "-breaks lists, it writes nothing: use -cutBreaks or
// -markBreaks with -out\n", "-cutBreaks needs -out\n" or "-markBreaks needs
// -out\n".
static void CheckBreakOptions() {
  if (s_settings.bBreaks && (s_settings.bOutput || s_settings.bPlan))
    Fatal("-breaks lists, it writes nothing: use -cutBreaks or -markBreaks with -out\n");
  if (s_settings.bOutput || s_settings.bPlan) return;
  if (s_settings.bCutBreaks) Fatal("-cutBreaks needs -out\n");
  if (s_settings.bMarkBreaks) Fatal("-markBreaks needs -out\n");
}

// The index job's "-breaks": the first input's breaks found and listed.
static void ListBreaks() {
  FindBreaks(s_settings.inName[0]);
  PrintBreaks();
}

// Milliseconds per second of a bookmark.
enum { kMsPerBookMarkSecond = 1000 };

// "-cutBreaks" and "-markBreaks": the first input's breaks found and listed
// before the job's checks, once no output could be one of its inputs; then
// each break becomes a cut of frames, aligned later as any cut (within the
// cut list's limit: "Too many cut points\n"), or the recording's own
// bookmarks give way to one at its start and one at each break's start and
// end, in whole seconds rounded into the break, so that "-cutBookMarks" on
// the output keeps every picture of the programme.
static void TakeBreaks() {
  if (!s_settings.bCutBreaks && !s_settings.bMarkBreaks) return;
  if (s_settings.bOutput) CheckFileNames();
  ListBreaks();
  if (s_settings.bCutBreaks) {
    for (int k = 0; k < BreakCount(); k++) {
      if (CutCount() >= kMaxCuts) Fatal("Too many cut points\n");
      AppendCut(BreakAt(k).first, BreakAt(k).end, false, false);
    }
  }
  if (s_settings.bMarkBreaks) {
    ForgetOwnBookMarks();
    QueueBookMark(0);
    for (int k = 0; k < BreakCount(); k++) {
      const Break& b = BreakAt(k);
      QueueBookMark((b.startMs + kMsPerBookMarkSecond - 1) / kMsPerBookMarkSecond);
      QueueBookMark(b.endMs / kMsPerBookMarkSecond);
    }
  }
}

// The cutting job, or its plan: the checks, then the output created (a plan
// creates, empties and locks nothing), every input set up, copied (or
// planned) and ended, and the job's end.
static int CuttingJob() {
  bool firstHD = HeaderIsHD();
  LowerPriority();
  CatchStopSignals();
  TakeBreaks();
  AddNewBookMarks();
  CheckInputs();
  if (s_settings.bPlan) {
    StartPlan();
  } else {
    PrepareOutput();
  }
  for (int input = 0; input < s_settings.numInputFiles; input++) {
    FILE* fhTSIn = SetUpInput(input, firstHD);
    CopySlices(fhTSIn);
    FinishInput(s_settings.inName[input], s_settings.outName);
    fclose(fhTSIn);
    CloseInputIndex();
  }
  FinishOutput(s_settings.outName);
  ClearFinishers();
  return 0;
}

// Standard input, output and error closed when the program starts are opened
// on /dev/null, so that no file of the job takes their place: messages would
// go into the output recording.
static void OpenClosedStandardFiles() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

// The status of a job that ran to its end: 1 when standard output refused a
// line (a full disk, a pipe closed early), for the index job's product is
// what it prints and a cutting job's report is lost.
static int StatusAfter(int status) {
  return ferror(stdout) ? 1 : status;
}

// The words that ask for the help text.
static const char* const kHelpWords[] = {"-h", "-help", "--help", "-?"};

// "--version" or a help word anywhere on the line (in any case; the first one
// counts): prints "trimwell VERSION" or the help text and answers true.
static bool PrintedInfo(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (SameWord(argv[i], "--version")) {
      printf("trimwell %s\n", TRIMWELL_VERSION);
      return true;
    }
    for (const char* help : kHelpWords) {
      if (!SameWord(argv[i], help)) continue;
      printf("%s\n%s", kUsage, kHelp);
      return true;
    }
  }
  return false;
}

int RunDriver(int argc, char** argv) {
  OpenClosedStandardFiles();
  // A file-size limit and a closed pipe end in a failed write, reported or
  // counted, rather than in a signal that kills the job half-way.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  clearerr(stdout);
  if (argc < 2) {
    printf("%s\n", kUsage);
    return 1;
  }
  if (PrintedInfo(argc, argv)) return StatusAfter(0);
  setvbuf(stdout, nullptr, _IONBF, 0);
  ClearFinishers();
  ForgetHeldFiles();
  ScanOptions(argc, argv);
  if (s_settings.bPlan && s_settings.bCommandsPending) Fatal("-plan can't follow standard input\n");
  CheckBreakOptions();
  if (s_settings.numInputFiles == 0) Fatal("No input files\n");
  ReadFirstHeader(s_settings.inName[0]);
  TakeEntrySizeFromHeader();
  return StatusAfter(s_settings.bOutput || s_settings.bPlan ? CuttingJob() : IndexJob());
}
