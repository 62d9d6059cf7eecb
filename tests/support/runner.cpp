/*
 * Starts a program on three pipes, feeds and drains them from a single poll loop, and turns the
 * way the child ended into a result. Process holds the child's pid, the parent's pipe ends and the
 * text still to be sent; writing, waiting for output and finishing all go through Pump, so output
 * is gathered whenever input is being pushed. A closed descriptor is marked by -1 and a collected
 * child by pid_ -1, and the other methods test these before acting. Finish closes the child's
 * input, reads to the end of its output and then collects its status. Temporary directories and
 * the capture of this process's own output stand apart from that.
 */
#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fixture {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever". Fractions are cut
// off, so 0.4 ms left already counts as 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Largest file a child may write (tests of outputs above 4 GiB write to
// /dev/null or sparse inputs only).
constexpr rlim_t kMaxChildFileSize = rlim_t{2} << 30;

// For the child between fork and exec: only async-signal-safe calls.
void Say(const char* text) {
  ssize_t ignored = ::write(2, text, std::strlen(text));
  (void)ignored;
}

}  // namespace

namespace {

// dup2 clears the close-on-exec flag on the copies, so 0, 1 and 2 survive the exec while the pipe
// descriptors themselves go. Ignored signals stay ignored across exec, hence SIGPIPE, which the
// parent ignores, is put back to its default.
[[noreturn]] void ExecChild(int in, int out, int err, const char* dir, char** args) {
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::signal(SIGPIPE, SIG_DFL);
  // A program gone wrong must not fill the disk: files it writes stop
  // growing at kMaxChildFileSize, where its writes fail instead.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit fileSize = {kMaxChildFileSize, kMaxChildFileSize};
  ::setrlimit(RLIMIT_FSIZE, &fileSize);
  if (dir && ::chdir(dir) != 0) {
    Say("chdir failed\n");
    ::_exit(127);
  }
  ::execvp(args[0], args);
  Say("exec failed: ");
  Say(args[0]);
  Say("\n");
  ::_exit(127);
}

}  // namespace

pid_t StartChild(const std::vector<std::string>& argv, const std::string& cwd, int in, int out,
                 int err, const char* what) {
  ::signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is prepared before the fork.
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the fork; execvp needs the null entry
  // at the end.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* dir = cwd.empty() ? nullptr : cwd.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string(what) + ": fork failed");
  if (pid == 0) ExecChild(in, out, err, dir, args.data());
  return pid;
}

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there; closes fd at the end of the stream.
void Drain(int& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    CloseFd(fd);  // end of stream or error
    return;
  }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) throw std::invalid_argument("Process: no program");
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from holding the parent's ends: with its own copy of in[1] open
  // it would never see the end of its input.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("Process: pipe failed");
  // The child's ends are closed here right after the start; while this process still held out[1]
  // or err[1], reading could never reach the end of the stream.
  pid_ = StartChild(argv, cwd, in[0], out[1], err[1], "Process");
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Drain reads until nothing is left and Pump writes without asking how much fits, so neither
  // call may block.
  for (int fd : {in_, out_, err_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Process::~Process() {
  // pid_ is positive only until the child is collected, so a number the system may have given to
  // another process is not signalled.
  if (pid_ > 0) Kill();
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

void Process::Kill() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool Process::Pump(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done() && (out_ >= 0 || err_ >= 0)) {
    pollfd fds[3];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    // Standard input is polled only with text pending; an idle pipe is nearly always writable and
    // would make poll return at once, over and over.
    if (in_ >= 0 && !pending_.empty()) fds[n++] = {in_, POLLOUT, 0};
    const int left = MsLeft(deadline);
    if (left == 0) return done();
    if (::poll(fds, nfds_t(n), left) < 0 && errno != EINTR) break;
    // The poll results are not examined: on a descriptor that is not ready, the non-blocking read
    // or write just reports EAGAIN and the next round tries again.
    if (out_ >= 0) Drain(out_, result_.out);
    if (err_ >= 0) Drain(err_, result_.err);
    if (in_ >= 0 && !pending_.empty()) {
      ssize_t w = ::write(in_, pending_.data(), pending_.size());
      if (w > 0) {
        // A pipe may take only part of the text; the rest stays at the front of pending_.
        pending_.erase(0, size_t(w));
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        pending_.clear();  // the child closed its standard input
        CloseFd(in_);
      }
    }
  }
  return done();
}

bool Process::Write(const std::string& text, int timeoutMs) {
  if (in_ < 0) return false;
  pending_ += text;
  // pending_ is also emptied when the child stops reading, so in_ has to tell that case from
  // success. After a time-out the unsent text stays and goes out ahead of the next.
  return Pump([this] { return pending_.empty(); }, timeoutMs) && in_ >= 0;
}

void Process::CloseStdin() {
  if (in_ >= 0 && !pending_.empty()) Write("");
  pending_.clear();
  CloseFd(in_);
}

bool Process::WaitForOutput(const std::string& text, int timeoutMs) {
  return Pump([&] { return result_.out.find(text) != std::string::npos; }, timeoutMs);
}

RunResult Process::Finish(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (in_ >= 0 && !pending_.empty()) Write("", timeoutMs);
  pending_.clear();
  CloseFd(in_);
  // A condition that never holds makes Pump run until both output pipes end or the time is up.
  Pump([] { return false; }, MsLeft(deadline));
  // Both output pipes are closed (or the time ran out): collect the status.
  while (pid_ > 0) {
    int status = 0;
    // Polling without blocking keeps the deadline in force for a child that has closed its output
    // but runs on.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    } else if (r < 0 && errno != EINTR) {
      pid_ = -1;
    } else if (MsLeft(deadline) == 0) {
      Kill();
      result_.timedOut = true;
      result_.status = 128 + SIGKILL;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Still open only if Pump stopped early; this picks up what was printed before the end without
  // waiting for more.
  if (out_ >= 0) Drain(out_, result_.out);
  if (err_ >= 0) Drain(err_, result_.err);
  CloseFd(out_);
  CloseFd(err_);
  return result_;
}

RunResult RunProgram(const std::vector<std::string>& command, const std::string& stdinText,
                     const std::string& cwd, int timeoutMs) {
  Process process(command, cwd);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The result is not checked, since a program may rightly end without reading its input. Both
  // steps share one deadline.
  process.Write(stdinText, timeoutMs);
  return process.Finish(MsLeft(deadline));
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string CaptureStdout(const std::function<void()>& body) {
  // Text buffered earlier must leave before the switch, or it would land in the capture.
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  if (!file) throw std::runtime_error("CaptureStdout: no temporary file");
  // Restores descriptor 1 however body ends.
  struct Redirect {
    int saved = ::dup(1);
    explicit Redirect(FILE* to) { ::dup2(::fileno(to), 1); }
    ~Redirect() {
      // What body left in the buffer has to reach the file before descriptor 1 is restored.
      std::fflush(stdout);
      ::dup2(saved, 1);
      ::close(saved);
    }
  };
  {
    Redirect redirect(file);
    body();
  }
  std::string text;
  // The duplicated descriptor shares its file position with file, which therefore stands at the
  // end of the captured text.
  std::rewind(file);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  return text;
}

}  // namespace fixture
