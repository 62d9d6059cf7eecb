// Running programs for end-to-end tests: a child process with its standard
// input fed and its standard output and error captured apart, never allowed
// to hang a test; temporary directories; capturing this process's own standard
// output around a call. Never uses GoogleTest (see checks.h and e2e.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace fixture {

// Milliseconds a program may run before it is killed and reported.
constexpr int kRunTimeoutMs = 60000;

// Starts argv[0] (a path, or a name looked up in PATH) with argv as its words
// in a child process with in, out and err as its standard input, output and
// error, its files stopped from growing beyond 2 GiB, in cwd (unchanged when
// empty); ignores SIGPIPE here, so that a child that stops reading cannot kill
// the test. Returns the child's pid; throws when the fork fails (what: the
// caller's name). A failed exec ends the child with status 127.
pid_t StartChild(const std::vector<std::string>& argv, const std::string& cwd, int in, int out,
                 int err, const char* what);

struct RunResult {
  int status = -1;        // exit status; 128 + signal number when killed by a signal
  bool timedOut = false;  // killed after the time-out
  std::string out;        // standard output
  std::string err;        // standard error
};

// A running child. argv[0] is the program (a path, or a name looked up in
// PATH); the child runs in cwd (unchanged when empty) with its three standard
// streams on pipes. A Process that is destroyed while its child runs kills it.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends text to the child's standard input, reading its output meanwhile so
  // that neither side blocks. False when the child no longer reads or the
  // time-out passed.
  bool Write(const std::string& text, int timeoutMs = kRunTimeoutMs);
  void CloseStdin();
  // Waits until the standard output gathered so far contains text; false when
  // the child closed its output first or the time-out passed.
  bool WaitForOutput(const std::string& text, int timeoutMs = kRunTimeoutMs);
  // Closes standard input and waits for the child to end; kills it after the
  // time-out. Everything it printed is in the result.
  RunResult Finish(int timeoutMs = kRunTimeoutMs);

  const std::string& Out() const { return result_.out; }
  const std::string& Err() const { return result_.err; }

 private:
  // Moves data between the pipes until done() holds, both output pipes are
  // closed, or the deadline passes; returns done().
  bool Pump(const std::function<bool()>& done, int timeoutMs);
  void Kill();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;  // not yet taken by the child's standard input
  RunResult result_;
};

// Runs command with stdinText on standard input (closed after it) and waits.
RunResult RunProgram(const std::vector<std::string>& command, const std::string& stdinText = "",
                     const std::string& cwd = "", int timeoutMs = kRunTimeoutMs);

// Words of text separated by blanks: how an emulator command line is given.
std::vector<std::string> SplitWords(const std::string& text);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes, unless Keep() was called.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "trimwell-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// What body printed on this process's standard output (file descriptor 1).
std::string CaptureStdout(const std::function<void()>& body);

}  // namespace fixture
