#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "breaks.h"
#include "cuts.h"
#include "driver.h"
#include "header.h"
#include "index.h"
#include "ring.h"

// --- Files the program leaves open -------------------------------------------
//
// The targets are linked with --wrap=fopen,--wrap=fopen64,--wrap=fdopen,
// --wrap=fclose: every stream the program opens while a run is in progress is
// noted here, every one it closes is struck off, and Run closes the rest.
// Streams opened outside a run (the fuzzer's own, the targets') are never
// noted.

namespace {

enum { kMaxOpenFiles = 64 };
FILE* g_openFiles[kMaxOpenFiles];
bool g_inRun = false;

// Takes the first free slot; slots freed by StrikeOff are used again, so the limit counts streams
// open at one time, not opens per run. A failed open passes null and takes no slot.
void Note(FILE* fh) {
  if (fh == nullptr || !g_inRun) return;
  for (FILE*& slot : g_openFiles) {
    if (slot == nullptr) {
      slot = fh;
      return;
    }
  }
  fuzz::Require(false, "more files open at once than a run ever opens");
}

void StrikeOff(FILE* fh) {
  for (FILE*& slot : g_openFiles)
    if (slot == fh) slot = nullptr;
}

}  // namespace

extern "C" {
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fopen64(const char* path, const char* mode);
FILE* __real_fdopen(int fd, const char* mode);
int __real_fclose(FILE* fh);

FILE* __wrap_fopen(const char* path, const char* mode) {
  FILE* fh = __real_fopen(path, mode);
  Note(fh);
  return fh;
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
  FILE* fh = __real_fopen64(path, mode);
  Note(fh);
  return fh;
}

FILE* __wrap_fdopen(int fd, const char* mode) {
  FILE* fh = __real_fdopen(fd, mode);
  Note(fh);
  return fh;
}

int __wrap_fclose(FILE* fh) {
  // Struck off before the real close, since the pointer is dead afterwards and Run would otherwise
  // close it a second time.
  StrikeOff(fh);
  return __real_fclose(fh);
}
}

namespace fuzz {

namespace {

std::string g_scratch;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

void RemoveScratch() {
  // Depth first, so a directory is empty by the time it is removed; links are removed, not
  // followed.
  if (!g_scratch.empty()) nftw(g_scratch.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& Scratch() {
  if (g_scratch.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/trimwell-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Require(mkdtemp(name.data()) != nullptr, "can't make the scratch directory");
    char absolute[PATH_MAX];
    // Made absolute because a target may change its working directory, which would break names
    // built from a relative TMPDIR.
    Require(realpath(name.data(), absolute) != nullptr, "can't resolve the scratch directory");
    g_scratch = absolute;
    // Registered once, with the directory's creation. The abort in Require skips exit handlers, so
    // a failing input's files stay for inspection.
    atexit(RemoveScratch);
  }
  return g_scratch;
}

std::string InScratch(const std::string& name) { return Scratch() + "/" + name; }

void ResetProgram() {
  g_bDebugOutput = false;
  g_bTSR = false;
  ResetIndex();
  ResetHeader();
  ResetCuts();
  ResetBreaks();
  // A run that ended in a fatal stop ran its finishers; one that returned
  // cleared them. Neither leaves a held input file the next run may take.
  ClearFinishers();
  ForgetHeldFiles();
  // The ring's copy of an output stream that a fatal stop left open would
  // hold that output's lock, and the next run for it would find it in use.
  CloseRing();
}

int Run(int (*body)(void* context), void* context) {
  // Reset before the run, not after it, so that targets can still check the state a run leaves,
  // such as g_header or Settings().
  ResetProgram();
  // Stays 1 when a fatal stop jumps back to setjmp, as the assignment from body is then never
  // reached.
  volatile int status = 1;
  g_inRun = true;
  if (setjmp(g_fatalReturn) == 0) status = body(context);
  g_inRun = false;
  for (FILE*& slot : g_openFiles) {
    if (slot != nullptr) __real_fclose(slot);
    slot = nullptr;
  }
  return status;
}

namespace {

struct CommandLine {
  int argc;
  char** argv;
};

int RunDriverWith(void* context) {
  CommandLine* line = static_cast<CommandLine*>(context);
  return RunDriver(line->argc, line->argv);
}

}  // namespace

int RunProgram(const std::vector<std::string>& words) {
  std::vector<std::string> strings = {"trimwell"};
  strings.insert(strings.end(), words.begin(), words.end());
  std::vector<char*> pointers;
  // Pointers are taken only once strings is complete, since its growth could move the text. Two
  // words give argc 3 and four pointers, the last null.
  for (std::string& s : strings) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  CommandLine line = {static_cast<int>(strings.size()), pointers.data()};
  return Run(RunDriverWith, &line);
}

void QuietStandardStreams() {
  if (getenv("TRIMWELL_FUZZ_STDOUT") == nullptr) {
    int null = open("/dev/null", O_WRONLY);
    Require(null >= 0 && dup2(null, STDOUT_FILENO) >= 0, "can't silence standard output");
    close(null);
  }
  StdinFrom("/dev/null");
}

void StdinFrom(const std::string& path) {
  // Reopening also clears end of file and starts at the beginning, so each run reads its input in
  // full.
  Require(freopen(path.c_str(), "r", stdin) != nullptr, "can't reopen standard input");
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* fh = fopen(path.c_str(), "wb");
  Require(fh != nullptr, "can't create a scratch file");
  Require(size == 0 || fwrite(data, 1, size, fh) == size, "can't write a scratch file");
  Require(fclose(fh) == 0, "can't close a scratch file");
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  WriteFile(path, bytes.data(), bytes.size());
}

Bytes ReadFile(const std::string& path) {
  Bytes bytes;
  FILE* fh = fopen(path.c_str(), "rb");
  // A missing file reads as empty; FileExists tells the two apart.
  if (fh == nullptr) return bytes;
  unsigned char block[65536];
  size_t got;
  while ((got = fread(block, 1, sizeof block, fh)) > 0) bytes.insert(bytes.end(), block, block + got);
  fclose(fh);
  return bytes;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void RemoveScratchExcept(const std::vector<std::string>& keep) {
  DIR* dir = opendir(Scratch().c_str());
  Require(dir != nullptr, "can't list the scratch directory");
  // Names are gathered first and removed after closedir, so the directory does not change while it
  // is being listed.
  std::vector<std::string> gone;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool kept = false;
    for (const std::string& k : keep) kept = kept || k == name;
    if (!kept) gone.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : gone) {
    std::string path = InScratch(name);
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

void Require(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "broken promise: %s\n", what);
  abort();
}

}  // namespace fuzz
