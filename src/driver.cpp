#include "driver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "breaks.h"
#include "commands.h"
#include "copier.h"
#include "cutlist.h"
#include "cuts.h"
#include "door.h"
#include "header.h"
#include "index.h"
#include "options.h"
#include "preview.h"
#include "timeslip.h"

// The index entries are HD from the first header with the HD mark on.
static void TakeEntrySizeFromHeader() {
  if (HeaderIsHD()) UseHDEntries();
}

// Opens the index of input number input: listed with "-dump", otherwise
// counted; returns its entries.
static int OpenIndexOf(int input) {
  const RunSettings& run = Settings();
  OpenInputIndex(FileName(run.inName[input], "nts").text);
  return run.bOutputFrameInfo ? ListIndexFrames() : CountIndexFrames();
}

// The first input's breaks found and listed; with "-saveCuts" (a listing's
// only) they are written there too, as the stretches a player skips.
static void ListBreaks() {
  const RunSettings& run = Settings();
  FindBreaks(run.inName[0]);
  PrintBreaks();
  if (run.saveCuts[0] == '\0' || run.bOutput || run.bPlan) return;
  static CutStretch stretches[kMaxBreaks];
  for (int k = 0; k < BreakCount(); k++) stretches[k] = {BreakAt(k).startMs, BreakAt(k).endMs};
  WriteCutList(run.saveCuts, stretches, BreakCount());
}

static int IndexJob() {
  const RunSettings& run = Settings();
  SetInputEntryCount(OpenIndexOf(0));
  CloseInputIndex();
  if (run.bBreaks) ListBreaks();
  return 0;
}

// The cuts the job's setups will hold before the commands of standard input
// add theirs: the command line's, or those the first input's bookmarks give,
// and one timeslip cut per input.
static int CutsOfTheSetups() {
  const RunSettings& run = Settings();
  int cuts = run.bCutsBookMarks ? BookMarkCutCount() : CutCount();
  return cuts + (g_bTSR ? run.numInputFiles : 0);
}

// Ends the run on command-line cut i, named as it was typed, with the first
// input's length.
[[noreturn]] static void RefuseCut(int i, CutFault fault) {
  const char* length = ClockText(PlayTimeSpanTenths());
  const char* what = fault == kCutReversed ? "Cut ends before it starts" : "Cut starts after the end";
  // A cut of the cut list is named by its line.
  const char* cutList = Settings().cutList;
  int line = cutList[0] != '\0' ? CutListLine(i) : 0;
  if (line > 0)
    Fatal("%s: -cutList %s line %d (input %s, %d frames)\n", what, cutList, line, length,
          InputEntryCount());
  char* const* words = CutWords(i);
  Fatal("%s: %s %s %s (input %s, %d frames)\n", what, words[0], words[1], words[2], length,
        InputEntryCount());
}

// The command line's cuts against the first input's index, as its setup will
// convert them: none may end before it starts and, unless standard input
// follows a recording still being written, none may start after the end.
// Timeslip sections are left to the setup, which finds their ends; an empty
// index is left to the setup's own failure. The index is opened and closed
// quietly: its diagnostic lines come when the setup opens it.
static void CheckCuts() {
  const RunSettings& run = Settings();
  if (CutCount() == 0 || g_bTSR) return;
  bool debug = g_bDebugOutput;
  g_bDebugOutput = false;
  OpenInputIndex(FileName(run.inName[0], "nts").text);
  SetInputEntryCount(CountIndexFrames());
  for (int i = 0; InputEntryCount() > 0 && i < CutCount(); i++) {
    CutFault fault = CheckCut(i, !run.bCommandsPending);
    if (fault != kCutSound) RefuseCut(i, fault);
  }
  CloseInputIndex();
  // The setup finds the index held again.
  HoldInputFile(run.inName[0], "nts");
  g_bDebugOutput = debug;
}

// The cuts of "-cutList", read against the first input's index (quietly, as
// CheckCuts opens it) and appended behind the command line's, so that the
// checks below take them too. The first input's index and stream are held
// again for the setup.
static void ReadNamedCutList() {
  const RunSettings& run = Settings();
  if (run.cutList[0] == '\0') return;
  const char* base = run.inName[0];
  bool debug = g_bDebugOutput;
  g_bDebugOutput = false;
  OpenInputIndex(FileName(base, "nts").text);
  SetInputEntryCount(CountIndexFrames());
  ReadCutList(run.cutList, FileName(base, "ts").text, HeaderVideoPID());
  CloseInputIndex();
  HoldInputFile(base, "nts");
  HoldInputFile(base, "ts");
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
  const RunSettings& run = Settings();
  if (run.bOutput)
    CheckFileNames(run.outName, run.inName, run.numInputFiles);
  CheckCutListNames(run.cutList, run.saveCuts, run.bOutput ? run.outName : "", run.inName,
                    run.numInputFiles);
  for (int input = 0; input < run.numInputFiles; input++) {
    const char* base = run.inName[input];
    HoldInputFile(base, "nts");
    HoldInputFile(base, "ts");
    if (input == 0) continue;
    if (LaterHeaderIsHD(base) != HeaderIsHD()) Fatal("Can't join HD and SD recordings\n");
    HoldInputFile(base, "hmt");
  }
  ReadNamedCutList();
  if (CutsOfTheSetups() > kMaxCuts) Fatal("Too many cut points\n");
  CheckCuts();
}

