// Faults from outside, one row per case: descriptors closed at start-up,
// special files where recordings belong, jobs refused before their output is
// touched, a second job for the same output, reads that fail or come up short
// under a job, file-size limits, standard output that can't be written, and
// damaged indexes (positions that go back, a crashed recorder's zero tail, a
// sparse index, frame sizes that overlap); and a stop signal while the
// output's write waits for a reader that never comes. Each row names
// what it does to the run, the status, the exact line (or the whole standard
// output), which files exist afterwards with their sizes, and every file that
// existed before the run must be byte-identical afterwards.
//
// Read errors are injected at the system-call boundary: the rows that need
// them run trimwell-dynamic (the program linked dynamically) with the library
// of tests/faults preloaded, which makes the reads of one file fail with EIO
// from a chosen offset on. The other rows use real faults of this machine:
// /dev/full, /dev/zero, a FIFO, a small tmpfs (as root only), RLIMIT_FSIZE, a
// pipe without a reader, a second process, a writer truncating the index.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"
#include "outcome.h"

#ifndef TRIMWELL_DYNAMIC_BINARY
#define TRIMWELL_DYNAMIC_BINARY ""
#endif
#ifndef TRIMWELL_READ_FAULTS
#define TRIMWELL_READ_FAULTS ""
#endif

extern char** environ;

namespace fixture {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Running the program with its surroundings changed ----------------------

// Milliseconds a faulted run may take, and the most standard output kept of
// it: a program that has lost its way (listing an endless index, waiting on a
// FIFO) is killed rather than left to fill the test's memory or its time.
constexpr int kFaultTimeoutMs = 20000;
constexpr size_t kMaxKeptOutput = size_t{4} << 20;

struct Launch {
  std::vector<std::string> args;
  std::string stdinText;
  std::string stdinFile;            // standard input reads this file instead
  std::string stdoutFile;           // standard output writes this file instead
  bool stdoutWithoutReader = false; // standard output is a pipe nobody reads
  std::vector<int> closed;          // descriptors closed when the program starts
  long long fileSizeLimit = -1;     // RLIMIT_FSIZE in bytes, SIGXFSZ as by default
  long long openFileLimit = -1;     // RLIMIT_NOFILE: descriptors the program may hold
  std::string faultFile;            // reads of this file fail (trimwell-dynamic)
  uint64_t faultAfter = 0;          // ... from this byte on
};

bool CanInjectReadFaults() {
  return std::string(TRIMWELL_DYNAMIC_BINARY) != "" && std::string(TRIMWELL_READ_FAULTS) != "";
}

void Say(const char* text) {
  ssize_t ignored = ::write(2, text, std::strlen(text));
  (void)ignored;
}

void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs the program as launch says in cwd; its standard output and error are
// collected unless redirected.
RunResult Spawn(const Launch& launch, const std::string& cwd) {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  const bool faults = !launch.faultFile.empty();
  for (char** e = environ; *e != nullptr; e++) {
    // The variables a faulted run sets replace those of the test's own.
    const std::string var = *e;
    if (faults && (var.rfind("LD_PRELOAD=", 0) == 0 || var.rfind("ASAN_OPTIONS=", 0) == 0)) continue;
    env.push_back(var);
  }
  if (!faults) {
    argv = EmulatedCommand(ProgramPath(), launch.args);
  } else {
    argv.push_back(TRIMWELL_DYNAMIC_BINARY);
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    env.push_back(std::string("LD_PRELOAD=") + TRIMWELL_READ_FAULTS);
    env.push_back("TRIMWELL_FAULT_FILE=" + launch.faultFile);
    env.push_back("TRIMWELL_FAULT_AFTER=" + std::to_string(launch.faultAfter));
    // A sanitized build wants its runtime first among the libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
  }
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  int inFile = launch.stdinFile.empty() ? -1 : ::open(launch.stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
  int outFile = launch.stdoutFile.empty() ? -1 : ::open(launch.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC);
  if (launch.stdoutWithoutReader) Close(out[0]);
  const std::string program = args[0];

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inFile >= 0 ? inFile : in[0], 0);
    ::dup2(outFile >= 0 ? outFile : out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : launch.closed) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    if (launch.fileSizeLimit >= 0) {
      struct rlimit limit = {rlim_t(launch.fileSizeLimit), rlim_t(launch.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (launch.openFileLimit >= 0) {
      // Only the three standard descriptors count against the limit: none
      // that the test's runner left open without close-on-exec.
      for (int fd = 3; fd < 1024; fd++) ::close(fd);
      struct rlimit limit = {rlim_t(launch.openFileLimit), rlim_t(launch.openFileLimit)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(program.c_str(), args.data(), envp.data());
    Say("exec failed\n");
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Close(inFile);
  Close(outFile);
  if (launch.stdoutFile.empty() == false) Close(out[0]);

  RunResult result;
  if (!launch.stdinText.empty()) {
    ssize_t w = ::write(in[1], launch.stdinText.data(), launch.stdinText.size());
    (void)w;
  }
  ::close(in[1]);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kFaultTimeoutMs);
  int fds[2] = {out[0], err[0]};
  std::string* into[2] = {&result.out, &result.err};
  while ((fds[0] >= 0 || fds[1] >= 0) && Clock::now() < deadline &&
         result.out.size() < kMaxKeptOutput) {
    pollfd polled[2];
    int n = 0;
    for (int k = 0; k < 2; k++)
      if (fds[k] >= 0) polled[n++] = {fds[k], POLLIN, 0};
    ::poll(polled, nfds_t(n), 100);
    for (int k = 0; k < 2; k++) {
      if (fds[k] < 0) continue;
      pollfd probe = {fds[k], POLLIN, 0};
      if (::poll(&probe, 1, 0) <= 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[k], buf, sizeof buf);
      if (got > 0)
        into[k]->append(buf, size_t(got));
      else if (got == 0 || errno != EINTR)
        Close(fds[k]);
    }
  }
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (Clock::now() >= deadline || result.out.size() >= kMaxKeptOutput) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Close(fds[0]);
  Close(fds[1]);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Runs command (words) in cwd, its output thrown away: whether it ended with 0.
bool Ran(const std::string& command, const std::string& cwd = "") {
  return RunProgram({"sh", "-c", command + " >/dev/null 2>&1"}, "", cwd).status == 0;
}

bool HaveTool(const std::string& name) { return Ran("command -v " + name); }

// Why a row that counts the program's descriptors can't run here: a
// sanitized build's runtime holds descriptors of its own.
std::string DescriptorsOfSanitizers() {
  return std::getenv("ASAN_OPTIONS") ? "the sanitizers' runtime holds descriptors of its own" : "";
}

// A FAT32 file system of 32 MiB mounted on dir for the object's life, as USB
// disks on recorders are: by the FUSE driver (fusefat) or by the kernel's
// vfat driver. skip() says why it is not mounted ("" when it is).
class FatDisk {
 public:
  FatDisk(const std::string& dir, bool fuse) : dir_(dir), fuse_(fuse) {
    const std::string driver = fuse ? "fusefat" : "mount";
    if (::geteuid() != 0) {
      skip_ = "mounting a FAT32 file system needs root";
    } else if (!HaveTool("mkfs.vfat") || !HaveTool(driver) || (fuse && !fs::exists("/dev/fuse"))) {
      skip_ = "this machine lacks mkfs.vfat, " + driver + (fuse ? " or /dev/fuse" : "");
    } else {
      fs::create_directories(dir);
      const std::string image = image_ / "fat32.img";
      const std::string mount = fuse ? "fusefat -o rw+ '" + image + "' '" + dir + "'"
                                     : "mount -t vfat -o loop '" + image + "' '" + dir + "'";
      if (!Ran("truncate -s 32M '" + image + "' && mkfs.vfat -F 32 '" + image + "'"))
        skip_ = "mkfs.vfat failed";
      else if (!Ran(mount))
        skip_ = "this machine does not mount a FAT32 image with " + driver;
    }
  }
  ~FatDisk() {
    if (skip_.empty()) Ran(fuse_ ? "fusermount -u '" + dir_ + "'" : "umount '" + dir_ + "'");
  }
  FatDisk(const FatDisk&) = delete;
  FatDisk& operator=(const FatDisk&) = delete;
  const std::string& skip() const { return skip_; }

 private:
  std::string dir_;
  bool fuse_;
  TempDir image_{"trimwell-fat"};
  std::string skip_;
};

// How a job is interrupted from outside: by signal, once its standard output
// holds `marks` progress marks, or once `watched` has `size` bytes, or (with
// `command`) once it has read that command and waits for the next one.
struct Interruption {
  int signal = SIGTERM;
  int marks = 0;
  std::string watched;
  uint64_t size = 0;
  std::string command;
};

// Runs the program with args in cwd and interrupts it as `how` says (an
// emulator passes the signal on to it). A signal other than SIGKILL is sent
// while the job is stopped, so that it can't finish before it sees the
// signal. Returns the run's result.
RunResult Interrupted(const std::vector<std::string>& args, const std::string& cwd, const Interruption& how) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return {};
  std::vector<std::string> words = EmulatedCommand(ProgramPath(), args);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!how.command.empty()) {
    ssize_t w = ::write(in[1], how.command.data(), how.command.size());
    (void)w;
  }
  RunResult result;
  auto due = [&] {
    if (how.marks > 0) return size_t(std::count(result.out.begin(), result.out.end(), '+')) >= size_t(how.marks);
    if (!how.watched.empty()) return FileExists(cwd + "/" + how.watched) && FileSize(cwd + "/" + how.watched) >= how.size;
    return false;
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(kFaultTimeoutMs);
  const auto quiet = Clock::now() + std::chrono::milliseconds(300);
  bool sent = false;
  for (bool open = true; open && Clock::now() < deadline;) {
    if (!sent && (due() || (!how.command.empty() && Clock::now() > quiet))) {
      if (how.signal != SIGKILL) ::kill(pid, SIGSTOP);
      ::kill(pid, how.signal);
      if (how.signal != SIGKILL) ::kill(pid, SIGCONT);
      sent = true;
    }
    pollfd polled = {out[0], POLLIN, 0};
    if (::poll(&polled, 1, 1) <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got > 0) result.out.append(buf, size_t(got));
    open = got > 0 || (got < 0 && errno == EINTR);
  }
  ::close(out[0]);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!sent) ADD_FAILURE() << "the job ended before it was interrupted: " << result.out;
  return result;
}

// ---- The scene of a row ------------------------------------------------------

// A recording of `frames` small frames without EPG chunks.
Recording Regular(int frames, bool hd = false, uint32_t seed = 1) {
  RegularPlan plan;
  plan.frames = frames;
  plan.hd = hd;
  plan.seed = seed;
  plan.streamTag = uint8_t(seed);
  plan.minFrameSize = 300;
  plan.maxFrameSize = 1500;
  return MakeRegular(plan);
}

// Every regular file below dir, by path relative to it, with its bytes.
std::map<std::string, Bytes> Snapshot(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::directory_entry& entry = *it;
    if (entry.is_directory() && fs::is_empty(entry.path())) continue;
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
  }
  return files;
}

// A tmpfs of `bytes` bytes mounted on dir while the object lives; mounted() is
// false where the machine does not allow it (not root).
class Scene {
 public:
  explicit Scene(std::string dir) : dir_(std::move(dir)) {}
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }
  const Recording& Write(const std::string& base, Recording rec) {
    rec.Write(Path(base));
    recordings_.push_back(std::make_unique<Recording>(std::move(rec)));
    return *recordings_.back();
  }
  void Fifo(const std::string& name) const {
    fs::remove(Path(name));
    ASSERT_EQ(0, ::mkfifo(Path(name).c_str(), 0644)) << name;
  }
  void Link(const std::string& name, const std::string& target) const {
    fs::remove(Path(name));
    fs::create_symlink(target, Path(name));
  }
  // A completed earlier job's output, which a refused job must leave alone.
  void EarlierOutput(const std::vector<std::string>& args) const {
    RunResult r = RunTrimwell(args, "", dir_);
    ASSERT_EQ(0, r.status) << r.out;
  }
  // The same job run undisturbed on copies of the inputs in a directory of
  // its own, after tweak (if any) has changed those copies; what a faulted
  // run must match.
  void Reference(const std::vector<std::string>& args, const std::string& stdinText = "",
                 const std::function<void(const Scene&)>& tweak = {}) {
    reference_ = std::make_unique<TempDir>("trimwell-reference");
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), reference_->path() + "/" + entry.path().filename().string());
    if (tweak) tweak(Scene(reference_->path()));
    referenceRun_ = RunTrimwell(args, stdinText, reference_->path());
    ASSERT_EQ(0, referenceRun_.status) << referenceRun_.out;
  }
  bool HasReference() const { return reference_ != nullptr; }
  std::string ReferencePath(const std::string& name) const { return *reference_ / name; }
  const RunResult& ReferenceRun() const { return referenceRun_; }
  void Mount(const std::string& name, uint64_t bytes) { disk_ = std::make_unique<SmallDisk>(Path(name), bytes); }
  bool Mounted() const { return disk_ && disk_->mounted(); }
  // A FAT32 file system on directory name; why it could not be mounted ("" when it was).
  std::string MountFat(const std::string& name, bool fuse) {
    fat_ = std::make_unique<FatDisk>(Path(name), fuse);
    return fat_->skip();
  }
  void Unmount() {
    disk_.reset();
    fat_.reset();
  }

