#include "driver.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "cuts.h"
#include "header.h"
#include "index.h"
#include "timeslip.h"

const char* const kUsage =
    "Usage: -in infile [-in infile] [-out outfile] [-cut time1 time2] "
    "[-cutframes cutframe1 cutframe2]|[-cutBookMarks] [-noAlignCuts] "
    "[-addBookMark pos] [-dump] [-noStripEPG] [-TSR section] [-DebugOutput] "
    "[-stdin]";

static RunSettings s_settings;

const RunSettings& Settings() { return s_settings; }

// The slice of the input in hand: frames startFrame up to endFrame.
static int startFrame = 0;
static int endFrame = 0;

// The scratch buffer in which every file name is built.
static char buf[kMaxPath];

// Base names are checked against kMaxBaseName when they are read, so every
// name fits.
static const char* FileName(const char* base, const char* extension) {
  if (snprintf(buf, sizeof buf, "%s.%s", base, extension) >= kMaxPath)
    Fatal("Name too long: %s\n", base);
  return buf;
}

// --- The option scan ---------------------------------------------------------

// Ends the run when fewer than count words follow the option at argument i.
static void NeedArguments(int argc, char** argv, int i, int count) {
  if (i + count >= argc) Fatal("Missing argument for %s\n", argv[i]);
}

static void CopyName(char* name, const char* word) {
  if (strlen(word) > kMaxBaseName) Fatal("Name too long: %s\n", word);
  snprintf(name, kMaxPath, "%s", word);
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
};

static bool ScanFlag(const char* word) {
  for (const FlagOption& option : kFlagOptions) {
    if (!SameWord(word, option.name)) continue;
    *option.flag = option.value;
    return true;
  }
  return false;
}

void ScanOptions(int argc, char** argv) {
  s_settings = RunSettings{};
  for (int i = 1; i < argc; i++) {
    const char* word = argv[i];
    if (ScanFlag(word)) continue;
    if (SameWord(word, "-in")) {
      if (s_settings.numInputFiles >= kMaxInputFiles) Fatal("Too many input files\n");
      NeedArguments(argc, argv, i, 1);
      CopyName(s_settings.inName[s_settings.numInputFiles++], argv[i + 1]);
    } else if (SameWord(word, "-out")) {
      NeedArguments(argc, argv, i, 1);
      CopyName(s_settings.outName, argv[i + 1]);
      s_settings.bOutput = true;
    } else if (SameWord(word, "-cutframes") || SameWord(word, "-cut")) {
      if (CutCount() >= kMaxCuts) Fatal("Too many cut points\n");
      NeedArguments(argc, argv, i, 2);
      AppendCut(ReadNumber(argv[i + 1]), ReadNumber(argv[i + 2]),
                SameWord(word, "-cut"), false);
    } else if (SameWord(word, "-addBookMark")) {
      NeedArguments(argc, argv, i, 1);
      QueueBookMark(static_cast<uint32_t>(ReadNumber(argv[i + 1])));
    } else if (SameWord(word, "-TSR")) {
      NeedArguments(argc, argv, i, 1);
      g_bTSR = true;
      s_settings.tsrSection = ReadNumber(argv[i + 1]);
    }
  }
}

// --- Commands on standard input ----------------------------------------------

static const char kDelimiters[] = " ,\n";

// The next word of the line being split, or null.
static const char* NextWord() { return strtok(nullptr, kDelimiters); }

static int NumberWord() {
  const char* word = NextWord();
  if (word == nullptr) Fatal("Invalid input on STDIN\n");
  return ReadNumber(word);
}

static void Recount() { g_numFrameEntriesIn = CountIndexFrames(); }

static int FrameOfTime(int time) {
  return static_cast<int>(FrameFromTimeX(static_cast<uint32_t>(time), startFrame));
}

static void PrintEndCommand(const char* cmd) {
  Debug("cmd: %s to: %d nts frame count: %d\n", cmd, endFrame, g_numFrameEntriesIn);
}

