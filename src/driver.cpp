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

// The cuts typed on the command line, ahead of those of the breaks found, the
// cut list, the setups and the commands: set by CuttingJob before any other
// is appended.
static int s_commandLineCuts = 0;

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
  if (i >= s_commandLineCuts)
    Fatal("%s: -cutBreaks (input %s, %d frames)\n", what, length, InputEntryCount());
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

// Whether a later input gives the job a frame: set by CheckInputs.
static bool s_laterFrames = false;

// The entries input number input gives the job: those of its -TSR section,
// or all. Its index is opened, counted and closed quietly, and held again for
// its setup. Ends the run with "No tsr section %d in %s\n" (the index) when
// the job would keep none of the section: the index does not hold it, or
// holds no entry of it past the ones the recorder overwrote.
static int EntriesGiven(int input) {
  const RunSettings& run = Settings();
  const char* base = run.inName[input];
  bool debug = g_bDebugOutput;
  g_bDebugOutput = false;
  FilePath index = FileName(base, "nts");
  OpenInputIndex(index.text);
  SetInputEntryCount(CountIndexFrames());
  int entries = g_bTSR ? TSRSectionFrames(run.tsrSection) : InputEntryCount();
  CloseInputIndex();
  HoldInputFile(base, "nts");
  g_bDebugOutput = debug;
  if (g_bTSR && entries == 0) Fatal("No tsr section %d in %s\n", run.tsrSection, index.text);
  return entries;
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
// every later input has the first one's definition and PIDs, the setups'
// cuts fit the list, the command line's cuts make sense for the first input (CheckCuts),
// and with -TSR every input has the section (the first one unless it is
// followed with -stdin, while it may still grow). The files the setups open
// stay open for them (base.h), so that no setup can fail to open one once
// the outputs are emptied. Prints nothing but the failure line, the one the
// setup would print or the one of CheckCuts or EntriesGiven.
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
    CheckSamePIDs(run.inName[0], base, LaterHeaderPIDs(base));
    HoldInputFile(base, "hmt");
  }
  ReadNamedCutList();
  if (CutsOfTheSetups() > kMaxCuts) Fatal("Too many cut points\n");
  CheckCuts();
  if (g_bTSR && !run.bCommandsPending) EntriesGiven(0);
  s_laterFrames = false;
  for (int input = 1; input < run.numInputFiles; input++)
    if (EntriesGiven(input) > 0) s_laterFrames = true;
}

// Whether the first input, set up with its cuts converted and aligned, keeps
// a frame: some entry below its count that no cut covers. Each step passes
// the cut that covers the entry in hand, so the search takes at most one
// step per cut.
static bool FirstInputKeepsAFrame() {
  int frame = 0;
  while (frame < InputEntryCount()) {
    int next = frame;
    for (int i = 0; i < CutCount(); i++) {
      const Cut& cut = CutAt(i);
      if (cut.out <= frame && frame < cut.in && cut.in > next) next = cut.in;
    }
    if (next == frame) return true;
    frame = next;
  }
  return false;
}

// Ends the run on a job that would keep no frame at all: "Nothing left to
// keep: %s holds no frame\n" (the first input's index) when its index is
// empty, otherwise "Nothing left to keep: CUTS (input %s, %d frames)\n" with
// the cuts as they were typed ("-cutBookMarks" for the bookmarks' cuts,
// "-cutBreaks" and "-cutList FILE" for those they give, "-TSR N" for a
// section's), the first input's length and its entries.
[[noreturn]] static void RefuseEmptyJob() {
  const RunSettings& run = Settings();
  if (InputEntryCount() == 0)
    Fatal("Nothing left to keep: %s holds no frame\n", FileName(run.inName[0], "nts").text);
  printf("Nothing left to keep:");
  if (run.bCutsBookMarks) {
    printf(" -cutBookMarks");
  } else {
    for (int i = 0; i < s_commandLineCuts; i++) {
      char* const* words = CutWords(i);
      printf(" %s %s %s", words[0], words[1], words[2]);
    }
    if (run.bCutBreaks) printf(" -cutBreaks");
    if (run.cutList[0] != '\0') printf(" -cutList %s", run.cutList);
  }
  if (g_bTSR) printf(" -TSR %d", run.tsrSection);
  Fatal(" (input %s, %d frames)\n", ClockText(PlayTimeSpanTenths()), InputEntryCount());
}

// Between the first input's setup and its first frame: every refusal of the
// setup has come, and a job that would keep no frame (outside -stdin, whose
// commands are still to come) is refused too (RefuseEmptyJob). Only then are
// the outputs opened (PrepareOutput); a plan has none.
static void OpenTheDoor() {
  const RunSettings& run = Settings();
  if (!run.bCommandsPending && !s_laterFrames && !FirstInputKeepsAFrame()) RefuseEmptyJob();
  if (!run.bPlan) PrepareOutput(run.outName, run.bStripEPG);
}

// Opens input number input and sets it up for the copier, the first input
// before the door opens (OpenTheDoor); returns its stream, which the driver
// closes after the input (FinishInput).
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
  // Only the first input is cut; one still being recorded has no end yet.
  if (input == 0 && !start.commandsFromStdin) CutShortEnd();
  PreviewInput(input, run.previewSeconds, fhTSIn, start.timeslipOffset);
  if (input == 0) OpenTheDoor();
  StartInput(start);
  return fhTSIn;
}

// Copies the input in hand slice by slice: one slice, or with "-stdin" one
// per command line until the commands end.
static void CopySlices(FILE* fhTSIn) {
  Slice slice = {0, InputEntryCount(), 0};
  do {
    if (CommandsPending()) ReadCommand(slice, fhTSIn);
    // An end behind the copy (a time that converts to an earlier frame) gives
    // an empty slice; the next one must not copy frames a second time, nor
    // this one those copied while its command waited.
    if (slice.endFrame < slice.copiedTo) slice.endFrame = slice.copiedTo;
    slice.endFrame = CopyFrames(fhTSIn, slice.copiedTo, slice.endFrame);
    slice.startFrame = slice.endFrame;
    slice.copiedTo = slice.endFrame;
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

// The cutting job, or its plan: the checks, every input set up, the output
// opened once the first input's setup is done (a plan creates, empties and
// locks nothing), each input copied (or planned) and ended, the job's files
// put in place and its last line.
static int CuttingJob() {
  const RunSettings& run = Settings();
  bool firstHD = HeaderIsHD();
  LowerPriority();
  CatchStopSignals();
  s_commandLineCuts = CutCount();
  TakeBreaks();
  AddNewBookMarks();
  CheckInputs();
  StartCommands(run.bCommandsPending, run.bAlignCuts);
  if (run.bPlan) StartPlan();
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
  if (!run.bPlan) PutOutputInPlace();
  EndOutput();
  if (run.saveCuts[0] != '\0') WriteCutList(run.saveCuts, cutStretches, cutStretchCount);
  ClearFinishers();
  return 0;
}

// Standard input, output and error closed when the program starts are opened
// on /dev/null, so that no file of the job takes their place: messages would
// go into the output recording.
// A descriptor that can't be opened there ends the run ("Can't open
// /dev/null\n", perhaps unseen).
static void OpenClosedStandardFiles() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // The lowest free descriptor is taken: fd itself, the ones below it open.
    if (opened != fd) Fatal("Can't open /dev/null\n");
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