 private:
  std::string dir_;
  std::vector<std::unique_ptr<Recording>> recordings_;
  std::unique_ptr<TempDir> reference_;
  RunResult referenceRun_;
  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<FatDisk> fat_;
};

struct Expect {
  Launch launch;
  int status = 1;
  std::string out;
  Match match = Match::kWhole;
  // Files afterwards by name, with their size (or kAbsent, kAnySize).
  std::vector<std::pair<std::string, int64_t>> files;
  // The output files that must equal those of the scene's reference run (and
  // standard output too, when it was collected and `out` is empty).
  std::vector<std::string> likeReference;
  // Inputs the row changes on purpose while the job runs.
  std::vector<std::string> changedOnPurpose;
  // Runs the program instead of Spawn (for rows that act while it runs).
  std::function<RunResult(Scene&)> drive;
  // Further checks on the result.
  std::function<void(const Scene&, const RunResult&)> more;
  std::string skip;       // why the row can't run here (empty: it can)
  bool nativeOnly = false;  // not under an emulator (it changes the process's start)
};

struct Row {
  const char* name;
  std::function<Expect(Scene&)> make;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::vector<std::pair<std::string, int64_t>> kNoOutput = {
    {"out.ts", kAbsent}, {"out.nts", kAbsent}, {"out.hmt", kAbsent}};
// No file of a replacing job beside the earlier output.
const std::vector<std::pair<std::string, int64_t>> kNoneBeside = {
    {"out.ts.part", kAbsent}, {"out.nts.part", kAbsent}, {"out.hmt.part", kAbsent}};
// The output of a job stopped right after the preparation.
std::vector<std::pair<std::string, int64_t>> Prepared(const Recording& first) {
  return {{"out.ts", 0}, {"out.nts", 0}, {"out.hmt", int64_t(first.header.size)}};
}
const std::vector<std::string> kOutputs = {"out.ts", "out.nts", "out.hmt"};

uint64_t ChunksUp(uint64_t bytes) { return (bytes + 191) / 192 * 192; }

// Two lists of files afterwards, one after the other.
std::vector<std::pair<std::string, int64_t>> Concat2(std::vector<std::pair<std::string, int64_t>> a,
                                                      const std::vector<std::pair<std::string, int64_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The entries of a job on recording a (no EPG, one section from its first
// frame, its lead-in from leadIn on) whose frames lie in the first `stream`
// bytes of the output: what a job that ended early keeps in its index.
int64_t EntriesWithin(const Recording& a, uint64_t leadIn, uint64_t stream) {
  size_t k = 0;
  while (k < a.entries.size() && a.entries[k].position - leadIn + a.entries[k].size <= stream) k++;
  return int64_t(k);
}

// A job that ended early left out.ts, .nts and .hmt consistent.
void ExpectStoppedConsistently(const Scene& scene, const RunResult&) {
  EXPECT_TRUE(StoppedConsistently(scene.Path("out"), false));
}

// Waits until path exists with size bytes; false after the time-out.
bool WaitForSize(const std::string& path, uint64_t size) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kFaultTimeoutMs);
  while (Clock::now() < deadline) {
    if (FileExists(path) && FileSize(path) == size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A long job (20000 frames, 80 progress marks) interrupted as `how` says.
Expect Interrupt(Scene& s, const Interruption& how) {
  s.Write("a", Regular(20000));
  Expect e;
  e.launch.args = {"-in", "a", "-out", "out"};
  if (!how.command.empty()) e.launch.args.push_back("-stdin");
  e.drive = [args = e.launch.args, how](Scene& scene) { return Interrupted(args, scene.Dir(), how); };
  e.files = {{"out.ts", kAnySize}, {"out.nts", kAnySize}, {"out.hmt", kAnySize}};
  return e;
}

// Killed outright: whatever moment it hit, every indexed frame is in the
// stream and the header claims no more than the index.
Expect Killed(Scene& s, const Interruption& how) {
  Expect e = Interrupt(s, how);
  e.status = 128 + SIGKILL;
  e.match = Match::kNone;
  e.more = [](const Scene& scene, const RunResult&) {
    EXPECT_TRUE(StoppedConsistently(scene.Path("out"), false, false));
  };
  return e;
}

// Stopped by a signal: the line naming it, status 1, the files as after a
// failed write.
Expect Stopped(Scene& s, const Interruption& how, const std::string& line) {
  Expect e = Interrupt(s, how);
  e.out = line;
  e.match = Match::kEnd;
  e.more = [](const Scene& scene, const RunResult&) {
    EXPECT_TRUE(StoppedConsistently(scene.Path("out"), false));
    EXPECT_GT(FileSize(scene.Path("out.nts")), 0u);
  };
  return e;
}

// The output on a disk that fills at `bytes`: a failed write at some frame,
// the files as a stopped job leaves them.
Expect FullDisk(Scene& s, uint64_t bytes) {
  s.Write("a", Regular(20000));
  Expect e;
  s.Mount("disk", bytes);
  if (!s.Mounted()) {
    e.skip = "this machine does not let the test mount a file system";
    return e;
  }
  e.launch.args = {"-in", "a", "-out", "disk/out"};
  // The stream's load or the index's block, whichever the disk refuses first.
  e.out = "Write failure ";
  e.match = Match::kContains;
  e.files = {{"disk/out.ts", kAnySize}, {"disk/out.nts", kAnySize}, {"disk/out.hmt", kAnySize}};
  e.more = [](const Scene& scene, const RunResult&) {
    EXPECT_TRUE(StoppedConsistently(scene.Path("disk/out"), false));
  };
  return e;
}

// A finished job's system calls, traced: the stream and index synced before
// the final header is written, the header synced before the last line.
Expect SyncedInOrder(Scene& s) {
  s.Write("a", Regular(300));
  Expect e;
  if (!HaveTool("strace")) {
    e.skip = "this machine has no strace";
    return e;
  }
  e.launch.args = {"-in", "a", "-out", "out"};
  e.status = 0;
  e.out = "New Program Length = ";
  e.match = Match::kContains;
  e.nativeOnly = true;
  const std::string trace = s.Dir() + ".strace";
  e.drive = [trace](Scene& scene) {
    // A sanitized build's leak check does not work under a tracer.
    return RunProgram({"strace", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                       "trace=open,openat,dup,write,writev,fdatasync,fsync", ProgramPath(), "-in", "a", "-out", "out"},
                      "", scene.Dir());
  };
  e.more = [trace](const Scene&, const RunResult&) {
    std::vector<std::string> calls;
    std::ifstream file(trace);
    for (std::string line; std::getline(file, line);) calls.push_back(line);
    fs::remove(trace);
    // The descriptor each output file was opened on, and the last call of a
    // kind on a descriptor.
    auto fdOf = [&](const std::string& name) {
      for (const std::string& c : calls)
        if (c.find("\"" + name + "\"") != std::string::npos && c.find(" = ") != std::string::npos)
          return c.substr(c.rfind(" = ") + 3);
      return std::string("?");
    };
    // A call on fd, or on a duplicate of it made since (the stream's ring
    // writes and syncs its own).
    auto last = [&](const std::string& call, const std::string& fd) {
      std::vector<std::string> fds = {fd};
      int found = -1;
      for (size_t k = 0; k < calls.size(); k++) {
        for (const std::string& d : std::vector<std::string>(fds)) {
          if (calls[k].rfind("dup(" + d + ")", 0) == 0 && calls[k].find(" = -1") == std::string::npos)
            fds.push_back(calls[k].substr(calls[k].rfind(" = ") + 3));
          if (calls[k].rfind(call + "(" + d + ",", 0) == 0 || calls[k].rfind(call + "(" + d + ")", 0) == 0)
            found = int(k);
        }
      }
      return found;
    };
    const std::string ts = fdOf("out.ts"), nts = fdOf("out.nts"), hmt = fdOf("out.hmt");
    const int headerWrite = last("write", hmt);
    int lastLine = -1;
    for (size_t k = 0; k < calls.size(); k++)
      if (calls[k].find("New Program Length") != std::string::npos) lastLine = int(k);
    EXPECT_LT(-1, last("fdatasync", ts));
    EXPECT_LT(last("fdatasync", ts), headerWrite);
    EXPECT_LT(-1, last("fdatasync", nts));
    EXPECT_LT(last("fdatasync", nts), headerWrite);
    EXPECT_LT(headerWrite, last("fdatasync", hmt));
    EXPECT_LT(last("fdatasync", hmt), lastLine);
  };
  return e;
}

// ---- Under strace: a trace, a signal or a failure at one system call ----------

// The program under strace with args in cwd (stdinText on its standard input),
// the calls of `calls` traced into trace and, with inject (strace's tampering
// words after "inject="), one of them tampered with. A sanitized build's leak
// check does not work under a tracer.
std::vector<std::string> TracedCommand(const std::vector<std::string>& args, const std::string& calls,
                                       const std::string& inject, const std::string& trace = "/dev/null") {
  std::vector<std::string> command = {"strace", "-f", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0",
                                      "-e", "trace=" + calls};
  if (!inject.empty()) command.insert(command.end(), {"-e", "inject=" + inject});
  command.push_back(ProgramPath());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}
RunResult Traced(const std::vector<std::string>& args, const std::string& cwd, const std::string& calls,
                 const std::string& inject, const std::string& trace = "/dev/null",
                 const std::string& stdinText = "") {
  return RunProgram(TracedCommand(args, calls, inject, trace), stdinText, cwd);
}

// The lines of a trace file, which is removed.
std::vector<std::string> TakeTrace(const std::string& trace) {
  std::vector<std::string> calls;
  std::ifstream file(trace);
  for (std::string line; std::getline(file, line);) {
    // strace -f starts each line with the process id, padded with blanks.
    size_t call = line.find_first_not_of(' ', line.find(' '));
    calls.push_back(call == std::string::npos ? line : line.substr(call));
  }
  fs::remove(trace);
  return calls;
}

// The descriptor the trace's first successful open of name gave ("?" when
// none), and the number of the trace's last line of call on that descriptor
// (-1 when none).
std::string TracedDescriptor(const std::vector<std::string>& calls, const std::string& name) {
  for (const std::string& c : calls)
    if (c.rfind("openat(", 0) == 0 && c.find("\"" + name + "\"") != std::string::npos &&
        c.find(" = -1") == std::string::npos && c.find(" = ") != std::string::npos)
      return c.substr(c.rfind(" = ") + 3);
  return "?";
}
int LastTraced(const std::vector<std::string>& calls, const std::string& call, const std::string& fd) {
  for (size_t k = calls.size(); k-- > 0;)
    if (calls[k].rfind(call + "(" + fd + ",", 0) == 0 || calls[k].rfind(call + "(" + fd + ")", 0) == 0)
      return int(k);
  return -1;
}
// LastTraced on fd or on the duplicates made of it since (with dup traced):
// the stream's ring writes and syncs its own.
int LastTracedOrDuplicate(const std::vector<std::string>& calls, const std::string& call, const std::string& fd) {
  int last = LastTraced(calls, call, fd);
  for (const std::string& c : calls)
    if (c.rfind("dup(" + fd + ")", 0) == 0 && c.find(" = -1") == std::string::npos)
      last = std::max(last, LastTraced(calls, call, c.substr(c.rfind(" = ") + 3)));
  return last;
}
int FirstTraced(const std::vector<std::string>& calls, const std::string& text) {
  for (size_t k = 0; k < calls.size(); k++)
    if (calls[k].find(text) != std::string::npos) return int(k);
  return -1;
}

// Why a row that runs the program under strace can't run here ("" when it can).
std::string NoStrace() { return HaveTool("strace") ? "" : "this machine has no strace"; }

// ---- An earlier recording under the output's name ----------------------------

// The earlier output "out", made from a recording of its own: a job that does
// not finish must leave it byte for byte as it was (the table checks every
// file that existed before the run).
void EarlierRecording(Scene& s) {
  s.Write("old", Regular(200, false, 5));
  s.EarlierOutput({"-in", "old", "-out", "out"});
}

// Files of dir/base (a recording's three, or those beside them) copied to
// dir/copy as a recording of their own, for the checks that take a base name.
void CopyRecording(const std::string& dir, const std::string& base, const std::string& ending,
                   const std::string& copy) {
  for (const char* extension : {".ts", ".nts", ".hmt"})
    fs::copy_file(dir + "/" + base + extension + ending, dir + "/" + copy + extension,
                  fs::copy_options::overwrite_existing);
}

// A job that replaces an earlier output, interrupted as `how` says: stopped by
// a signal, it removes what it wrote beside; either way the earlier output
// stays as it was.
Expect InterruptedReplacement(Scene& s, const Interruption& how) {
  EarlierRecording(s);
  Expect e = Interrupt(s, how);
  e.files = kNoneBeside;
  return e;
}

// A job stopped by a stop signal at the first call of `call` (under strace),
// with the door's files as `files` says afterwards.
Expect SignalledAt(Scene& s, const std::string& call, bool earlier,
                   const std::vector<std::pair<std::string, int64_t>>& files) {
  const Recording& a = s.Write("a", Regular(300));
  if (earlier) EarlierRecording(s);
  Expect e;
  e.skip = NoStrace();
  e.launch.args = {"-in", "a", "-out", "out"};
  e.out = HeaderLines(a) + "Stopped by SIGTERM\n";
  e.files = files;
  e.nativeOnly = true;
  e.drive = [args = e.launch.args, call](Scene& scene) {
    return Traced(args, scene.Dir(), call, call + ":signal=SIGTERM:when=1");
  };
  return e;
}

// A second job for the output while the first, a job following standard input,
// has written its first mark's bytes: refused, it leaves them alone, and the
// first job ends as it would have alone.
Expect SecondJobWhileTheFirstHasWritten(Scene& s, bool earlier) {
  const Recording& a = s.Write("a", Regular(3000));
  if (earlier) EarlierRecording(s);
  const std::vector<std::string> firstArgs = {"-in", "a", "-out", "out", "-stdin"};
  s.Reference(firstArgs, "-chkptFrame 2000\n-endFrame 3000\n");
  Expect e;
  e.launch.args = {"-in", "a", "-out", "out"};
  e.out = HeaderLines(a) + "Output in use: out.ts\n";
  e.likeReference = kOutputs;
  e.changedOnPurpose = kOutputs;
  e.files = kNoneBeside;
  e.drive = [firstArgs, args = e.launch.args](Scene& scene) {
    Process first(EmulatedCommand(ProgramPath(), firstArgs), scene.Dir());
    first.Write("-chkptFrame 2000\n");
    // The mark at frame 1499: stream, index and header written.
    EXPECT_TRUE(first.WaitForOutput("+"));
    Launch launch;
    launch.args = args;
    RunResult second = Spawn(launch, scene.Dir());
    first.Write("-endFrame 3000\n");
    RunResult r = first.Finish();
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(scene.ReferenceRun().out, r.out);
    return second;
  };
  return e;
}

// The nice value and the I/O priority of process pid, as the kernel gives
// them; the I/O priority -1 when it can't be read.
int NiceOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Field 19 of the line; the fields after the name start at 3.
  for (int k = 3; k <= 19; k++) fields >> field;
  return std::atoi(field.c_str());
}
int IoPriorityOf(pid_t pid) {
#ifdef SYS_ioprio_get
  return int(::syscall(SYS_ioprio_get, 1, pid));
#else
  (void)pid;
  return -1;
#endif
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // ---- Descriptors closed at start-up ----
      {"StandardOutputClosed",
       [](Scene& s) {
         s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.closed = {1};
         s.Reference(e.launch.args);
         e.status = 0;
         e.match = Match::kNone;
         e.likeReference = kOutputs;
         e.nativeOnly = true;
         return e;
       }},
      {"AllThreeStandardDescriptorsClosed",
       [](Scene& s) {
         s.Write("a", Regular(300));
         s.Write("b", Regular(100, false, 2));
         Expect e;
         e.launch.args = {"-in", "a", "-in", "b", "-out", "out", "-stdin"};
         e.launch.closed = {0, 1, 2};
         s.Reference(e.launch.args);
         e.status = 0;
         e.match = Match::kNone;
         e.likeReference = kOutputs;
         e.nativeOnly = true;
         return e;
       }},
      {"StandardInputClosedUnderStdin",
       [](Scene& s) {
         s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-stdin"};
         e.launch.closed = {0};
         s.Reference(e.launch.args);
         e.status = 0;
         e.likeReference = kOutputs;
         e.nativeOnly = true;
         return e;
       }},
      // ---- Special files where recordings belong ----
      {"FifoAsInputStream",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(50));
         s.Fifo("a.ts");
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.out = HeaderLines(a) + "Not a regular file: a.ts\n";
         e.files = kNoOutput;
         return e;
       }},
      {"FifoAsFirstHeader",
       [](Scene& s) {
         s.Write("a", Regular(50));
         s.Fifo("a.hmt");
         Expect e;
         e.launch.args = {"-in", "a"};
         e.out = "Not a regular file: a.hmt\n";
         return e;
       }},
      {"DevZeroAsIndexOfAListing",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(50));
         s.Link("a.nts", "/dev/zero");
         Expect e;
         e.launch.args = {"-in", "a", "-dump"};
         e.out = HeaderLines(a) + "Not a regular file: a.nts\n";
         return e;
       }},
      {"DevZeroAsIndexOfACount",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(50));
         s.Link("a.nts", "/dev/zero");
         Expect e;
         e.launch.args = {"-in", "a", "-DebugOutput"};
         e.out = Format("Read header a.hmt (%d bytes)\n", int(a.header.size));
         e.match = Match::kContains;
         e.more = [](const Scene&, const RunResult& r) {
           EXPECT_EQ(std::string::npos, r.out.find("entries from nts")) << r.out;
           EXPECT_NE(std::string::npos, r.out.find("HD = 0\nNot a regular file: a.nts\n")) << r.out;
         };
         return e;
       }},
      {"DirectoryAsALaterInputsIndex",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(50));
         s.Write("b", Regular(50, false, 2));
         fs::remove(s.Path("b.nts"));
         fs::create_directory(s.Path("b.nts"));
         Expect e;
         e.launch.args = {"-in", "a", "-in", "b", "-out", "out"};
         e.out = HeaderLines(a) + "Not a regular file: b.nts\n";
         e.files = kNoOutput;
         return e;
       }},
      {"DevZeroAsStandardInput",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(50));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-stdin"};
         e.launch.stdinFile = "/dev/zero";
         // The line is named as far as its first NUL byte: not at all.
         e.out = HeaderLines(a) + "Invalid input on STDIN: \n";
         e.files = Prepared(a);
         return e;
       }},
      {"NulInAStandardInputLine",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(50));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-stdin"};
         e.launch.stdinText = std::string("-endFrame 20\0 junk\n", 19);
         e.out = HeaderLines(a) + "Invalid input on STDIN: -endFrame 20\n";
         e.files = Prepared(a);
         return e;
       }},
      // ---- Jobs refused before their output is touched ----
      {"TypoInALaterInput",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         s.Write("b", Regular(100, false, 2));
         s.EarlierOutput({"-in", "a", "-in", "b", "-out", "out"});
         Expect e;
         e.launch.args = {"-in", "a", "-in", "b", "-in", "typo", "-out", "out"};
         e.out = HeaderLines(a) + "Can't open typo.nts\n";
         return e;
       }},
      {"LaterInputOfTheOtherDefinition",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         s.Write("b", Regular(100, false, 2));
         s.Write("hd", Regular(100, true, 3));
         s.EarlierOutput({"-in", "a", "-out", "out"});
         Expect e;
         e.launch.args = {"-in", "a", "-in", "b", "-in", "hd", "-out", "out"};
         e.out = HeaderLines(a) + "Can't join HD and SD recordings\n";
         return e;
       }},
      {"ThirtyThirdCutFromTheTimeslipSections",
       [](Scene& s) {
         const Recording& a = s.Write("a", TwoSections(300, 150, 1));
         s.Write("b", TwoSections(300, 100, 2));
         s.EarlierOutput({"-in", "a", "-out", "out", "-TSR", "1"});
         Expect e;
         e.launch.args = Concat({"-in", "a", "-in", "b", "-out", "out", "-TSR", "1"}, Cuts(31));
         e.out = HeaderLines(a) + "Too many cut points\n";
         return e;
       }},
      {"OutputNamesALaterInputNotWrittenYet",
       [](Scene& s) {
         const Recording& huge = s.Write("Huge", Regular(300));
         Expect e;
         e.launch.args = {"-in", "Huge", "-in", "O5", "-out", "O5"};
         e.out = HeaderLines(huge) + "Output would overwrite input O5.ts\n";
         e.files = {{"O5.ts", kAbsent}, {"O5.nts", kAbsent}, {"O5.hmt", kAbsent}};
         return e;
       }},
      {"SecondJobForTheSameOutput",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         s.Reference({"-in", "a", "-out", "out", "-stdin"}, "-endFrame 300\n");
         e.out = HeaderLines(a) + "Output in use: out.ts\n";
         e.likeReference = kOutputs;
         e.drive = [args = e.launch.args, size = a.header.size](Scene& scene) {
           // The first job holds the output while it waits for its commands.
           Process first(EmulatedCommand(ProgramPath(), {"-in", "a", "-out", "out", "-stdin"}),
                         scene.Dir());
           EXPECT_TRUE(WaitForSize(scene.Path("out.hmt"), size));
           Launch launch;
           launch.args = args;
           RunResult second = Spawn(launch, scene.Dir());
           first.Write("-endFrame 300\n");
           RunResult r = first.Finish();
           EXPECT_EQ(0, r.status) << r.out;
           EXPECT_EQ(scene.ReferenceRun().out, r.out);
           return second;
         };
         return e;
       }},
      // ---- All or nothing at the door ----
      {"CaseOnlyDifferenceOnFat32ThroughFuse",
       [](Scene& s) {
         // The FUSE driver gives each spelling of a name an inode of its own.
         Expect e;
         e.skip = s.MountFat("usb", true);
         if (!e.skip.empty()) return e;
         const Recording& a = s.Write("usb/FILM", Regular(300));
         e.launch.args = {"-in", "usb/FILM", "-out", "usb/film"};
         e.out = HeaderLines(a) + "Output would overwrite input usb/FILM.ts\n";
         return e;
       }},
      {"CaseOnlyDifferenceOnFat32ThroughTheKernel",
       [](Scene& s) {
         Expect e;
         e.skip = s.MountFat("usb", false);
         if (!e.skip.empty()) return e;
         const Recording& a = s.Write("usb/FILM", Regular(300));
         e.launch.args = {"-in", "usb/FILM", "-out", "usb/Film"};
         e.out = HeaderLines(a) + "Output would overwrite input usb/FILM.ts\n";
         return e;
       }},
      {"JobOnFat32ThroughFuse",
       [](Scene& s) {
         // No locks and perhaps no syncs there: the job runs as anywhere.
         Expect e;
         e.skip = s.MountFat("usb", true);
         if (!e.skip.empty()) return e;
         s.Write("usb/FILM", Regular(300));
         e.launch.args = {"-in", "usb/FILM", "-out", "usb/cut"};
         s.Reference({"-in", "usb/FILM", "-out", "usb/cut"}, "", [](const Scene& ref) {
           fs::create_directory(ref.Path("usb"));
           Regular(300).Write(ref.Path("usb/FILM"));
         });
         e.status = 0;
         e.likeReference = {"usb/cut.ts", "usb/cut.nts", "usb/cut.hmt"};
         return e;
       }},
      {"CaseOnlyDifferenceWhereCaseIsKept",
       [](Scene& s) {
         // Two recordings: nothing of FILM changes.
         s.Write("FILM", Regular(300));
         Expect e;
         e.launch.args = {"-in", "FILM", "-out", "film"};
         s.Reference({"-in", "FILM", "-out", "film"});
         e.status = 0;
         e.likeReference = {"film.ts", "film.nts", "film.hmt"};
         return e;
       }},
      {"EarlierOutputIndexNotWritable",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         s.EarlierOutput({"-in", "a", "-out", "out"});
         fs::remove(s.Path("out.nts"));
         fs::create_directory(s.Path("out.nts"));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.out = HeaderLines(a) + "Can't open out.nts\n";
         return e;
       }},
      {"EarlierOutputHeaderNotWritable",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         s.EarlierOutput({"-in", "a", "-out", "out"});
         fs::remove(s.Path("out.hmt"));
         fs::create_directory(s.Path("out.hmt"));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.out = HeaderLines(a) + "Can't open out.hmt\n";
         return e;
       }},
      {"NewOutputHeaderNotWritable",
       [](Scene& s) {
         // The stream and index the job created are removed again.
         const Recording& a = s.Write("a", Regular(300));
         fs::create_directory(s.Path("out.hmt"));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.out = HeaderLines(a) + "Can't open out.hmt\n";
         e.files = {{"out.ts", kAbsent}, {"out.nts", kAbsent}};
         return e;
       }},
      {"SevenDescriptorsForTwoInputs",
       [](Scene& s) {
         // Standard input, output and error and both inputs' index and stream
         // held for their setups: the later header's check finds none left.
         const Recording& a = s.Write("a", Regular(300));
         s.Write("b", Regular(100, false, 2));
         s.EarlierOutput({"-in", "a", "-out", "out"});
         Expect e;
         e.launch.args = {"-in", "a", "-in", "b", "-out", "out"};
         e.launch.openFileLimit = 7;
         e.skip = DescriptorsOfSanitizers();
         e.out = HeaderLines(a) + "Can't open b.hmt\n";
         e.nativeOnly = true;
         return e;
       }},
      {"EightDescriptorsForTwoInputs",
       [](Scene& s) {
         // The later header held too: no descriptor is left for the outputs.
         const Recording& a = s.Write("a", Regular(300));
         s.Write("b", Regular(100, false, 2));
         s.EarlierOutput({"-in", "a", "-out", "out"});
         Expect e;
         e.launch.args = {"-in", "a", "-in", "b", "-out", "out"};
         e.launch.openFileLimit = 8;
         e.skip = DescriptorsOfSanitizers();
         e.out = HeaderLines(a) + "Can't open out.ts\n";
         e.nativeOnly = true;
         return e;
       }},
      {"EightDescriptorsForOneInput",
       [](Scene& s) {
         // Replacing an earlier output: the stream and index beside it open
         // and the stream's lock takes a descriptor of its own, so the header
         // beside finds none; the files beside are removed again.
         const Recording& a = s.Write("a", Regular(300));
         s.EarlierOutput({"-in", "a", "-out", "out"});
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.openFileLimit = 8;
         e.skip = DescriptorsOfSanitizers();
         e.out = HeaderLines(a) + "Can't open out.hmt.part\n";
         e.files = kNoneBeside;
         e.nativeOnly = true;
         return e;
       }},
      {"NineDescriptorsForOneInputReplacing",
       [](Scene& s) {
         // All three files beside open, the staging ring's descriptor does
         // not: all three are removed, the earlier output stays.
         const Recording& a = s.Write("a", Regular(300));
         s.EarlierOutput({"-in", "a", "-out", "out", "-cutframes", "0", "100"});
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.openFileLimit = 9;
         e.skip = DescriptorsOfSanitizers();
         e.out = HeaderLines(a) + "Can't open out.ts.part\n";
         e.files = kNoneBeside;
         e.nativeOnly = true;
         return e;
       }},
      {"TenDescriptorsForOneInputReplacing",
       [](Scene& s) {
         s.Write("a", Regular(300));
         s.EarlierOutput({"-in", "a", "-out", "out", "-cutframes", "0", "100"});
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.openFileLimit = 10;
         e.skip = DescriptorsOfSanitizers();
         s.Reference(e.launch.args);
         e.status = 0;
         e.likeReference = kOutputs;
         e.changedOnPurpose = kOutputs;
         e.files = kNoneBeside;
         e.nativeOnly = true;
         return e;
       }},
      {"EightDescriptorsForOneNewOutput",
       [](Scene& s) {
         // The three outputs created, the staging ring's descriptor refused:
         // all three are removed again.
         const Recording& a = s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.openFileLimit = 8;
         e.skip = DescriptorsOfSanitizers();
         e.out = HeaderLines(a) + "Can't open out.ts\n";
         e.files = kNoOutput;
         e.nativeOnly = true;
         return e;
       }},
      {"NineDescriptorsForOneInput",
       [](Scene& s) {
         s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.openFileLimit = 9;
         e.skip = DescriptorsOfSanitizers();
         s.Reference(e.launch.args);
         e.status = 0;
         e.likeReference = kOutputs;
         e.nativeOnly = true;
         return e;
       }},
      {"OutputNameTooLongForItsIndex",
       [](Scene& s) {
         // name.ts has the file system's 255 characters, name.nts one more.
         const Recording& a = s.Write("a", Regular(50));
         const std::string name(252, 'o');
         Expect e;
         e.launch.args = {"-in", "a", "-out", name};
         e.out = HeaderLines(a) + "Name too long: " + name + ".nts\n";
         e.files = {{name + ".ts", kAbsent}};
         return e;
       }},
      {"LaterInputNameTooLongForItsIndex",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(50));
         const std::string name(252, 'b');
         Expect e;
         e.launch.args = {"-in", "a", "-in", name, "-out", "out"};
         e.out = HeaderLines(a) + "Name too long: " + name + ".nts\n";
         e.files = kNoOutput;
         return e;
       }},
      // ---- Stopped from outside ----
      {"KilledAfterTheSecondHeaderRewrite",
       [](Scene& s) { return Killed(s, Interruption{SIGKILL, 2, "", 0, ""}); }},
      {"KilledAfterTheTenthHeaderRewrite",
       [](Scene& s) { return Killed(s, Interruption{SIGKILL, 10, "", 0, ""}); }},
      {"KilledAfterThe40thHeaderRewrite",
       [](Scene& s) { return Killed(s, Interruption{SIGKILL, 40, "", 0, ""}); }},
      {"KilledAtFourMiBOfStream",
       [](Scene& s) { return Killed(s, Interruption{SIGKILL, 0, "out.ts", 4u << 20, ""}); }},
      {"StoppedBySIGTERM",
       [](Scene& s) { return Stopped(s, Interruption{SIGTERM, 3, "", 0, ""}, "Stopped by SIGTERM\n"); }},
      {"StoppedBySIGINT",
       [](Scene& s) { return Stopped(s, Interruption{SIGINT, 3, "", 0, ""}, "Stopped by SIGINT\n"); }},
      {"StoppedBySIGHUP",
       [](Scene& s) { return Stopped(s, Interruption{SIGHUP, 3, "", 0, ""}, "Stopped by SIGHUP\n"); }},
      {"StoppedBySIGHUPWhileWaitingForCommands",
       [](Scene& s) { return Stopped(s, Interruption{SIGHUP, 0, "", 0, "-chkptFrame 3000\n"}, "Stopped by SIGHUP\n"); }},
      {"FullDiskAtFourMiB", [](Scene& s) { return FullDisk(s, 4u << 20); }},
      {"FullDiskAtSevenMiB", [](Scene& s) { return FullDisk(s, 7u << 20); }},
      {"FullDiskAtElevenMiB", [](Scene& s) { return FullDisk(s, 11u << 20); }},
      {"SyncsBeforeTheFinalHeader", SyncedInOrder},
      // ---- An earlier output under the name: replaced only by a finished job ----
      {"BadFirstCommandBesideAnEarlierOutput",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         EarlierRecording(s);
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-stdin"};
         e.launch.stdinText = "cut 0:10 0:20\n";
         e.out = HeaderLines(a) + "Invalid input on STDIN: cut 0:10 0:20\n";
         e.files = kNoneBeside;
         return e;
       }},
      {"NothingLeftToKeepBesideAnEarlierOutput",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         EarlierRecording(s);
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-cutframes", "0", "999999"};
         e.out = HeaderLines(a) + "Nothing left to keep: -cutframes 0 999999 (input 0:00:11.9, 300 frames)\n";
         e.files = kNoneBeside;
         return e;
       }},
      {"NoBookmarksBesideAnEarlierOutput",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         EarlierRecording(s);
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-cutBookMarks"};
         e.out = HeaderLines(a) + "No bookmarks\n";
         e.files = kNoneBeside;
         return e;
       }},
      {"MissingSectionBesideAnEarlierOutput",
       [](Scene& s) {
         const Recording& a = s.Write("a", TwoSections(300, 150, 1));
         EarlierRecording(s);
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-TSR", "3"};
         e.out = HeaderLines(a) + "No tsr section 3 in a.nts\n";
         e.files = kNoneBeside;
         return e;
       }},
      {"NameBesideAnEarlierOutputTooLong",
       [](Scene& s) {
         // name.nts has 252 characters, name.ts.part 256: refused before any
         // file, where the job would write beside an earlier output.
         const Recording& a = s.Write("a", Regular(50));
         const std::string name(248, 'o');
         s.EarlierOutput({"-in", "a", "-out", name});
         Expect e;
         e.launch.args = {"-in", "a", "-out", name};
         e.out = HeaderLines(a) + "Name too long: " + name + ".ts.part\n";
         return e;
       }},
      {"InputLinkedBesideTheOutput",
       [](Scene& s) {
         // A file beside the output is emptied by the job: it must be no input.
         const Recording& a = s.Write("a", Regular(50));
         EarlierRecording(s);
         EXPECT_EQ(0, ::link(s.Path("a.nts").c_str(), s.Path("out.nts.part").c_str()));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.out = HeaderLines(a) + "Output would overwrite input a.nts\n";
         return e;
       }},
      {"ReplacedByAFinishedJob",
       [](Scene& s) {
         s.Write("a", Regular(300));
         EarlierRecording(s);
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-cutframes", "20", "40"};
         s.Reference(e.launch.args);
         e.status = 0;
         e.likeReference = kOutputs;
         e.changedOnPurpose = kOutputs;
         e.files = kNoneBeside;
         return e;
       }},
      {"RefusedWhereTheEarlierOutputHadNoStream",
       [](Scene& s) {
         // The job creates an empty out.ts for its lock and removes it again.
         const Recording& a = s.Write("a", Regular(300));
         EarlierRecording(s);
         fs::remove(s.Path("out.ts"));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-stdin"};
         e.launch.stdinText = "-bad\n";
         e.out = HeaderLines(a) + "Invalid input on STDIN: -bad\n";
         e.files = Concat2(kNoneBeside, {{"out.ts", kAbsent}});
         return e;
       }},
      {"ReplacedWhereTheEarlierOutputHadNoStream",
       [](Scene& s) {
         s.Write("a", Regular(300));
         EarlierRecording(s);
         fs::remove(s.Path("out.ts"));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         s.Reference(e.launch.args);
         e.status = 0;
         e.likeReference = kOutputs;
         e.changedOnPurpose = kOutputs;
         e.files = kNoneBeside;
         return e;
       }},
      {"StoppedBySIGTERMWhileReplacing",
       [](Scene& s) {
         Expect e = InterruptedReplacement(s, Interruption{SIGTERM, 3, "", 0, ""});
         e.out = "Stopped by SIGTERM\n";
         e.match = Match::kEnd;
         return e;
       }},
      {"StoppedBySIGHUPWhileReplacingAndWaitingForCommands",
       [](Scene& s) {
         Expect e = InterruptedReplacement(s, Interruption{SIGHUP, 0, "", 0, "-chkptFrame 3000\n"});
         e.out = "Stopped by SIGHUP\n";
         e.match = Match::kEnd;
         return e;
       }},
      {"KilledWhileReplacingAndWaitingForCommands",
       [](Scene& s) {
         // What the killed job wrote beside stays there, consistent.
         Expect e = InterruptedReplacement(s, Interruption{SIGKILL, 0, "", 0, "-chkptFrame 3000\n"});
         e.status = 128 + SIGKILL;
         e.match = Match::kNone;
         e.files = {{"out.ts.part", kAnySize}, {"out.nts.part", kAnySize}, {"out.hmt.part", kAnySize}};
         e.more = [](const Scene& scene, const RunResult&) {
           CopyRecording(scene.Dir(), "out", ".part", "left");
           EXPECT_TRUE(StoppedConsistently(scene.Path("left"), false, false));
         };
         return e;
       }},
      {"KilledWhileReplacingThenRunAgain",
       [](Scene& s) {
         Expect e = InterruptedReplacement(s, Interruption{SIGKILL, 10, "", 0, ""});
         s.Reference(e.launch.args);
         e.status = 128 + SIGKILL;
         e.match = Match::kNone;
         e.files = {{"out.ts.part", kAnySize}, {"out.nts.part", kAnySize}, {"out.hmt.part", kAnySize}};
         e.more = [args = e.launch.args](const Scene& scene, const RunResult&) {
           CopyRecording(scene.Dir(), "out", ".part", "left");
           EXPECT_TRUE(StoppedConsistently(scene.Path("left"), false, false));
           // The next job for the output takes the leftovers over.
           RunResult again = RunTrimwell(args, "", scene.Dir());
           EXPECT_EQ(0, again.status) << again.out;
           ExpectFiles(scene.Dir(), kNoneBeside);
           for (const std::string& name : kOutputs)
             EXPECT_TRUE(SameBytes(ReadFile(scene.ReferencePath(name)), ReadFile(scene.Path(name)))) << name;
         };
         return e;
       }},
      {"FullDiskWhileReplacing",
       [](Scene& s) {
         // Room for the earlier output and half of the new one beside it.
         const Recording& a = s.Write("a", Regular(6000));
         const uint64_t stream = ChunksUp(a.stream.size());
         Expect e;
         s.Mount("disk", stream + stream / 2 + 6000 * 32 + (64u << 10));
         if (!s.Mounted()) {
           e.skip = "this machine does not let the test mount a file system";
           return e;
         }
         s.EarlierOutput({"-in", "a", "-out", "disk/out"});
         e.launch.args = {"-in", "a", "-out", "disk/out"};
         e.out = "Write failure at frame ";
         e.match = Match::kContains;
         e.files = {{"disk/out.ts.part", kAbsent}, {"disk/out.nts.part", kAbsent}, {"disk/out.hmt.part", kAbsent}};
         return e;
       }},
      {"ReplacedOnFat32ThroughFuse",
       [](Scene& s) {
         Expect e;
         e.skip = s.MountFat("usb", true);
         if (!e.skip.empty()) return e;
         s.Write("usb/FILM", Regular(300));
         s.EarlierOutput({"-in", "usb/FILM", "-out", "usb/cut", "-cutframes", "0", "100"});
         e.launch.args = {"-in", "usb/FILM", "-out", "usb/cut"};
         s.Reference(e.launch.args, "", [](const Scene& ref) {
           fs::create_directory(ref.Path("usb"));
           Regular(300).Write(ref.Path("usb/FILM"));
         });
         e.status = 0;
         e.likeReference = {"usb/cut.ts", "usb/cut.nts", "usb/cut.hmt"};
         e.changedOnPurpose = e.likeReference;
         e.files = {{"usb/cut.ts.part", kAbsent}, {"usb/cut.nts.part", kAbsent}, {"usb/cut.hmt.part", kAbsent}};
         return e;
       }},
      {"SyncsAndRenamesInOrder",
       [](Scene& s) {
         // Each file beside synced before its rename, the stream and index
         // renamed before the header, the directory synced after the renames
         // and before the last line.
         s.Write("a", Regular(300));
         EarlierRecording(s);
         Expect e;
         e.skip = NoStrace();
         e.launch.args = {"-in", "a", "-out", "out"};
         e.status = 0;
         e.out = "New Program Length = ";
         e.match = Match::kContains;
         e.changedOnPurpose = kOutputs;
         e.nativeOnly = true;
         const std::string trace = s.Dir() + ".strace";
         e.drive = [trace, args = e.launch.args](Scene& scene) {
           return Traced(args, scene.Dir(), "openat,dup,rename,fdatasync,fsync,write", "", trace);
         };
         e.more = [trace](const Scene&, const RunResult&) {
           const std::vector<std::string> calls = TakeTrace(trace);
           int renamed = -1;
           for (const char* name : {"out.ts", "out.nts", "out.hmt"}) {
             const std::string part = std::string(name) + ".part";
             const int rename = FirstTraced(calls, "rename(\"" + part + "\", \"" + name + "\")");
             const int synced = LastTracedOrDuplicate(calls, "fdatasync", TracedDescriptor(calls, part));
             EXPECT_LT(-1, synced) << name;
             EXPECT_LT(synced, rename) << name;
             EXPECT_LT(renamed, rename) << name;
             renamed = rename;
           }
           const int directory = LastTraced(calls, "fsync", TracedDescriptor(calls, "."));
           EXPECT_LT(renamed, directory);
           EXPECT_LT(directory, FirstTraced(calls, "New Program Length"));
         };
         return e;
       }},
      {"StopSignalAtTheLockOfANewOutput",
       [](Scene& s) { return SignalledAt(s, "flock", false, kNoOutput); }},
      {"StopSignalAtTheLockBesideAnEarlierOutput",
       [](Scene& s) { return SignalledAt(s, "flock", true, kNoneBeside); }},
      {"StopSignalAsTheFilesBesideAreEmptied",
       [](Scene& s) { return SignalledAt(s, "ftruncate", true, kNoneBeside); }},
      // ---- The lock ----
      {"LosingTheRaceForANewOutputRemovesNothing",
       [](Scene& s) {
         // The first job has created out.ts and waits at its lock; a second
         // takes the lock, replaces the empty stream and finishes. The first
         // then holds a lock on a file out.ts no longer names.
         const Recording& a = s.Write("a", Regular(300));
         const std::vector<std::string> secondArgs = {"-in", "a", "-out", "out", "-cutframes", "0", "100"};
         s.Reference(secondArgs);
         Expect e;
         e.skip = NoStrace();
         e.launch.args = {"-in", "a", "-out", "out"};
         e.out = HeaderLines(a) + "Output in use: out.ts\n";
         e.likeReference = kOutputs;
         e.files = kNoneBeside;
         e.nativeOnly = true;
         e.drive = [args = e.launch.args, secondArgs](Scene& scene) {
           Process first(TracedCommand(args, "flock", "flock:delay_enter=2000000:when=1"), scene.Dir());
           EXPECT_TRUE(WaitForSize(scene.Path("out.ts"), 0));
           RunResult second = RunTrimwell(secondArgs, "", scene.Dir());
           EXPECT_EQ(0, second.status) << second.out;
           return first.Finish();
         };
         return e;
       }},
      {"SecondJobWhileTheFirstHasWritten", [](Scene& s) { return SecondJobWhileTheFirstHasWritten(s, false); }},
      {"SecondJobWhileTheFirstReplaces", [](Scene& s) { return SecondJobWhileTheFirstHasWritten(s, true); }},
      // ---- The checks at the door and the job's priority ----
      {"CaseKeptInADirectoryOfManyEntries",
       [](Scene& s) {
         // FILM and film are two recordings; the directory's entries fill
         // many reads of 4096 bytes, before and after theirs.
         const std::string filler(100, 'x');
         for (int k = 0; k < 1200; k++) {
           if (k == 600) {
             s.Write("FILM", Regular(300));
             s.EarlierOutput({"-in", "FILM", "-out", "film", "-cutframes", "0", "50"});
           }
           WriteFile(s.Path(Format("%s-%04d", filler.c_str(), k)), {});
         }
         Expect e;
         e.launch.args = {"-in", "FILM", "-out", "film"};
         s.Reference(e.launch.args);
         e.status = 0;
         e.likeReference = {"film.ts", "film.nts", "film.hmt"};
         e.changedOnPurpose = e.likeReference;
         return e;
       }},
      {"NoInputOpenedByNameAfterTheDoor",
       [](Scene& s) {
         // Every input file is opened, and held, before the first output
         // file: no setup can fail to open one once the outputs exist.
         s.Write("a", Regular(300));
         s.Write("b", Regular(100, false, 2));
         Expect e;
         e.skip = NoStrace();
         e.launch.args = {"-in", "a", "-in", "b", "-out", "out", "-cutframes", "10", "20", "-cut", "30", "50"};
         e.status = 0;
         e.out = "New Program Length = ";
         e.match = Match::kContains;
         e.nativeOnly = true;
         const std::string trace = s.Dir() + ".strace";
         e.drive = [trace, args = e.launch.args](Scene& scene) {
           return Traced(args, scene.Dir(), "openat", "", trace);
         };
         e.more = [trace](const Scene&, const RunResult&) {
           const std::vector<std::string> calls = TakeTrace(trace);
           const int door = FirstTraced(calls, "\"out.ts\"");
           EXPECT_LT(-1, door);
           for (int k = door; k >= 0 && k < int(calls.size()); k++)
             for (const char* input : {"\"a.", "\"b."}) EXPECT_EQ(std::string::npos, calls[size_t(k)].find(input)) << calls[size_t(k)];
         };
         return e;
       }},
      {"RunsAtTheLowestPriorities",
       [](Scene& s) {
         // Nice 19 and the best-effort class at level 7, read from the kernel
         // while the job waits for its commands.
         s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-stdin"};
         e.status = 0;
         e.match = Match::kNone;
         e.nativeOnly = true;
         e.drive = [args = e.launch.args](Scene& scene) {
           int in[2];
           if (::pipe2(in, O_CLOEXEC) != 0) return RunResult{};
           std::vector<std::string> words = Concat({ProgramPath()}, args);
           std::vector<char*> argv;
           for (std::string& w : words) argv.push_back(w.data());
           argv.push_back(nullptr);
           pid_t pid = ::fork();
           if (pid == 0) {
             ::dup2(in[0], 0);
             int null = ::open("/dev/null", O_WRONLY);
             ::dup2(null, 1);
             if (::chdir(scene.Dir().c_str()) != 0) ::_exit(127);
             ::execv(argv[0], argv.data());
             ::_exit(127);
           }
           ::close(in[0]);
           // The header is written at the door, after the priorities were set.
           EXPECT_TRUE(WaitForSize(scene.Path("out.hmt"), 4096));
           EXPECT_EQ(19, NiceOf(pid));
           EXPECT_EQ((2 << 13) | 7, IoPriorityOf(pid));
           ssize_t w = ::write(in[1], "-endFrame 300\n", 14);
           (void)w;
           ::close(in[1]);
           int status = 0;
           ::waitpid(pid, &status, 0);
           RunResult r;
           r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
           return r;
         };
         return e;
       }},
      // ---- Reads that fail or come up short ----
      {"HeaderUnreadable",
       [](Scene& s) {
         s.Write("a", Regular(50));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.faultFile = "a.hmt";
         e.launch.faultAfter = 1000;
         e.out = "Read failure on a.hmt\n";
         e.files = kNoOutput;
         return e;
       }},
      {"IndexUnreadableInAListing",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(50));
         Expect e;
         e.launch.args = {"-in", "a", "-dump"};
         e.launch.faultFile = "a.nts";
         e.out = HeaderLines(a) + "Read failure on a.nts\n";
         return e;
       }},
      {"IndexUnreadable",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.faultFile = "a.nts";
         e.out = HeaderLines(a) + "Read failure on a.nts\n";
         e.files = kNoOutput;
         return e;
       }},
      {"IndexUnreadablePastItsFirstBlock",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(6000));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.faultFile = "a.nts";
         // The first block of 4096 entries reads, the rest does not: the
         // count reads the whole index at the input's setup, so the job ends
         // there, before the door: no output is made.
         e.launch.faultAfter = 4096 * 32 + 100;
         e.out = HeaderLines(a) + "Read failure on a.nts\n";
         e.files = kNoOutput;
         return e;
       }},
      {"StreamUnreadable",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.faultFile = "a.ts";
         e.out = HeaderLines(a) + "Read failure on a.ts\n";
         e.files = Prepared(a);
         return e;
       }},
      {"StreamUnreadablePartWay",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(600));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.faultFile = "a.ts";
         e.launch.faultAfter = 300000;
         e.out = "Read failure on a.ts\n";
         e.match = Match::kEnd;
         // The run ends at the first frame whose span reaches the bad
         // stretch: the frames before it are in the stream (made up to whole
         // chunks), and in the index.
         const uint64_t leadIn = (a.entries[0].position - 6144) / 192 * 192;
         int frame = 0;
         while (a.entries[size_t(frame) + 1].position <= 300000) frame++;
         const uint64_t stream = ChunksUp(a.entries[size_t(frame)].position - leadIn);
         e.files = {{"out.ts", int64_t(stream)},
                    {"out.nts", EntriesWithin(a, leadIn, stream) * 32},
                    {"out.hmt", int64_t(a.header.size)}};
         e.more = [](const Scene& scene, const RunResult& r) {
           EXPECT_EQ(std::string::npos, r.out.find("Wrote ")) << r.out;
           EXPECT_LE(FileSize(scene.Path("out.ts")), 300000u);
           ExpectStoppedConsistently(scene, r);
         };
         return e;
       }},
      {"StreamUnreadablePartWayWithoutStripping",
       [](Scene& s) {
         // Nothing of the stream is looked at: the kernel moves it, and meets
         // the bad stretch only as it moves the bytes.
         s.Write("a", Regular(600));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-noStripEPG"};
         e.launch.faultFile = "a.ts";
         e.launch.faultAfter = 300000;
         e.out = "Read failure on a.ts\n";
         e.match = Match::kEnd;
         e.files = {{"out.ts", kAnySize}, {"out.nts", kAnySize}, {"out.hmt", kAnySize}};
         e.more = [](const Scene& scene, const RunResult& r) {
           EXPECT_EQ(std::string::npos, r.out.find("Wrote ")) << r.out;
           EXPECT_LE(FileSize(scene.Path("out.ts")), 300000u);
         };
         return e;
       }},
      {"StreamUnreadableInTheTimeslipScan",
       [](Scene& s) {
         RegularPlan plan;
         plan.frames = 100;
         plan.e7 = 1;
         plan.storedShift = 192 * 40;
         const Recording& a = s.Write("a", MakeRegular(plan));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.faultFile = "a.ts";
         e.out = HeaderLines(a) + "Timeslip recording detected - attempting to sync .nts and .ts\n"
                                 "Read failure on a.ts\n";
         e.files = kNoOutput;
         return e;
       }},
      {"StreamEndsInsideAFrame",
       [](Scene& s) {
         Recording rec = Regular(300);
         // A frame well inside the stream, off the chunk grid and longer than
         // two chunks: the stream ends 200 bytes past its first chunk boundary.
         size_t k = 150;
         while (rec.entries[k].position % 192 == 0 || rec.entries[k].size < 600) k++;
         const uint64_t pos = rec.entries[k].position;
         const uint64_t firstPiece = ChunksUp(pos) - pos;
         const uint64_t end = pos + firstPiece + 200;
         rec.stream.resize(end);
         const Recording& a = s.Write("a", rec);
         const uint64_t frameSize = a.entries[k + 1].position - pos;
         const uint64_t leadIn = (a.entries[0].position - 6144) / 192 * 192;
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.status = 0;
         e.out = Format("\nRead failure/EOF within frame %d, readPosition %llu Fsize %llu, chunk 0, "
                        "frameSize %llu, towrite %llu, skipping rest of file\n",
                        int(k), (unsigned long long)pos, (unsigned long long)end,
                        (unsigned long long)frameSize, (unsigned long long)(frameSize - firstPiece));
         e.match = Match::kContains;
         // Nothing of the frame: the stream up to its span, padded to a chunk.
         e.files = {{"out.ts", int64_t(ChunksUp(pos - leadIn))},
                    {"out.nts", int64_t(k) * 32},
                    {"out.hmt", int64_t(a.header.size)}};
         Bytes kept = a.StreamBytes(leadIn, pos);
         kept.resize(ChunksUp(kept.size()), 0);
         e.more = [k, kept](const Scene& scene, const RunResult& r) {
           EXPECT_TRUE(SameStream(kept, ReadFile(scene.Path("out.ts"))));
           EXPECT_NE(std::string::npos,
                     r.out.find(Format("Wrote %d entries to out. Stripped 0 packets (0k) of EPG data\n"
                                       "New Program Length = %ds\n",
                                       int(k), int((k - 1) * 40 / 1000))))
               << r.out;
         };
         return e;
       }},
      {"IndexShrinksUnderARunningJob",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(6000));
         Expect e;
         e.out = "Read failure on a.nts\n";
         e.match = Match::kLastLine;
         // The run ends at the span of frame 4499, whose next entry is lost:
         // the frames before it are in the stream (made up to whole chunks)
         // and in the index.
         const uint64_t leadIn = (a.entries[0].position - 6144) / 192 * 192;
         const uint64_t stream = ChunksUp(a.entries[4499].position - leadIn);
         e.files = {{"out.ts", int64_t(stream)},
                    {"out.nts", EntriesWithin(a, leadIn, stream) * 32},
                    {"out.hmt", int64_t(a.header.size)}};
         e.more = ExpectStoppedConsistently;
         e.changedOnPurpose = {"a.nts"};
         e.drive = [](Scene& scene) {
           Process job(EmulatedCommand(ProgramPath(), {"-in", "a", "-out", "out", "-stdin", "-DebugOutput"}),
                       scene.Dir());
           // The index is counted (6000 entries) and its first block read:
           // now a writer cuts it down to 4500 entries.
           EXPECT_TRUE(job.WaitForOutput("read 4096 frames\n"));
           EXPECT_EQ(0, ::truncate(scene.Path("a.nts").c_str(), 4500 * 32));
           job.Write("-chkptFrame 5000\n");
           return job.Finish();
         };
         e.more = [](const Scene& scene, const RunResult& r) {
           EXPECT_EQ(std::string::npos, r.out.find("entries to out.")) << r.out;
           for (const Entry& entry : ReadIndex(scene.Path("out.nts"), false)) EXPECT_NE(0u, entry.position);
         };
         return e;
       }},
      // ---- Writes that hit a limit, standard output that can't be written ----
      {"FileSizeLimitReachedByTheHeader",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.fileSizeLimit = 1000;
         e.out = HeaderLines(a) + "Write failure on out.hmt\n";
         e.files = {{"out.ts", 0}, {"out.nts", 0}, {"out.hmt", 1000}};
         e.nativeOnly = true;
         return e;
       }},
      {"FileSizeLimitReachedByTheStream",
       [](Scene& s) {
         const Recording& a = s.Write("a", Regular(600));
         // The stream leaves in loads of 256 KiB (no mark commits in a job
         // this small): the first load passes the limit, at the frame whose
         // bytes reach past it.
         const uint64_t leadIn = (a.entries[0].position - 6144) / 192 * 192;
         int frame = 0;
         while (a.entries[size_t(frame) + 1].position - leadIn <= 262144) frame++;
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.fileSizeLimit = 100000;
         e.out = Format("Write failure at frame %d\n", frame);
         e.match = Match::kEnd;
         // No padding fits: the stream is cut back to its last whole chunk,
         // nothing being indexed yet; the index holds every frame the stream
         // holds.
         const uint64_t stream = 100000 / 192 * 192;
         e.files = {{"out.ts", int64_t(stream)},
                    {"out.nts", EntriesWithin(a, leadIn, stream) * 32},
                    {"out.hmt", int64_t(a.header.size)}};
         e.more = ExpectStoppedConsistently;
         e.nativeOnly = true;
         return e;
       }},
      {"FileSizeLimitAtTheIndexBlock",
       [](Scene& s) {
         // The stream is synced before the first block of 4096 entries is
         // written, up to the end of the frame after them; that frame is made
         // short, within the chunk where the frame before it ends. With the
         // limit there, the input's last write fails whole and no padding fits: the
         // stream is never cut back to its last whole chunk, which would cut
         // into the last frame of the block.
         RegularPlan plan;
         plan.frames = 4200;
         plan.minFrameSize = 192;
         plan.maxFrameSize = 250;
         Recording rec = MakeRegular(plan);
         Entry& shortFrame = rec.entries[4096];
         const uint64_t chunkEnd = (shortFrame.position / 192 + 1) * 192;
         const uint64_t next = rec.entries[4097].position;
         shortFrame.size = uint32_t((chunkEnd - shortFrame.position) / 2 + 1);
         rec.entries[4097].position = shortFrame.position + shortFrame.size;
         rec.entries[4097].size += uint32_t(next - rec.entries[4097].position);
         const Recording& a = s.Write("a", rec);
         const uint64_t leadIn = (a.entries[0].position - 6144) / 192 * 192;
         const uint64_t synced = a.entries[4097].position - leadIn;
         Expect e;
         if (shortFrame.position % 192 == 0 || synced % 192 == 0) {
           e.skip = "the frame after the block starts on the chunk grid";
           return e;
         }
         e.launch.args = {"-in", "a", "-out", "out"};
         e.launch.fileSizeLimit = synced;
         e.out = "Write failure on out.ts\n";
         e.match = Match::kEnd;
         e.files = {{"out.ts", int64_t(synced)}, {"out.nts", 4097 * 32}, {"out.hmt", int64_t(a.header.size)}};
         e.more = [](const Scene& scene, const RunResult&) {
           EXPECT_TRUE(StoppedConsistently(scene.Path("out"), false, false));
         };
         e.nativeOnly = true;
         return e;
       }},
      {"StandardOutputIntoAPipeWithoutReader",
       [](Scene& s) {
         s.Write("a", Regular(300));
         s.Write("b", Regular(100, false, 2));
         Expect e;
         e.launch.args = {"-in", "a", "-in", "b", "-out", "out"};
         e.launch.stdoutWithoutReader = true;
         s.Reference(e.launch.args);
         e.match = Match::kNone;
         e.likeReference = kOutputs;
         return e;
       }},
      {"StandardOutputOnAFullDevice",
       [](Scene& s) {
         s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-cutframes", "10", "20"};
         e.launch.stdoutFile = "/dev/full";
         s.Reference(e.launch.args);
         e.match = Match::kNone;
         e.likeReference = kOutputs;
         return e;
       }},
      {"ListingOnAFullDevice",
       [](Scene& s) {
         s.Write("a", Regular(300));
         Expect e;
         e.launch.args = {"-in", "a", "-dump"};
         e.launch.stdoutFile = "/dev/full";
         e.match = Match::kNone;
         return e;
       }},
      // ---- Damaged indexes ----
      {"DamagedHDMarkOnASmallDisk",
       [](Scene& s) {
         // An HD recording whose header lost its HD mark: its 64-byte entries
         // are read as twice as many 32-byte ones, every second one stored far
         // below the stream (its position is made of HD-only fields).
         Recording rec = Regular(400, true);
         rec.header.hdMark = 0;
         const Recording& a = s.Write("a", rec);
         const uint64_t input = ChunksUp(a.stream.size());
         Expect e;
         s.Mount("disk", input + 2 * 4096 + 400 * 64 + 8 * 4096);
         if (!s.Mounted()) {
           e.skip = "this machine does not let the test mount a file system";
           return e;
         }
         e.launch.args = {"-in", "a", "-out", "disk/out"};
         e.status = 0;
         e.out = "Wrote 1 entries to disk/out. Stripped 0 packets (0k) of EPG data\n";
         e.match = Match::kContains;
         // The second 32-byte entry lies below the first: the recording ends
         // there, and its one frame runs to the chunk above its end.
         const uint64_t leadIn = (a.entries[0].position - 6144) / 192 * 192;
         const uint64_t frameEnd = a.entries[0].position + a.entries[0].size;
         e.files = {{"disk/out.ts", int64_t(frameEnd / 192 * 192 + 192 - leadIn)},
                    {"disk/out.nts", 32},
                    {"disk/out.hmt", int64_t(a.header.size)}};
         e.more = [input](const Scene& scene, const RunResult&) {
           EXPECT_LE(FileSize(scene.Path("disk/out.ts")), input);
         };
         return e;
       }},
      {"PositionsThatAlternate",
       [](Scene& s) {
         // Every second entry stored at 0: each span would reach back to the
         // start of the stream.
         Recording rec = Regular(300);
         for (size_t k = 1; k < rec.entries.size(); k += 2) rec.entries[k].position = 0;
         const Recording& a = s.Write("a", rec);
         const uint64_t input = ChunksUp(a.stream.size());
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         e.status = 0;
         e.out = "Wrote 1 entries to out. Stripped 0 packets (0k) of EPG data\n";
         e.match = Match::kContains;
         // The entry stored at 0 lies below the first: the recording ends
         // there, and its one frame runs to the chunk above its end.
         const uint64_t leadIn = (a.entries[0].position - 6144) / 192 * 192;
         const uint64_t frameEnd = a.entries[0].position + a.entries[0].size;
         e.files = {{"out.ts", int64_t(frameEnd / 192 * 192 + 192 - leadIn)},
                    {"out.nts", 32},
                    {"out.hmt", int64_t(a.header.size)}};
         e.more = [input](const Scene& scene, const RunResult&) {
           EXPECT_LE(FileSize(scene.Path("out.ts")), input);
         };
         return e;
       }},
      {"ZeroTailOfAnIndexCutShortByAPowerCut",
       [](Scene& s) {
         // The recorder's last 4 KiB of index were never written: 128 entries
         // of zero bytes. They end the recording, as if the index stopped
         // before them, also for a cut that counts back from the end.
         Recording rec = Regular(300);
         Bytes index = EncodeIndex(rec.entries, false);
         std::fill(index.end() - 4096, index.end(), 0);
         rec.Write(s.Path("a"));
         WriteFile(s.Path("a.nts"), index);
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out", "-cut", "-0:02", "-0:01"};
         s.Reference(e.launch.args, "", [index](const Scene& ref) {
           WriteFile(ref.Path("a.nts"), Bytes(index.begin(), index.end() - 4096));
         });
         e.status = 0;
         e.likeReference = kOutputs;
         return e;
       }},
      {"IndexSparseBehindItsEntries",
       [](Scene& s) {
         // 500 entries, then a hole to 16 MiB (as to 1 GiB, which the unit
         // test counts): the hole reads as entries of zero bytes.
         Recording rec = Regular(500);
         rec.Write(s.Path("a"));
         EXPECT_EQ(0, ::truncate(s.Path("a.nts").c_str(), off_t(16) << 20));
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         s.Reference(e.launch.args, "", [](const Scene& ref) {
           EXPECT_EQ(0, ::truncate(ref.Path("a.nts").c_str(), 500 * 32));
         });
         e.status = 0;
         e.likeReference = kOutputs;
         e.files = {{"out.nts", 500 * 32}};
         return e;
       }},
      {"FrameSizesThatOverlap",
       [](Scene& s) {
         // Frame 200 claims 5000 bytes more than lie before the next frame:
         // the recording ends with it, its span running to its own end, and
         // no entry names a byte past the output's stream.
         Recording rec = Regular(300);
         rec.entries[200].size += 5000;
         const Recording& a = s.Write("a", rec);
         Expect e;
         e.launch.args = {"-in", "a", "-out", "out"};
         std::vector<Entry> kept(a.entries.begin(), a.entries.begin() + 201);
         s.Reference(e.launch.args, "", [kept](const Scene& ref) { WriteIndex(ref.Path("a.nts"), kept, false); });
         e.status = 0;
         e.likeReference = kOutputs;
         e.files = {{"out.nts", 201 * 32}};
         e.more = [](const Scene& scene, const RunResult&) {
           const uint64_t stream = FileSize(scene.Path("out.ts"));
           for (const Entry& entry : ReadIndex(scene.Path("out.nts"), false)) EXPECT_LE(entry.position + entry.size, stream);
         };
         return e;
       }},
      // ---- Headers of later inputs ----
      {"BookmarkCutsOfThreeInputsTheSecondWithout",
       [](Scene& s) {
         RegularPlan plan;
         plan.frames = 600;
         plan.minFrameSize = 300;
         plan.maxFrameSize = 1500;
         plan.bookmarks = {3, 9, 15, 20};
         s.Write("a", MakeRegular(plan));
         s.Write("b", Regular(100, false, 2));
         s.Write("c", Regular(100, false, 3));
         Expect e;
         e.launch.args = {"-in", "a", "-in", "b", "-in", "c", "-out", "out", "-cutBookMarks"};
         // The later inputs are never cut: with bookmarks of its own the second
         // gives the same files.
         s.Reference(e.launch.args, "", [](const Scene& ref) {
           Recording b = Regular(100, false, 2);
           b.header.bookmarks = {1, 2, 3, 4};
           WriteHeader(ref.Path("b.hmt"), b.header);
         });
         e.status = 0;
         e.out = "New Program Length = ";
         e.match = Match::kContains;
         e.likeReference = kOutputs;
         e.more = [](const Scene& scene, const RunResult& r) {
           const std::string& want = scene.ReferenceRun().out;
           EXPECT_EQ(want.substr(want.rfind("\nWrote ")), r.out.substr(r.out.rfind("\nWrote "))) << r.out;
         };
         return e;
       }},
      {"ShortHeaderOfALaterInput",
       [](Scene& s) {
         s.Write("a", Regular(100));
         Recording b = Regular(150, false, 2);
         b.header.bookmarks = {1, 2, 3};
         s.Write("b", b);
         Recording c = Regular(200, false, 3);
         c.header.size = 650;  // start and end time, no bookmark count, no HD mark
         s.Write("c", c);
         Expect e;
         e.launch.args = {"-in", "a", "-in", "b", "-in", "c", "-out", "out"};
         e.status = 0;
         e.out = "\nprogLen = 8s, 0 bookmarks, HD = 0\n";
         e.match = Match::kContains;
         e.files = {{"out.ts", kAnySize}, {"out.nts", 450 * 32}, {"out.hmt", 4096}};
         e.more = [](const Scene&, const RunResult& r) {
           size_t first = r.out.find("Found bookmark at - 3\n");
           EXPECT_NE(std::string::npos, first) << r.out;
           EXPECT_EQ(std::string::npos, r.out.find("Found bookmark at - 3\n", first + 1)) << r.out;
         };
         return e;
       }},
  };
  return rows;
}