static void EndOfInput() {
  Debug("EOF stdin \n");
  s_settings.bCommandsPending = false;
  Recount();
  endFrame = g_numFrameEntriesIn;
}

// Carries out the command word cmd with the numbers that follow it.
static void CarryOut(const char* cmd) {
  if (SameWord(cmd, "-cutFrames")) {
    int from = NumberWord();
    int to = NumberWord();
    endFrame = to;
    if (g_numFrameEntriesIn < static_cast<long long>(to) + kMaxAdjustment) Recount();
    AppendCut(from, to, false, s_settings.bAlignCuts);
  } else if (SameWord(cmd, "-chkptFrame")) {
    endFrame = NumberWord();
    if (g_numFrameEntriesIn < endFrame) Recount();
  } else if (SameWord(cmd, "-endFrame")) {
    int to = NumberWord();
    s_settings.bCommandsPending = false;
    endFrame = to;
    Recount();
    PrintEndCommand(cmd);
  } else if (SameWord(cmd, "-cut")) {
    Recount();
    // Both times are found in one scan from the slice's start.
    uint32_t times[2];
    times[0] = static_cast<uint32_t>(NumberWord());
    times[1] = static_cast<uint32_t>(NumberWord());
    uint32_t frames[2];
    FramesFromTimesX(times, 2, startFrame, frames);
    int from = static_cast<int>(frames[0]);
    int to = static_cast<int>(frames[1]);
    endFrame = to;
    AppendCut(from, to, false, s_settings.bAlignCuts);
  } else if (SameWord(cmd, "-chkpt")) {
    Recount();
    endFrame = FrameOfTime(NumberWord());
  } else if (SameWord(cmd, "-end")) {
    Recount();
    int to = FrameOfTime(NumberWord());
    s_settings.bCommandsPending = false;
    endFrame = to;
    PrintEndCommand(cmd);
  } else {
    Fatal("Invalid input on STDIN\n");
  }
}

void ReadCommand() {
  static char inpline[kMaxLine];
  for (;;) {
    if (fgets(inpline, sizeof inpline, stdin) == nullptr) {
      if (ferror(stdin)) Fatal("Read failure on STDIN\n");
      EndOfInput();
      break;
    }
    Debug("stdin line: %s", inpline);
    const char* cmd = strtok(inpline, kDelimiters);
    if (feof(stdin)) {
      EndOfInput();
      break;
    }
    if (cmd == nullptr) continue;
    CarryOut(cmd);
    break;
  }
  if (endFrame > g_numFrameEntriesIn) {
    Debug("End frame: %d exceeds nts frame count: %d by %d\n", endFrame,
          g_numFrameEntriesIn, endFrame - g_numFrameEntriesIn);
    endFrame = g_numFrameEntriesIn;
  }
}

// --- The jobs ----------------------------------------------------------------

static FILE* OpenOrStop(const char* name, const char* mode) {
  FILE* fh = fopen(name, mode);
  if (fh == nullptr) Fatal("Can't open %s\n", name);
  return fh;
}

// Opens the index of input number input: listed with "-dump", otherwise
// counted; returns its entries.
static int OpenIndexOf(int input) {
  OpenInputIndex(FileName(s_settings.inName[input], "nts"));
  return s_settings.bOutputFrameInfo ? ListIndexFrames() : CountIndexFrames();
}

static int IndexJob() {
  g_numFrameEntriesIn = OpenIndexOf(0);
  CloseInputIndex();
  return 0;
}

static bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An output file that is one of the input files would be emptied by opening
// it: the job refuses before anything is created.
static void RefuseOverwritingInputs() {
  static const char* const kExtensions[] = {"ts", "nts", "hmt"};
  for (const char* outExtension : kExtensions) {
    struct stat out;
    if (stat(FileName(s_settings.outName, outExtension), &out) != 0) continue;
    for (int input = 0; input < s_settings.numInputFiles; input++) {
      for (const char* inExtension : kExtensions) {
        struct stat in;
        if (stat(FileName(s_settings.inName[input], inExtension), &in) == 0 && SameFile(in, out))
          Fatal("Output would overwrite input %s\n", buf);
      }
    }
  }
}

