// End-to-end tests: running the built trimwell (through the cross emulator
// when there is one) and its companion tools in a fresh directory per test.
// Only the e2e_tests target defines the paths this needs: TRIMWELL_BINARY (the
// program under test), TRIMWELL_RING_BINARY (its variant that keeps every job
// on the staging ring, "" when there is none), TRIMWELL_EMULATOR and
// TRIMWELL_TOOLS_DIR.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "call_faults.h"
#include "checks.h"
#include "runner.h"

#if !defined(TRIMWELL_BINARY) || !defined(TRIMWELL_RING_BINARY) || !defined(TRIMWELL_EMULATOR) || \
    !defined(TRIMWELL_TOOLS_DIR)
#error "e2e.h needs TRIMWELL_BINARY, TRIMWELL_RING_BINARY, TRIMWELL_EMULATOR and TRIMWELL_TOOLS_DIR"
#endif

namespace fixture {

// The program the tests run: TRIMWELL_E2E_PROGRAM_OVERRIDE from the test's
// environment when it is set and not empty (the e2e-ring registration of the
// suite names trimwell-ring there), TRIMWELL_BINARY otherwise.
inline std::string ProgramPath() {
  const char* chosen = std::getenv("TRIMWELL_E2E_PROGRAM_OVERRIDE");
  return chosen != nullptr && *chosen != '\0' ? chosen : TRIMWELL_BINARY;
}

// The command line that runs program with args: the emulator's words first.
inline std::vector<std::string> EmulatedCommand(const std::string& program,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> command = SplitWords(TRIMWELL_EMULATOR);
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Runs the program under test (ProgramPath) with args in cwd, stdinText on
// its standard input.
inline RunResult RunTrimwell(const std::vector<std::string>& args,
                             const std::string& stdinText = "", const std::string& cwd = "") {
  return RunProgram(EmulatedCommand(ProgramPath(), args), stdinText, cwd);
}

// Runs the companion tool of that name from the build directory.
inline RunResult RunTool(const std::string& tool, const std::vector<std::string>& args,
                         const std::string& stdinText = "", const std::string& cwd = "") {
  return RunProgram(EmulatedCommand(std::string(TRIMWELL_TOOLS_DIR) + "/" + tool, args),
                    stdinText, cwd);
}

// The dynamically linked program and the call-fault library of this build
// (tests/faults), for RunWithCallFault; not Usable() where the build has none
// (cross builds, another program under test).
inline CallFaultTools BuiltCallFaultTools() {
#if defined(TRIMWELL_DYNAMIC_BINARY) && defined(TRIMWELL_CALL_FAULTS)
  return {TRIMWELL_DYNAMIC_BINARY, TRIMWELL_CALL_FAULTS};
#else
  return {};
#endif
}

// Each test runs in a fresh directory of its own, so relative names like
// "in" and "out" are that directory's files. A run that has to be killed
// after the time-out fails the test.
class E2E : public TempDirTest {
 protected:
  RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "") {
    return RunAs(ProgramPath(), args, stdinText);
  }
  // The same with program (another build of it) in place of ProgramPath().
  RunResult RunAs(const std::string& program, const std::vector<std::string>& args,
                  const std::string& stdinText = "") {
    return Checked(RunProgram(EmulatedCommand(program, args), stdinText, Dir()));
  }
  RunResult RunTool(const std::string& tool, const std::vector<std::string>& args,
                    const std::string& stdinText = "") {
    return Checked(fixture::RunTool(tool, args, stdinText, Dir()));
  }
  // The program under test started in the test's directory, for a conversation on its
  // standard input (incremental mode).
  std::unique_ptr<Process> Start(const std::vector<std::string>& args) {
    return std::make_unique<Process>(EmulatedCommand(ProgramPath(), args), Dir());
  }

 private:
  static RunResult Checked(RunResult result) {
    if (result.timedOut) ADD_FAILURE() << "killed after " << kRunTimeoutMs / 1000 << " s";
    return result;
  }
};

}  // namespace fixture
