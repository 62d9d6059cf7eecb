// End-to-end tests: running the built trimwell (through the cross emulator
// when there is one) and its companion tools in a fresh directory per test.
// Only the e2e_tests target defines the paths this needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "checks.h"
#include "runner.h"

#if !defined(TRIMWELL_BINARY) || !defined(TRIMWELL_EMULATOR) || !defined(TRIMWELL_TOOLS_DIR)
#error "e2e.h needs TRIMWELL_BINARY, TRIMWELL_EMULATOR and TRIMWELL_TOOLS_DIR"
#endif

namespace fixture {

// The command line that runs program with args: the emulator's words first.
inline std::vector<std::string> EmulatedCommand(const std::string& program,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> command = SplitWords(TRIMWELL_EMULATOR);
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Runs trimwell with args in cwd, stdinText on its standard input.
inline RunResult RunTrimwell(const std::vector<std::string>& args,
                             const std::string& stdinText = "", const std::string& cwd = "") {
  return RunProgram(EmulatedCommand(TRIMWELL_BINARY, args), stdinText, cwd);
}

// Runs the companion tool of that name from the build directory.
inline RunResult RunTool(const std::string& tool, const std::vector<std::string>& args,
                         const std::string& stdinText = "", const std::string& cwd = "") {
  return RunProgram(EmulatedCommand(std::string(TRIMWELL_TOOLS_DIR) + "/" + tool, args),
                    stdinText, cwd);
}

// Each test runs in a fresh directory of its own, so relative names like
// "in" and "out" are that directory's files. A run that has to be killed
// after the time-out fails the test.
class E2E : public TempDirTest {
 protected:
  RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "") {
    return Checked(RunTrimwell(args, stdinText, Dir()));
  }
  RunResult RunTool(const std::string& tool, const std::vector<std::string>& args,
                    const std::string& stdinText = "") {
    return Checked(fixture::RunTool(tool, args, stdinText, Dir()));
  }
  // trimwell started in the test's directory, for a conversation on its
  // standard input (incremental mode).
  std::unique_ptr<Process> Start(const std::vector<std::string>& args) {
    return std::make_unique<Process>(EmulatedCommand(TRIMWELL_BINARY, args), Dir());
  }

 private:
  static RunResult Checked(RunResult result) {
    if (result.timedOut) ADD_FAILURE() << "killed after " << kRunTimeoutMs / 1000 << " s";
    return result;
  }
};

}  // namespace fixture
