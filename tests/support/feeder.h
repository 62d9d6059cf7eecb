// Feeding a program its standard input a line at a time while a recording
// grows under it: a child in conversation with the test (it can tell when the
// child has taken what was sent), and a function run step by step in a child
// process of its own, which plays the recorder that writes the recording.
// Every wait has a deadline, and a child still running when its object goes
// is killed. Never uses GoogleTest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runner.h"

namespace fixture {

// The moment after which a test stops waiting.
class Deadline {
 public:
  explicit Deadline(int ms)
      : at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  int MsLeft() const;  // 0 once passed
  bool Passed() const { return MsLeft() == 0; }

 private:
  std::chrono::steady_clock::time_point at_;
};

// A child whose standard input the test writes piece by piece. Its standard
// output and error go to the files outPath and errPath, so it never waits on
// them and the test can look at what it printed at any time. argv[0] is the
// program (a path, or a name looked up in PATH); the child runs in cwd
// (unchanged when empty).
class Conversation {
 public:
  // With stdinFd of -1 the child reads a pipe that Send writes. Otherwise it
  // reads stdinFd (a terminal, a directory, ...), which the child gets a copy
  // of; Send, WaitTaken and CloseStdin then do nothing.
  Conversation(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& outPath, const std::string& errPath, int stdinFd = -1);
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Writes all of text into the pipe. False when the child has stopped
  // reading (it ended or closed its input) or the deadline passed first.
  bool Send(const std::string& text, const Deadline& deadline);
  // Waits until the child has read everything sent so far: the pipe is empty.
  // False when the child ended with bytes left unread, or the deadline passed.
  bool WaitTaken(const Deadline& deadline);
  void CloseStdin();

  // Whether the child is still running (collects its status when it ended).
  bool Running();
  // Sends the child signal (an emulator passes it on); false when it is gone.
  bool Signal(int signal);
  // What the child printed so far.
  std::string Out() const;
  // Waits until the output from byte `from` on contains text. False when the
  // child ended without printing it, or the deadline passed.
  bool WaitForOutput(const std::string& text, size_t from, const Deadline& deadline);

  // Closes standard input and waits for the child to end; kills it at the
  // deadline (timedOut). The result holds everything it printed.
  RunResult Finish(const Deadline& deadline);

 private:
  void Reap(bool block);
  void Kill();

  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

// A function run in a child process of its own, one step at a time: Go lets
// the child take its next step (numbered from 0), WaitDone waits until it
// reports that step finished. The child has only its own pipes and the
// standard streams open: it holds no end of any other child's pipe. A step
// that throws or returns false ends the child with a failure status.
class StepProcess {
 public:
  explicit StepProcess(std::function<bool(int step)> takeStep);
  ~StepProcess();
  StepProcess(const StepProcess&) = delete;
  StepProcess& operator=(const StepProcess&) = delete;

  // False when the child is gone.
  bool Go();
  // False when the child ended first (a failed step) or the deadline passed.
  bool WaitDone(const Deadline& deadline);
  bool Step(const Deadline& deadline) { return Go() && WaitDone(deadline); }

 private:
  pid_t pid_ = -1;
  int go_ = -1, done_ = -1;
};

}  // namespace fixture
