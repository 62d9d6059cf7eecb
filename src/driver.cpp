#include "driver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "commands.h"
#include "copier.h"
#include "cuts.h"
#include "door.h"
#include "header.h"
#include "index.h"
#include "options.h"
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

static int IndexJob() {
  SetInputEntryCount(OpenIndexOf(0));
  CloseInputIndex();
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
  char* const* words = CutWords(i);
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

// Whether two headers' PIDs of one kind differ: both name one (0, the PAT's
// PID, names none, as in a header too short to hold it) and not the same.
static bool PIDsDiffer(int first, int later) {
  return first != 0 && later != 0 && first != later;
}

// Ends the run when a later input's programme (its header's video and audio
// PIDs) is not the first input's: the joined stream would carry two
// programmes under one header's PIDs, and a player would lose the later one.
static void CheckSamePIDs(const char* first, const char* later, StreamPIDs laterPIDs) {
  StreamPIDs firstPIDs = FirstHeaderPIDs();
  if (!PIDsDiffer(firstPIDs.video, laterPIDs.video) && !PIDsDiffer(firstPIDs.audio, laterPIDs.audio)) return;
  Fatal("Can't join recordings with different PIDs: %s (video %d, audio %d) and %s (video %d, audio %d)\n",
        first, firstPIDs.video, firstPIDs.audio, later, laterPIDs.video, laterPIDs.audio);
}

// Everything that would stop the job at an input's setup for the input
// itself, checked before any output file is created or emptied: every name
// fits its directory, no output file names an input file, every input's
// files open and are regular files (in the order the setups open them),
// every later input has the first one's definition and PIDs, the setups' cuts fit the
// list, and the command line's cuts make sense for the first input
// (CheckCuts). The files the setups open stay open for them (base.h), so
// that no setup can fail to open one once the outputs are emptied. Prints
// nothing but the failure line, the one the setup would print or the one of
// CheckCuts.
static void CheckInputs() {
  const RunSettings& run = Settings();
  if (run.bOutput)
    CheckFileNames(run.outName, run.inName, run.numInputFiles);
  for (int input = 0; input < run.numInputFiles; input++) {
    const char* base = run.inName[input];
    HoldInputFile(base, "nts");
    HoldInputFile(base, "ts");
    if (input == 0) continue;
    if (LaterHeaderIsHD(base) != HeaderIsHD()) Fatal("Can't join HD and SD recordings\n");
    CheckSamePIDs(run.inName[0], base, LaterHeaderPIDs(base));
    HoldInputFile(base, "hmt");
  }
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
  // Only the first input is cut: its bookmarks make the cuts.
  ConvertSetupTimes(run.bCutsBookMarks && input == 0);
  FilePath streamName = FileName(base, "ts");
  start.streamName = streamName.text;
  FILE* fhTSIn = OpenInputFile(streamName.text);
  if (input > 0) {
    ReadLaterHeader(base);
    TakeEntrySizeFromHeader();
    if (HeaderIsHD() != firstHD) Fatal("Can't join HD and SD recordings\n");
    CheckSamePIDs(run.inName[0], base, StreamPIDs{HeaderVideoPID(), HeaderAudioPID()});
  }
  start.videoPID = HeaderVideoPID();
  start.audioPID = HeaderAudioPID();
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
  StartInput(start);
  return fhTSIn;
}

// Copies the input in hand slice by slice: one slice, or with "-stdin" one
// per command line until the commands end.
static void CopySlices(FILE* fhTSIn) {
  Slice slice = {0, InputEntryCount()};
  do {
    if (CommandsPending()) ReadCommand(slice);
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

// The cutting job, or its plan: the checks, then the output created (a plan
// creates, empties and locks nothing), every input set up, copied (or
// planned) and ended, and the job's end.
static int CuttingJob() {
  const RunSettings& run = Settings();
  bool firstHD = HeaderIsHD();
  LowerPriority();
  CatchStopSignals();
  AddNewBookMarks();
  CheckInputs();
  StartCommands(run.bCommandsPending, run.bAlignCuts);
  if (run.bPlan) {
    StartPlan();
  } else {
    PrepareOutput(run.outName, run.bStripEPG);
  }
  for (int input = 0; input < run.numInputFiles; input++) {
    FILE* fhTSIn = SetUpInput(input, firstHD);
    CopySlices(fhTSIn);
    FinishInput(run.inName[input], run.outName);
    fclose(fhTSIn);
    CloseInputIndex();
  }
  FinishOutput(run.outName);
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
  if (run.bPlan && run.bCommandsPending) Fatal("-plan can't follow standard input\n");
  if (run.numInputFiles == 0) Fatal("No input files\n");
  ReadFirstHeader(run.inName[0]);
  TakeEntrySizeFromHeader();
  return StatusAfter(run.bOutput || run.bPlan ? CuttingJob() : IndexJob());
}
