// Fuzz target: the command line. Any words (layout in inputs.h) run the whole
// program in a directory of fixed recordings (SD, HD, timeslip), so that
// whatever the scan makes of them is carried out too. Promises checked: status
// 0 or 1, and every recording named as an input is unchanged. Files the run
// creates are removed, and recordings it overwrote as outputs are restored.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "harness.h"
#include "inputs.h"

namespace {

struct Kept {
  std::string name;  // file name in the directory
  fuzz::Bytes bytes;
};
std::vector<Kept> g_kept;
std::vector<std::string> g_keptNames;
std::string g_home;  // where the fuzzer runs; it keeps its files there

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietStandardStreams();
  for (const auto& [base, recording] : fuzzinput::OptionRecordings()) {
    recording.Write(fuzz::InScratch(base));
    for (const char* extension : {".hmt", ".nts", ".ts"}) {
      std::string name = base + extension;
      g_kept.push_back({name, fuzz::ReadFile(fuzz::InScratch(name))});
      g_keptNames.push_back(name);
    }
  }
  char home[4096];
  fuzz::Require(getcwd(home, sizeof home) != nullptr, "can't tell the working directory");
  g_home = home;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The run's relative names are the scratch directory's files.
  fuzz::Require(chdir(fuzz::Scratch().c_str()) == 0, "can't enter the scratch directory");
  int status = fuzz::RunProgram(fuzzinput::DecodeOptions(data, size));
  fuzz::Require(status == 0 || status == 1, "exit status other than 0 or 1");

  // The inputs as the scan named them, read before anything is restored.
  const RunSettings& run = Settings();
  std::vector<std::string> inputs(run.inName, run.inName + run.numInputFiles);
  for (const Kept& kept : g_kept) {
    if (fuzz::ReadFile(kept.name) == kept.bytes) continue;
    for (const std::string& input : inputs)
      for (const char* extension : {".hmt", ".nts", ".ts"})
        fuzz::Require(input + extension != kept.name, "a named input changed");
    fuzz::WriteFile(kept.name, kept.bytes);
  }
  fuzz::RemoveScratchExcept(g_keptNames);
  fuzz::Require(chdir(g_home.c_str()) == 0, "can't go back to the working directory");
  return 0;
}
