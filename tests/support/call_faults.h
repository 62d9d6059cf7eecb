// Running a program with one of its calls made to fail: the preloaded library
// of tests/faults/call_faults.cpp (the kinds of call it knows, the errors it
// gives) over a dynamically linked build, the log of the calls it counts, and
// the enumeration of a job's calls of one kind. Never uses GoogleTest (the
// checks of what a faulted job leaves are in checks.h).
#pragma once

#include <string>
#include <vector>

#include "runner.h"

namespace fixture {

// The call made to fail: the nth call (from 1) of kind, on file (its path
// ends in this name) or on any file, failing with error ("EIO", "ENOSPC",
// "EINTR", "EAGAIN", "EROFS", "EINVAL", "ENOTSUP", "EMFILE" or "short").
// An empty kind or an nth of 0 fails nothing: the calls are only counted.
struct CallFault {
  std::string kind;
  long nth = 0;
  std::string error = "EIO";
  std::string file;
};

// One call as the library logged it: its kind, the function called, the file
// it concerned (a path, "IN>OUT" for a move between two files, "-" for none)
// and whether it was the one made to fail.
struct LoggedCall {
  std::string kind, symbol, target;
  bool failed = false;
};

// Where the library and the dynamically linked program are.
struct CallFaultTools {
  std::string program;  // trimwell-dynamic
  std::string library;  // libtrimwell_call_faults.so
  bool Usable() const { return !program.empty() && !library.empty(); }
};

// Runs tools.program with args in cwd, stdinText on its standard input, the
// library preloaded and fault chosen; the calls are logged into log (made
// afresh) unless it is empty.
RunResult RunWithCallFault(const CallFaultTools& tools, const std::vector<std::string>& args,
                           const CallFault& fault, const std::string& cwd, const std::string& log = "",
                           const std::string& stdinText = "");

// The calls of a log file, in the order made.
std::vector<LoggedCall> ReadCallLog(const std::string& path);

// The calls of kind in log (on file, when not empty).
std::vector<LoggedCall> CallsOf(const std::vector<LoggedCall>& log, const std::string& kind,
                                const std::string& file = "");

// Whether target (a path or "IN>OUT") names file: a whole last part of a path,
// or of either side of a move.
bool NamesFile(const std::string& target, const std::string& file);

// The last part of each side of target ("/tmp/x/out.ts" gives "out.ts",
// "/tmp/x/a.ts>pipe:[12]" gives "a.ts>pipe:[12]").
std::string ShortTarget(const std::string& target);

}  // namespace fixture
