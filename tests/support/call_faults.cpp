/*
 * Runs a program with a preloaded library that is told through environment variables which call to
 * fail, then reads back and filters the log of its calls. The variables are set in this process
 * just before the run and restored when the run returns, because the child takes its environment
 * from here. The log functions work on what such a run left behind: parsed lines go through a
 * filter by kind and file, and the file test treats a move as two paths.
 */
#include "call_faults.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace fixture {

namespace {

// Sets environment variables for the object's life, and puts back what was
// there before: the child started meanwhile inherits them.
class ScopedEnvironment {
 public:
  void Set(const std::string& name, const std::string& value) {
    // Only the first Set of a name saves a value. A second Set of the same name would otherwise
    // record our own value as the one to restore.
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name.c_str());
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that the
      // destructor knows whether to unset or to set it.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string LastPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

RunResult RunWithCallFault(const CallFaultTools& tools, const std::vector<std::string>& args,
                           const CallFault& fault, const std::string& cwd, const std::string& log,
                           const std::string& stdinText) {
  if (!log.empty()) std::remove(log.c_str());
  std::vector<std::string> command = {tools.program};
  command.insert(command.end(), args.begin(), args.end());
  ScopedEnvironment env;
  env.Set("LD_PRELOAD", tools.library);
  // With nth at 0 the kind is passed as empty, whatever fault.kind says.
  env.Set("TRIMWELL_FAULT_CALL", fault.nth > 0 ? fault.kind : "");
  env.Set("TRIMWELL_FAULT_NTH", std::to_string(fault.nth));
  env.Set("TRIMWELL_FAULT_ERROR", fault.error);
  env.Set("TRIMWELL_FAULT_FILE", fault.file);
  env.Set("TRIMWELL_FAULT_LOG", log);
  // A sanitized build wants its runtime first among the libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  // The result is complete before env is destroyed, so the variables hold for the whole run.
  return RunProgram(command, stdinText, cwd);
}

std::vector<LoggedCall> ReadCallLog(const std::string& path) {
  std::vector<LoggedCall> calls;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    LoggedCall call;
    std::istringstream words(line);
    words >> call.kind >> call.symbol >> call.target;
    std::string mark;
    // The fourth word is optional: "write pwrite /tmp/x/out.ts FAILED" gives failed true, and the
    // same line without its last word gives false.
    call.failed = static_cast<bool>(words >> mark) && mark == "FAILED";
    calls.push_back(call);
  }
  return calls;
}

bool NamesFile(const std::string& target, const std::string& file) {
  size_t arrow = target.find('>');
  // Either side of a move may match, so "/tmp/a.ts>/tmp/b.ts" names both "a.ts" and "b.ts".
  if (arrow != std::string::npos)
    return NamesFile(target.substr(0, arrow), file) || NamesFile(target.substr(arrow + 1), file);
  if (target.size() < file.size() || target.compare(target.size() - file.size(), file.size(), file) != 0)
    return false;
  // A matching ending is not enough; it must begin the path or follow a slash. "/tmp/about.ts"
  // ends in "out.ts" but has 'b' before it, so it doesn't name that file.
  return target.size() == file.size() || target[target.size() - file.size() - 1] == '/';
}

std::vector<LoggedCall> CallsOf(const std::vector<LoggedCall>& log, const std::string& kind,
                                const std::string& file) {
  std::vector<LoggedCall> calls;
  for (const LoggedCall& call : log)
    if (call.kind == kind && (file.empty() || NamesFile(call.target, file))) calls.push_back(call);
  return calls;
}

std::string ShortTarget(const std::string& target) {
  size_t arrow = target.find('>');
  if (arrow == std::string::npos) return LastPart(target);
  return LastPart(target.substr(0, arrow)) + ">" + LastPart(target.substr(arrow + 1));
}

}  // namespace fixture
