// Fuzz target: a whole cutting job over one small recording whose header,
// index and stream all come from the input (layout in inputs.h), with cuts,
// bookmarks to add and switches from its first bytes. Promises checked: the
// run ends with status 0 or 1, its inputs are unchanged, and a completed job
// leaves an output stream of whole chunks, an index of whole entries and a
// header of the first input's header size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "harness.h"
#include "inputs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietStandardStreams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzinput::Job job = fuzzinput::DecodeJob(data, size);
  const std::string in = fuzz::InScratch("in");
  const std::string out = fuzz::InScratch("out");
  fuzz::WriteFile(in + ".hmt", job.hmt);
  fuzz::WriteFile(in + ".nts", job.nts);
  fuzz::WriteFile(in + ".ts", job.ts);
  fuzz::RemoveScratchExcept({"in.hmt", "in.nts", "in.ts"});

  int status = fuzz::RunProgram(fuzzinput::JobArgs(job, in, out));

  fuzz::Require(status == 0 || status == 1, "exit status other than 0 or 1");
  fuzz::Require(fuzz::ReadFile(in + ".hmt") == job.hmt, "input header changed");
  fuzz::Require(fuzz::ReadFile(in + ".nts") == job.nts, "input index changed");
  fuzz::Require(fuzz::ReadFile(in + ".ts") == job.ts, "input stream changed");
  if (status == 0) {
    bool hd = job.hmt.size() > 1176 && job.hmt[1176] == 2;
    size_t headerSize = job.hmt.size() < 40960 ? job.hmt.size() : 40960;
    fuzz::Require(fuzz::ReadFile(out + ".ts").size() % 192 == 0,
                  "completed job left a stream of part chunks");
    fuzz::Require(fuzz::ReadFile(out + ".nts").size() % (hd ? 64 : 32) == 0,
                  "completed job left an index of part entries");
    fuzz::Require(fuzz::ReadFile(out + ".hmt").size() == headerSize,
                  "completed job left a header of another size");
  }
  return 0;
}