// Opens input number input and sets it up for the copier; returns its stream,
// which the driver closes after the input (FinishInput).
static FILE* SetUpInput(int input, bool firstHD) {
  const RunSettings& run = Settings();
  const char* base = run.inName[input];
  SetInputEntryCount(OpenIndexOf(input));
  if (g_bTSR) SetInputEntryCount(FindTSREnd(run.tsrSection));
  InputStart start = {};
  start.number = input;
  start.firstFrame = *GetFrameDataIn(0);
  start.commandsFromStdin = CommandsPending();
  start.bookMarkCuts = run.bCutsBookMarks && input == 0;
  start.name = base;
  start.stretchLines = run.previewSeconds > 0;
  // Only the first input is cut: its bookmarks make the cuts.
  ConvertSetupTimes(run.bCutsBookMarks && input == 0);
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
    AppendCut(0, FindTSRStart(run.tsrSection), false, false);
  }
  if (run.bAlignCuts)
    for (int i = 0; i < CutCount(); i++) AlignCuts(i);
  // Only the first input is cut; one still being recorded has no end yet.
  if (input == 0 && !start.commandsFromStdin) CutShortEnd();
  PreviewInput(input, run.previewSeconds, fhTSIn, start.timeslipOffset);
  StartInput(start);
  return fhTSIn;
}

// Copies the input in hand slice by slice: one slice, or with "-stdin" one
// per command line until the commands end.
static void CopySlices(FILE* fhTSIn) {
  Slice slice = {0, InputEntryCount()};
  do {
    if (CommandsPending()) ReadCommand(slice, fhTSIn);
    // An end behind the copy (a time that converts to an earlier frame) gives
    // an empty slice; the next one must not copy frames a second time.
    if (slice.endFrame < slice.startFrame) slice.endFrame = slice.startFrame;
    slice.endFrame = CopyFrames(fhTSIn, slice.startFrame, slice.endFrame);
    slice.startFrame = slice.endFrame;
  } while (CommandsPending());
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
  const RunSettings& run = Settings();
  if (!run.bCutBreaks && !run.bMarkBreaks) return;
  if (run.bOutput) CheckFileNames(run.outName, run.inName, run.numInputFiles);
  ListBreaks();
  if (run.bCutBreaks) {
    for (int k = 0; k < BreakCount(); k++) {
      if (CutCount() >= kMaxCuts) Fatal("Too many cut points\n");
      AppendCut(BreakAt(k).first, BreakAt(k).end, false, false);
    }
  }
  if (run.bMarkBreaks) {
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
  const RunSettings& run = Settings();
  bool firstHD = HeaderIsHD();
  LowerPriority();
  CatchStopSignals();
  TakeBreaks();
  AddNewBookMarks();
  CheckInputs();
  StartCommands(run.bCommandsPending, run.bAlignCuts);
  if (run.bPlan) {
    StartPlan();
  } else {
    PrepareOutput(run.outName, run.bStripEPG);
  }
  // A plan's cuts to save: the first input's, as its setup leaves them.
  static CutStretch cutStretches[kMaxCutStretches];
  int cutStretchCount = 0;
  for (int input = 0; input < run.numInputFiles; input++) {
    FILE* fhTSIn = SetUpInput(input, firstHD);
    if (input == 0 && run.saveCuts[0] != '\0') cutStretchCount = CutStretches(cutStretches);
    CopySlices(fhTSIn);
    FinishInput(run.inName[input], run.outName);
    fclose(fhTSIn);
    CloseInputIndex();
  }
  FinishOutput(run.outName);
  if (run.saveCuts[0] != '\0') WriteCutList(run.saveCuts, cutStretches, cutStretchCount);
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

int RunDriver(int argc, char** argv) {
  const RunSettings& run = Settings();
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
  CheckJobWords();
  // A listing's saved breaks are its only output: refused before any line.
  if (run.bBreaks) CheckCutListNames("", run.saveCuts, "", run.inName, run.numInputFiles);
  if (run.numInputFiles == 0) Fatal("No input files\n");
  ReadFirstHeader(run.inName[0]);
  TakeEntrySizeFromHeader();
  return StatusAfter(run.bOutput || run.bPlan ? CuttingJob() : IndexJob());
}
