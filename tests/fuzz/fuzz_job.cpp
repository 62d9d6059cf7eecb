// Fuzz target: a whole cutting job over one small recording whose header,
// index and stream all come from the input (layout in inputs.h), with cuts,
// bookmarks to add and switches from its first bytes. Promises checked: the
// run ends with status 0 or 1, its inputs are unchanged, the output stream is
// never longer than the inputs' streams together (each input's part padded
// to whole chunks), whatever the index says, every output entry is one of
// the input's entries in order (never one made up where a read failed), and
// a completed job leaves an output stream of whole chunks, an index of whole
// entries and a header of the first input's header size; the job's plan
// ends with the job's status and opens no output file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"
#include "inputs.h"

namespace {

// Bytes of an entry that the copy carries over unchanged: frameInfo and the
// bytes after it, the PES time stamp, and the HD part.
bool SameCarriedFields(const uint8_t* a, const uint8_t* b, size_t entrySize) {
  return memcmp(a, b, 8) == 0 && memcmp(a + 16, b + 16, 4) == 0 &&
         (entrySize == 32 || memcmp(a + 32, b + 32, entrySize - 32) == 0);
}

// Whether the output index's entries are, in order, entries of the input
// index as the job reads it (taken `passes` times, once per input).
bool OutputEntriesAreInputEntries(const fuzz::Bytes& nts, const fuzz::Bytes& out,
                                  size_t entrySize, size_t skip, int passes) {
  const size_t in = nts.size() < skip ? 0 : (nts.size() - skip) / entrySize;
  size_t next = 0;
  for (size_t o = 0; o + entrySize <= out.size(); o += entrySize) {
    for (;; next++) {
      if (next >= in * size_t(passes)) return false;
      const uint8_t* entry = nts.data() + skip + (next % in) * entrySize;
      if (SameCarriedFields(entry, out.data() + o, entrySize)) break;
    }
    next++;
  }
  return true;
}

}  // namespace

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
  const int inputs = (job.switches & fuzzinput::kJobJoin) ? 2 : 1;
  const size_t paddedInput = (job.ts.size() + 191) / 192 * 192;
  const fuzz::Bytes stream = fuzz::ReadFile(out + ".ts");
  fuzz::Require(stream.size() <= paddedInput * size_t(inputs),
                "output stream longer than the input streams");
  const bool hd = job.hmt.size() > 1176 && job.hmt[1176] == 2;
  const size_t entrySize = hd ? 64 : 32;
  const size_t skip = (job.switches & fuzzinput::kJobTSR) ? 1056 : 0;
  const fuzz::Bytes index = fuzz::ReadFile(out + ".nts");
  fuzz::Require(OutputEntriesAreInputEntries(job.nts, index, entrySize, skip, inputs),
                "output entry that is no input entry");
  if (status == 0) {
    size_t headerSize = job.hmt.size() < 40960 ? job.hmt.size() : 40960;
    fuzz::Require(stream.size() % 192 == 0, "completed job left a stream of part chunks");
    fuzz::Require(index.size() % entrySize == 0, "completed job left an index of part entries");
    fuzz::Require(fuzz::ReadFile(out + ".hmt").size() == headerSize,
                  "completed job left a header of another size");
  }
  // The job's plan ends as the job did and opens no output file.
  const std::string planned = fuzz::InScratch("planned");
  std::vector<std::string> plan = fuzzinput::JobArgs(job, in, planned);
  plan.push_back("-plan");
  fuzz::Require(fuzz::RunProgram(plan) == status, "plan ended otherwise than its job");
  fuzz::Require(!fuzz::FileExists(planned + ".ts") && !fuzz::FileExists(planned + ".nts") &&
                    !fuzz::FileExists(planned + ".hmt"),
                "plan opened an output file");
  return 0;
}
