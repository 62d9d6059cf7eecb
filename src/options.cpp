#include "options.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "cuts.h"
#include "header.h"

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
    "  -cutList FILE     cuts from a file another tool wrote, told by its content:\n"
    "                    an EDL (START END ACTION, seconds; actions 0 and 3 cut),\n"
    "                    a frame list (FILE PROCESSING COMPLETE ..., frame pairs),\n"
    "                    a marks file (H:MM:SS.FF, odd marks start what is kept)\n"
    "                    or a cue sheet (12-byte records, kept from in to out)\n"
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
    "  -saveCuts FILE    with -plan: write the stretches it would cut to FILE as\n"
    "                    an EDL (seconds, action 3), for a player or -cutList;\n"
    "                    with -breaks: the breaks found\n"
    "  -preview S        write only the S seconds before and after each join\n"
    "                    (and the first and last S; plain numbers: seconds)\n"
    "  -h, -help, --help, -?  this text; --version: the version\n"
    "Times: a plain number counts tenths of a second (600 = 1 minute), or\n"
    "M:SS or H:MM:SS with an optional fraction: 1:00, 90:00, 1:02:03.5.\n"
    "A minus counts back from the end: -cut -2:00 -0:00.1, -cutframes -100 -1.\n"
    "Examples:\n"
    "  trimwell -in Film -dump\n"
    "  trimwell -in Film -out Film-cut -cut 0:00 2:30 -cut 58:00 1:01:30\n"
    "  trimwell -in Film -out Film-cut -cutList Film.edl -plan\n"
    "  trimwell -in Part1 -in Part2 -out Whole\n"
    "  trimwell -in Film -breaks\n"
    "  trimwell -in Film -out Film-marked -markBreaks\n"
    "  trimwell -in Part1 -in Part2 -out Check -cut 0:00 2:30 -preview 5\n"
    "Exit status: 0 when the job is done, 1 after any failure (one line says why).\n";

static RunSettings s_settings;

const RunSettings& Settings() { return s_settings; }

// The words of the command line, kept for the lines that name a cut as it was
// typed, and for each cut of the command line the place of its option.
static char** s_words = nullptr;
static int s_cutWord[kMaxCuts];

char* const* CutWords(int i) { return s_words + s_cutWord[i]; }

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

// A file name of the option's word into name, as it is typed.
static void TakeFileName(const OptionWords& w, char* name) {
  const char* word = Argument(w, 0);
  if (snprintf(name, kMaxPath, "%s", word) >= kMaxPath) Fatal("Name too long: %s\n", word);
}

static void TakeCutList(const OptionWords& w) { TakeFileName(w, s_settings.cutList); }
static void TakeSaveCuts(const OptionWords& w) { TakeFileName(w, s_settings.saveCuts); }

// A preview's length: whole seconds, at least one.
static void TakePreview(const OptionWords& w) {
  int seconds = ValueArgument(w, 0, kSecondsWord);
  if (seconds == 0) Fatal("Bad time for %s: %s\n", w.name, Argument(w, 0));
  s_settings.previewSeconds = seconds;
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
    {"-cutList", 1, TakeCutList},   {"-saveCuts", 1, TakeSaveCuts},
    {"-preview", 1, TakePreview},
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

// The words that ask for the help text.
static const char* const kHelpWords[] = {"-h", "-help", "--help", "-?"};

bool PrintedInfo(int argc, char** argv) {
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


void CheckJobWords() {
  const RunSettings& run = s_settings;
  if (run.bPlan && run.bCommandsPending) Fatal("-plan can't follow standard input\n");
  if (run.saveCuts[0] != '\0' && !run.bPlan && !run.bBreaks)
    Fatal("-saveCuts needs -plan or -breaks\n");
  // A preview is a cutting job's (or its plan's), and it needs the whole of
  // every input's index from the start.
  if (run.previewSeconds != 0 && run.bCommandsPending)
    Fatal("-preview can't follow standard input\n");
  if (run.previewSeconds != 0 && !run.bOutput && !run.bPlan) Fatal("-preview needs -out\n");
  if (run.bBreaks && (run.bOutput || run.bPlan))
    Fatal("-breaks lists, it writes nothing: use -cutBreaks or -markBreaks with -out\n");
  if (run.bOutput || run.bPlan) return;
  if (run.bCutBreaks) Fatal("-cutBreaks needs -out\n");
  if (run.bMarkBreaks) Fatal("-markBreaks needs -out\n");
}
