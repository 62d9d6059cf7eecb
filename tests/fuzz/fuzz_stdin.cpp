// Fuzz target: the commands of incremental mode. A fixed recording (SD or HD,
// alone or with a second input behind it) is cut under commands whose text is
// the input (layout in inputs.h); standard input can also be a directory,
// whose read fails. Promises checked: status 0 or 1, the recording is
// unchanged, and the output stream is never longer than the inputs' streams
// together (each padded to whole chunks), however the slices fall: no span is
// copied twice.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "harness.h"
#include "inputs.h"

namespace {

struct Files {
  fuzz::Bytes hmt, nts, ts;
};
Files g_sd, g_hd;

Files WriteRecording(const fixture::Recording& recording, const std::string& base) {
  recording.Write(base);
  return {fuzz::ReadFile(base + ".hmt"), fuzz::ReadFile(base + ".nts"),
          fuzz::ReadFile(base + ".ts")};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietStandardStreams();
  g_sd = WriteRecording(fuzzinput::StdinRecording(false), fuzz::InScratch("sd"));
  g_hd = WriteRecording(fuzzinput::StdinRecording(true), fuzz::InScratch("hd"));
  mkdir(fuzz::InScratch("directory").c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzinput::StdinJob job = fuzzinput::DecodeStdin(data, size);
  const bool hd = (job.switches & fuzzinput::kStdinHD) != 0;
  const std::string in = fuzz::InScratch(hd ? "hd" : "sd");
  const std::string commands = fuzz::InScratch("commands");
  fuzz::WriteFile(commands, reinterpret_cast<const uint8_t*>(job.text.data()), job.text.size());
  fuzz::StdinFrom((job.switches & fuzzinput::kStdinDirectory) ? fuzz::InScratch("directory")
                                                               : commands);
  // The output of the run before is no output of this one: a run that stops
  // early would leave it as it was (it is replaced only by a finished job).
  for (const char* extension : {".ts", ".nts", ".hmt"})
    unlink(fuzz::InScratch(std::string("out") + extension).c_str());

  int status = fuzz::RunProgram(fuzzinput::StdinArgs(job, in, fuzz::InScratch("out")));

  fuzz::Require(status == 0 || status == 1, "exit status other than 0 or 1");
  const Files& files = hd ? g_hd : g_sd;
  fuzz::Require(fuzz::ReadFile(in + ".hmt") == files.hmt, "input header changed");
  fuzz::Require(fuzz::ReadFile(in + ".nts") == files.nts, "input index changed");
  fuzz::Require(fuzz::ReadFile(in + ".ts") == files.ts, "input stream changed");
  const size_t inputs = (job.switches & fuzzinput::kStdinJoin) ? 2 : 1;
  const size_t padded = (files.ts.size() + 191) / 192 * 192;
  fuzz::Require(fuzz::ReadFile(fuzz::InScratch("out.ts")).size() <= padded * inputs,
                "output stream longer than the input streams");
  return 0;
}
