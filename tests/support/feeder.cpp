/*
 * Drives child processes from a test, with a deadline on the waits for their progress. One kind of
 * child is a program whose input is a non-blocking pipe and whose output goes to files that are
 * read again at each look. The other is a forked copy of the test that runs a callback once per
 * token received on one pipe and answers on a second. A process id stays set until its child has
 * been reaped, and -1 afterwards marks that there is nothing left to signal or wait for.
 */
#include "feeder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fixture {

namespace {

// How often a wait looks again at a child's state.
constexpr std::chrono::milliseconds kPollInterval(1);

// Resets the caller's descriptor to -1, so closing twice is harmless: a destructor may follow an
// explicit close without hitting a number that has been reused since.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int OpenForOutput(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Conversation: can't create " + path);
  return fd;
}

int StatusOf(int waitStatus) {
  // Follows the shell's convention: an exit with 3 gives 3, and a death by SIGKILL (9) gives 137.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace

int Deadline::MsLeft() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      at_ - std::chrono::steady_clock::now());
  // The result is never negative, since poll would take a negative time-out as "wait for ever".
  // Fractions are cut off, so 0.6 ms left already counts as passed.
  return left.count() > 0 ? int(left.count()) : 0;
}

// ---- Conversation ----

Conversation::Conversation(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::string& outPath, const std::string& errPath, int stdinFd)
    : outPath_(outPath), errPath_(errPath) {
  if (argv.empty()) throw std::invalid_argument("Conversation: no program");
  int in[2] = {-1, -1};
  if (stdinFd < 0 && ::pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("Conversation: pipe failed");
  const int childIn = stdinFd < 0 ? in[0] : stdinFd;
  int out = OpenForOutput(outPath);
  int err = OpenForOutput(errPath);
  pid_ = StartChild(argv, cwd, childIn, out, err, "Conversation");
  ::close(out);
  ::close(err);
  if (stdinFd < 0) {
    ::close(in[0]);
    // From here only the child holds the reading end, so a write fails once the child is gone. The
    // writing end is made non-blocking so that a full pipe can't hold Send past its deadline.
    in_ = in[1];
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  }
}

Conversation::~Conversation() {
  CloseFd(in_);
  if (pid_ > 0) Kill();
}

void Conversation::Reap(bool block) {
  // Once the child has been reaped its id may belong to another process, so nothing may use it
  // again.
  if (pid_ <= 0) return;
  int waitStatus = 0;
  pid_t r;
  do {
    // With WNOHANG a running child gives 0, which matches neither branch below and leaves pid_ as
    // it is.
    r = ::waitpid(pid_, &waitStatus, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = StatusOf(waitStatus);
    pid_ = -1;
  } else if (r < 0) {
    pid_ = -1;  // not our child any more: nothing to wait for
  }
}

// Call only with pid_ above 0: kill with -1 would signal every process this one may signal.
void Conversation::Kill() {
  ::kill(pid_, SIGKILL);
  Reap(true);
}

bool Conversation::Running() {
  Reap(false);
  return pid_ > 0;
}

// Running comes first so that an ended child is reaped and refused. A child not yet reaped keeps
// its id, so the signal can't reach a stranger.
bool Conversation::Signal(int signal) { return Running() && ::kill(pid_, signal) == 0; }

bool Conversation::Send(const std::string& text, const Deadline& deadline) {
  if (in_ < 0) return false;
  size_t sent = 0;
  while (sent < text.size()) {
    // A write may take only part of the text. What went in before a false return stays in the
    // pipe.
    ssize_t w = ::write(in_, text.data() + sent, text.size() - sent);
    if (w > 0) {
      sent += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;  // no reader
    if (deadline.Passed()) return false;
    // Sleeps until there is room, but at most 10 ms at a time, and then tries the write again.
    pollfd fd = {in_, POLLOUT, 0};
    ::poll(&fd, 1, std::min(deadline.MsLeft(), 10));
  }
  return true;
}

bool Conversation::WaitTaken(const Deadline& deadline) {
  if (in_ < 0) return false;
  for (;;) {
    int unread = 0;
    if (::ioctl(in_, FIONREAD, &unread) != 0) return false;
    // Tested before the child's state, so a child that read everything and then ended still counts
    // as having taken it.
    if (unread == 0) return true;
    if (!Running() || deadline.Passed()) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void Conversation::CloseStdin() { CloseFd(in_); }

std::string Conversation::Out() const { return FileText(outPath_); }

bool Conversation::WaitForOutput(const std::string& text, size_t from, const Deadline& deadline) {
  for (;;) {
    // The state is sampled before the output is read. The other way round, text printed just
    // before the end could fall between the two and be missed.
    bool running = Running();
    std::string out = Out();
    if (out.size() >= from && out.find(text, from) != std::string::npos) return true;
    if (!running || deadline.Passed()) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

RunResult Conversation::Finish(const Deadline& deadline) {
  // The end of input comes first, since a child that reads until then would otherwise never
  // finish.
  CloseStdin();
  RunResult result;
  while (Running() && !deadline.Passed()) std::this_thread::sleep_for(kPollInterval);
  if (pid_ > 0) {
    Kill();
    result.timedOut = true;
    // Fixes the status at 137 for a timed-out run, even if the child ended by itself just before
    // the signal.
    status_ = 128 + SIGKILL;
  }
  result.status = status_;
  result.out = Out();
  result.err = FileText(errPath_);
  return result;
}

// ---- StepProcess ----

namespace {

// The descriptors the stepping child keeps: its end of each pipe.
constexpr int kChildGo = 3, kChildDone = 4;

// Closes every descriptor from `from` on.
void CloseFrom(int from) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, unsigned(from), ~0u, 0u) == 0) return;
#endif
  for (int fd = from; fd < 4096; ++fd) ::close(fd);
}

}  // namespace

// SIGPIPE is ignored for the whole test process, so that Go to a dead child returns false instead
// of ending the test. There is no exec after the fork: takeStep works on a copy of the test's
// memory, and what it changes there is not seen by the parent.
StepProcess::StepProcess(std::function<bool(int step)> takeStep) {
  ::signal(SIGPIPE, SIG_IGN);
  int go[2], done[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0)
    throw std::runtime_error("StepProcess: pipe failed");
  // Between the fork and the moves below, the pipe ends must not sit on the
  // descriptors they are moved to.
  int goRead = ::fcntl(go[0], F_DUPFD_CLOEXEC, 10);
  int doneWrite = ::fcntl(done[1], F_DUPFD_CLOEXEC, 10);
  ::close(go[0]);
  ::close(done[1]);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("StepProcess: fork failed");
  if (pid_ == 0) {
    ::dup2(goRead, kChildGo);
    ::dup2(doneWrite, kChildDone);
    // This also closes the child's copies of the parent's pipe ends. If it kept the writing end of
    // its own go pipe, the read below would never see the end of file.
    CloseFrom(kChildDone + 1);
    for (int step = 0;; ++step) {
      char token;
      ssize_t n;
      do {
        n = ::read(kChildGo, &token, 1);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) ::_exit(0);  // the parent is done with us
      bool ok = false;
      // An exception must not travel up into the child's copy of the test's call stack, where the
      // test would run on a second time.
      try {
        ok = takeStep(step);
      } catch (...) {
        ok = false;
      }
      // _exit skips the exit handlers and the buffered output inherited from the test. The parent
      // notices the end as an end of file in WaitDone.
      if (!ok) ::_exit(3);
      if (::write(kChildDone, "d", 1) != 1) ::_exit(4);
    }
  }
  ::close(goRead);
  ::close(doneWrite);
  go_ = go[1];
  done_ = done[0];
}

StepProcess::~StepProcess() {
  CloseFd(go_);
  CloseFd(done_);
  // Killed even in the middle of a step, then waited for so that no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int ignored;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
}

// True means only that the token is in the pipe. Tokens queue up, so a Go sent before the last
// step was waited for needs a WaitDone of its own.
bool StepProcess::Go() {
  if (go_ < 0) return false;
  ssize_t w;
  do {
    w = ::write(go_, "g", 1);
  } while (w < 0 && errno == EINTR);
  return w == 1;
}

bool StepProcess::WaitDone(const Deadline& deadline) {
  if (done_ < 0) return false;
  for (;;) {
    pollfd fd = {done_, POLLIN, 0};
    // A child that ended also wakes the poll, and the read then returns 0.
    int r = ::poll(&fd, 1, deadline.MsLeft());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // the deadline passed
    char token;
    ssize_t n = ::read(done_, &token, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;  // 0: the child ended
  }
}

}  // namespace fixture
