// Fuzz target: a cut list file (layout in inputs.h) read by a plan over a
// fixed recording, its cuts saved. Promises checked: status 0 or 1; the
// recording and the list are unchanged; no saved list after a refusal; a
// saved list is always read back by a plan with status 0 and saved again
// the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "inputs.h"

namespace {

struct Kept {
  std::string name;
  fuzz::Bytes bytes;
};
std::vector<Kept> g_kept;
std::vector<std::string> g_keptNames;
std::string g_home;

const char* const kBases[] = {"sd", "hd"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietStandardStreams();
  for (int hd = 0; hd < 2; hd++) {
    fuzzinput::ListRecording(hd != 0).Write(fuzz::InScratch(kBases[hd]));
    for (const char* extension : {".hmt", ".nts", ".ts"}) {
      std::string name = std::string(kBases[hd]) + extension;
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
  fuzz::Require(chdir(fuzz::Scratch().c_str()) == 0, "can't enter the scratch directory");
  fuzzinput::ListJob job = fuzzinput::DecodeList(data, size);
  const std::string in = kBases[(job.switches & fuzzinput::kListHD) ? 1 : 0];
  fuzz::WriteFile("list", job.list);
  int status = fuzz::RunProgram(fuzzinput::ListArgs(job, in, "list", "saved"));
  fuzz::Require(status == 0 || status == 1, "exit status other than 0 or 1");
  fuzz::Require(fuzz::ReadFile("list") == job.list, "the list changed");
  fuzz::Require(status == 0 || !fuzz::FileExists("saved"), "a refused plan saved its cuts");
  if (status == 0) {
    fuzz::Require(fuzz::FileExists("saved"), "a plan saved no cuts");
    fuzz::Bytes saved = fuzz::ReadFile("saved");
    fuzzinput::ListJob again = job;
    int reread = fuzz::RunProgram(fuzzinput::ListArgs(again, in, "saved", "resaved"));
    fuzz::Require(reread == 0, "a saved list is not read back");
    if ((job.switches & fuzzinput::kListNoAlignCuts) == 0)
      fuzz::Require(fuzz::ReadFile("resaved") == saved, "a saved list read back saves other cuts");
  }
  for (const Kept& kept : g_kept) fuzz::Require(fuzz::ReadFile(kept.name) == kept.bytes, "the recording changed");
  fuzz::RemoveScratchExcept(g_keptNames);
  fuzz::Require(chdir(g_home.c_str()) == 0, "can't go back to the working directory");
  return 0;
}