class Faults : public E2E, public ::testing::WithParamInterface<Row> {};

TEST_P(Faults, EndsAsDecidedAndLeavesItsInputsAlone) {
  Scene scene(Dir());
  Expect e = GetParam().make(scene);
  if (HasFatalFailure()) return;
  if (!e.skip.empty()) GTEST_SKIP() << e.skip;
  if (!e.launch.faultFile.empty() && !CanInjectReadFaults())
    GTEST_SKIP() << "no dynamically linked build to inject read faults into";
  if (e.nativeOnly && !std::string(TRIMWELL_EMULATOR).empty())
    GTEST_SKIP() << "the emulator changes how the process starts";
  const std::map<std::string, Bytes> before = Snapshot(Dir());

  RunResult r = e.drive ? e.drive(scene) : Spawn(e.launch, Dir());

  EXPECT_FALSE(r.timedOut) << "killed after " << kFaultTimeoutMs / 1000 << " s or "
                           << kMaxKeptOutput << " bytes of output";
  EXPECT_EQ(e.status, r.status) << r.out;
  EXPECT_EQ("", r.err);
  if (e.match == Match::kWhole && e.out.empty() && scene.HasReference()) {
    EXPECT_EQ(scene.ReferenceRun().out, r.out);
  } else {
    EXPECT_TRUE(OutputMatches(e.match, e.out, r.out));
  }
  for (const auto& [name, bytes] : before) {
    bool onPurpose = false;
    for (const std::string& changed : e.changedOnPurpose) onPurpose = onPurpose || changed == name;
    if (!onPurpose) {
      EXPECT_TRUE(SameBytes(bytes, ReadFile(Path(name)))) << name << " changed";
    }
  }
  ExpectFiles(Dir(), e.files);
  for (const std::string& name : e.likeReference)
    EXPECT_TRUE(SameBytes(ReadFile(scene.ReferencePath(name)), ReadFile(Path(name)))) << name;
  if (e.more) e.more(scene, r);
  scene.Unmount();
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// ---- One system call failing, each time it is made ---------------------------
//
// A job that replaces an earlier output, run once for every call of one kind
// it makes, that call failing (strace tampers with it). Whatever fails, the job
// either finishes as it does undisturbed, or ends with one failure line naming
// a file and leaves the earlier output as it was, with nothing beside it. Only
// a failure once the stream has taken its name leaves more: a failed rename of
// the index or header leaves the rest of the new recording beside, and a failed
// sync of the directory comes after all three renames.

struct FailingCall {
  const char* name;
  const char* call;
  const char* error;
  // The status every run must end with, -1 when that depends on the call
  // (a failed close of an input changes nothing).
  int status;
  // The dynamic loader and a sanitized build's runtime make such calls too.
  bool runtimeToo = false;
};
void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.name; }