// Opens output file outName.extension for writing; its name stays in buf.
static FILE* OpenOutput(const char* extension, const char* mode) {
  return OpenOrStop(FileName(s_settings.outName, extension), mode);
}

// Creates the three output files and hands each over to the module that
// writes and closes it: the stream to the copier, the index to the index
// module, the header to the header module, which writes it at once.
static void PrepareOutput() {
  AddNewBookMarks();
  RefuseOverwritingInputs();
  FILE* fhTSOut = OpenOutput("ts", "wb+");
  StartOutput(fhTSOut, buf, s_settings.bStripEPG);
  FILE* fhOutNts = OpenOutput("nts", "wb");
  // Index files move in whole blocks of entries; a stream buffer of their own
  // would only split each block into more calls.
  setvbuf(fhOutNts, nullptr, _IONBF, 0);
  StartOutputIndex(fhOutNts, buf);
  FILE* fhOutHMT = OpenOutput("hmt", "wb");
  StartOutputHeader(fhOutHMT, buf);
  initHeader(s_settings.bStripEPG ? kShrunkStripped : kShrunkKept);
  WriteHeader(0);
}

// Opens input number input and sets it up for the copier; returns its stream,
// which the driver closes after the input (FinishInput).
static FILE* SetUpInput(int input, bool firstHD) {
  const char* base = s_settings.inName[input];
  g_numFrameEntriesIn = OpenIndexOf(input);
  if (g_bTSR) g_numFrameEntriesIn = FindTSREnd(s_settings.tsrSection);
  InputStart start = {};
  start.number = input;
  start.firstFrame = *GetFrameDataIn(0);
  start.commandsFromStdin = s_settings.bCommandsPending;
  ConvertSetupTimes(s_settings.bCutsBookMarks);
  FILE* fhTSIn = OpenOrStop(FileName(base, "ts"), "rb");
  if (input > 0) {
    ReadLaterHeader(base);
    if (HeaderIsHD() != firstHD) Fatal("Can't join HD and SD recordings\n");
    start.videoPID = HeaderVideoPID();
  }
  if (GetFrameField(&start.firstFrame, kE7) != 0 && !g_bTSR) {
    printf("Timeslip recording detected - attempting to sync .nts and .ts\n");
    start.timeslipOffset = FindMatchingOffset(fhTSIn);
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
  endFrame = g_numFrameEntriesIn;
  do {
    if (s_settings.bCommandsPending) ReadCommand();
    // An end behind the copy (a time that converts to an earlier frame) gives
    // an empty slice; the next one must not copy frames a second time.
    if (endFrame < startFrame) endFrame = startFrame;
    endFrame = CopyFrames(fhTSIn, startFrame, endFrame);
    startFrame = endFrame;
  } while (s_settings.bCommandsPending);
}

static int CuttingJob() {
  bool firstHD = HeaderIsHD();
  PrepareOutput();
  for (int input = 0; input < s_settings.numInputFiles; input++) {
    FILE* fhTSIn = SetUpInput(input, firstHD);
    CopySlices(fhTSIn);
    FinishInput(s_settings.inName[input], s_settings.outName);
    fclose(fhTSIn);
    CloseInputIndex();
  }
  FinishOutput(s_settings.outName);
  return 0;
}

int RunDriver(int argc, char** argv) {
  if (argc < 2) {
    printf("%s\n", kUsage);
    return 1;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  ScanOptions(argc, argv);
  if (s_settings.numInputFiles == 0) Fatal("No input files\n");
  ReadFirstHeader(s_settings.inName[0]);
  return s_settings.bOutput ? CuttingJob() : IndexJob();
}