const FailingCall kFailingCalls[] = {
    // No locks on the file system: the job goes on without.
    {"FlockEIO", "flock", "EIO", 1},         {"FlockENOLCK", "flock", "ENOLCK", 0},
    {"DupEMFILE", "dup", "EMFILE", 1},       {"FcntlEIO", "fcntl", "EIO", -1},
    {"FtruncateEIO", "ftruncate", "EIO", 1}, {"CloseEIO", "close", "EIO", -1, true},
    {"RenameEIO", "rename", "EIO", 1},       {"RenameENOSPC", "rename", "ENOSPC", 1},
    // A directory that can't be synced at all is passed over.
    {"FsyncEIO", "fsync", "EIO", 1},         {"FsyncEINVAL", "fsync", "EINVAL", 0},
    {"OpenatEIO", "openat", "EIO", 1, true}, {"FdatasyncEIO", "fdatasync", "EIO", 1},
};

class FailingCalls : public E2E, public ::testing::WithParamInterface<FailingCall> {};

// Whether line, after any progress marks, is one of the failure lines that
// name a file.
bool NamesAFile(std::string line) {
  line.erase(0, line.find_first_not_of("+-"));
  for (const char* start : {"Can't open ", "Write failure on ", "Write failure at frame ", "Read failure on ",
                            "Output in use: ", "Not a regular file: ", "Nothing left to keep: "})
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

TEST_P(FailingCalls, LeaveTheEarlierOutputOrTheFinishedOne) {
  const FailingCall& c = GetParam();
  if (!HaveTool("strace")) GTEST_SKIP() << "this machine has no strace";
  if (!std::string(TRIMWELL_EMULATOR).empty()) GTEST_SKIP() << "strace traces the emulator";
  if (c.runtimeToo && std::getenv("ASAN_OPTIONS"))
    GTEST_SKIP() << "the sanitizers' runtime makes such calls of its own";
  Scene scene(Dir());
  scene.Write("a", Regular(300));
  EarlierRecording(scene);
  const std::vector<std::string> args = {"-in", "a", "-out", "out", "-cutframes", "100", "150"};
  scene.Reference(args);
  if (HasFatalFailure()) return;
  std::map<std::string, Bytes> earlier;
  for (const std::string& name : kOutputs) earlier[name] = ReadFile(Path(name));

  const std::string trace = Dir() + ".strace";
  Traced(args, Dir(), c.call, "", trace);
  int calls = 0;
  for (const std::string& line : TakeTrace(trace)) calls += line.rfind(std::string(c.call) + "(", 0) == 0;
  ASSERT_GT(calls, 0);
  for (int n = 1; n <= calls; n++) {
    SCOPED_TRACE(Format("%s failing with %s at call %d of %d", c.call, c.error, n, calls));
    for (const auto& [name, bytes] : earlier) WriteFile(Path(name), bytes);
    for (const std::string& name : kOutputs) fs::remove(Path(name + ".part"));
    RunResult r = Traced(args, Dir(), c.call, Format("%s:error=%s:when=%d", c.call, c.error, n));
    if (c.status >= 0) {
      EXPECT_EQ(c.status, r.status) << r.out;
    }
    auto like = [&](const std::string& name, const std::string& as) {
      return SameBytes(ReadFile(scene.ReferencePath(name)), ReadFile(Path(as)));
    };
    if (r.status == 0) {
      EXPECT_EQ(scene.ReferenceRun().out, r.out);
      for (const std::string& name : kOutputs) EXPECT_TRUE(like(name, name)) << name;
      ExpectFiles(Dir(), kNoneBeside);
      continue;
    }
    ASSERT_EQ(1, r.status) << r.out;
    size_t from = r.out.rfind('\n', r.out.size() - 2);
    const std::string last = r.out.substr(from == std::string::npos ? 0 : from + 1);
    EXPECT_TRUE(NamesAFile(last)) << r.out;
    if (last == "Write failure on .\n") {
      for (const std::string& name : kOutputs) EXPECT_TRUE(like(name, name)) << name;
      ExpectFiles(Dir(), kNoneBeside);
    } else if (!SameBytes(earlier["out.ts"], ReadFile(Path("out.ts")))) {
      // The stream took its name: the rest of the new recording is in place
      // or still beside it.
      EXPECT_TRUE(last == "Write failure on out.nts\n" || last == "Write failure on out.hmt\n") << r.out;
      EXPECT_TRUE(like("out.ts", "out.ts"));
      for (const std::string name : {"out.nts", "out.hmt"})
        EXPECT_TRUE(like(name, FileExists(Path(name + ".part")) ? name + ".part" : name)) << name;
    } else {
      for (const auto& [name, bytes] : earlier) EXPECT_TRUE(SameBytes(bytes, ReadFile(Path(name)))) << name;
      ExpectFiles(Dir(), kNoneBeside);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FailingCalls, ::testing::ValuesIn(kFailingCalls),
                         [](const ::testing::TestParamInfo<FailingCall>& info) { return info.param.name; });

// A stop signal ends a write that waits: the output stream is a FIFO that
// nobody reads, so the job's first write of the stream waits for a reader.
// SIGTERM then ends the job within a second, with the usual line, whether
// the ring writes the bytes or the kernel moves them (-noStripEPG), and the
// index and header it leaves claim no more than what went into the FIFO.
class BlockedWrite : public E2E, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockedWrite, EndsWithinASecondOfAStopSignal) {
  if (!std::string(TRIMWELL_EMULATOR).empty()) GTEST_SKIP() << "the emulator passes signals on in its own time";
  Regular(20000).Write(Path("a"));
  ASSERT_EQ(0, ::mkfifo(Path("out.ts").c_str(), 0644));
  std::vector<std::string> args = {"-in", "a", "-out", "out"};
  if (GetParam()) args.push_back("-noStripEPG");
  std::vector<std::string> words = EmulatedCommand(ProgramPath(), args);
  int out[2];
  ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
  pid_t pid = StartChild(words, Dir(), ::open("/dev/null", O_RDONLY | O_CLOEXEC), out[1], out[1], "BlockedWrite");
  ::close(out[1]);
  // The first progress mark writes the stream: the job waits in that write
  // (the FIFO takes 64 KiB), and does not end by itself.
  std::string printed;
  auto readSome = [&](int ms) {
    pollfd polled = {out[0], POLLIN, 0};
    if (::poll(&polled, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got > 0) printed.append(buf, size_t(got));
    return got > 0;
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(2000);
  while (printed.find('+') == std::string::npos && Clock::now() < deadline) readSome(50);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  ASSERT_EQ(0, ::waitpid(pid, &status, WNOHANG)) << "the job ended without waiting: " << printed;
  ::kill(pid, SIGTERM);
  const auto sent = Clock::now();
  pid_t done = 0;
  while (done == 0 && Clock::now() - sent < std::chrono::seconds(5)) {
    readSome(10);
    done = ::waitpid(pid, &status, WNOHANG);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  while (readSome(10)) {
  }
  ::close(out[0]);
  ASSERT_NE(0, done) << "still running 5 s after SIGTERM: " << printed;
  // Within a second on an idle machine (a few milliseconds here); the bound
  // leaves room for a loaded one, and a write that waits would never end.
  EXPECT_LE(took, 2000) << "ms from SIGTERM to the end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << printed;
  EXPECT_TRUE(OutputMatches(Match::kEnd, "Stopped by SIGTERM\n", printed));
  const std::vector<Entry> entries = ReadIndex(Path("out.nts"), false);
  const uint32_t claimed = Le32(ReadFile(Path("out.hmt")), hmt::kDuration);
  EXPECT_LE(claimed, entries.empty() ? 0 : (entries.back().playTime - entries.front().playTime) / 1000);
}

INSTANTIATE_TEST_SUITE_P(OnTheRingAndMovedByTheKernel, BlockedWrite, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Moved") : std::string("Ring");
                         });

// The injection itself: a preloaded program reads the chosen file up to the
// bad stretch and no further, and every other file as it is.
TEST(ReadFaultInjection, StopsReadsOfTheChosenFileAtTheBadStretch) {
  if (!CanInjectReadFaults()) GTEST_SKIP() << "no dynamically linked build to inject read faults into";
  TempDir dir;
  Recording rec = Regular(300);
  rec.Write(dir / "a");
  rec.Write(dir / "ba");  // a name that merely ends in the chosen one
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + TRIMWELL_READ_FAULTS,
                                  "TRIMWELL_FAULT_FILE=a.ts", "TRIMWELL_FAULT_AFTER=1000"};
  std::vector<std::string> command = {"env"};
  command.insert(command.end(), env.begin(), env.end());
  command.insert(command.end(), {"cat", "ba.ts", "a.ts"});
  RunResult r = RunProgram(command, "", dir.path());
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("a.ts: Input/output error")) << r.err;
  Bytes whole = ReadFile(dir / "a.ts");
  ASSERT_GT(whole.size(), 1000u);
  Bytes expected = ReadFile(dir / "ba.ts");
  expected.insert(expected.end(), whole.begin(), whole.begin() + 1000);
  EXPECT_TRUE(SameBytes(expected, Bytes(r.out.begin(), r.out.end())));
}

}  // namespace
}  // namespace fixture
