// Every call of a small cutting job made to fail once: a table by the kind of
// call and the error, each row running the job once for every call of its
// kind that the job makes (counted in an undisturbed run), with that call
// failing. Each run must end in one of two ways: finished (status 0) with the
// same standard output and the same output files, byte for byte, as the
// undisturbed run; or stopped (status 1) with the undisturbed run's output up
// to one failure line that names a file of the job (or the frame whose stream
// write failed), leaving what a stopped job promises (LeftAsAStoppedJob). The
// inputs are byte-identical afterwards in either case.
//
// The calls fail inside trimwell-dynamic through the library of tests/faults
// (call_faults.cpp), preloaded; without it (cross builds, another program
// under test) the table is skipped. A call that fails a row only because of
// code that is still to be mended is listed with the row as known, with the
// missing check; the row then skips once the rest of its calls pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "call_faults.h"
#include "checks.h"
#include "e2e.h"
#include "fixture.h"

namespace fixture {
namespace {

namespace fs = std::filesystem;

CallFaultTools Tools() { return BuiltCallFaultTools(); }

// The jobs of the table. The join cuts most of its first input (240 small
// frames, six progress marks that write the stream, the index and the header)
// and copies a second input whole: every module's calls on the staging ring's
// way. The direct job copies the followed job's recording without EPG
// stripping, cut near its start: the bytes moved by the kernel (splice), those
// around the section edges read into the ring.
// The join over an earlier output runs where an earlier job's output (of the
// second input alone) has the output's name: the job writes beside it, and a
// job stopped anywhere leaves that one as it was and nothing beside it, or
// (a failure after the renames) the finished one.
// The followed job takes its one command from standard input, so that its
// 1.2 MB of stream leave in whole loads of 256 KiB with no progress mark
// between them; its recording is one where a frame ends within the zero
// bytes that would make a load's end up to a whole chunk (FollowedRecording).
enum class Job { kJoin, kDirect, kJoinOverEarlier, kFollowed, kFollowedDirect };

std::vector<std::string> ArgsOf(Job job) {
  if (job == Job::kDirect) return {"-in", "c", "-out", "out", "-noStripEPG", "-cutframes", "9", "21"};
  if (job == Job::kFollowed) return {"-in", "c", "-out", "out", "-stdin"};
  if (job == Job::kFollowedDirect) return {"-in", "c", "-out", "out", "-stdin", "-noStripEPG"};
  return {"-in", "a", "-in", "b", "-out", "out", "-cutframes", "9", "231"};
}

std::string StdinOf(Job job) {
  return job == Job::kFollowed || job == Job::kFollowedDirect ? "-endFrame 400\n" : "";
}

const std::vector<std::string> kEarlierJob = {"-in", "b", "-out", "out"};

Recording Small(int frames, uint32_t seed, uint32_t maxFrameSize = 1500) {
  RegularPlan plan;
  plan.frames = frames;
  plan.seed = seed;
  plan.streamTag = uint8_t(seed);
  plan.minFrameSize = 300;
  plan.maxFrameSize = maxFrameSize;
  return MakeRegular(plan);
}

// A call of a row known to break a promise for code outside the modules
// mended so far: the calls of the row's kind on file (the last part of its
// path, "" for any), the first `from` of them passed over (counting from 1
// among the calls of that kind on that file), `count` of them (0: all the
// rest), and the check that is missing there.
struct Known {
  std::string file;
  int from = 1;
  int count = 0;
  std::string missing;
};

// What a row asks of a job whose call failed on an output file it had
// already written to: nothing more than of any call (kAny), or that the job
// reports it as a failure (kFails: a failed close, flush or sync of an output
// is a failed write).
enum class OnOutput { kAny, kFails };

struct Row {
  const char* name;
  Job job;
  const char* kind;
  const char* error;
  OnOutput onOutput;
  std::vector<Known> known;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The failure line a stopped job's standard output ends with, out of the
// ones a job may end with: one naming a file of the job (standard input too,
// the files written beside an earlier output, the directory whose sync after
// the renames failed), or the frame whose stream write failed; "" when it
// ends with none. Marks printed before the failure stand on its line.
std::string FailureLineAtTheEnd(const std::string& out) {
  static const char* const kStarts[] = {"Read failure on ", "Write failure on ", "Can't open ",
                                        "Not a regular file: ", "Output in use: "};
  static const char* const kFiles[] = {"a.ts", "a.nts", "a.hmt", "b.ts", "b.nts", "b.hmt",
                                       "c.ts", "c.nts", "c.hmt", "out.ts", "out.nts", "out.hmt",
                                       "out.ts.part", "out.nts.part", "out.hmt.part", "."};
  auto endsWith = [&](const std::string& tail) {
    return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const char* start : kStarts) {
    for (const char* file : kFiles)
      if (endsWith(std::string(start) + file + "\n")) return std::string(start) + file + "\n";
  }
  if (endsWith("Read failure on STDIN\n")) return "Read failure on STDIN\n";
  const std::string frameLine = "Write failure at frame ";
  size_t at = out.rfind(frameLine);
  if (at == std::string::npos || out.empty() || out.back() != '\n') return "";
  const std::string number = out.substr(at + frameLine.size(), out.size() - 1 - at - frameLine.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return "";
  return out.substr(at);
}

// The known entry of row that covers call number nth (from 1) among the
// job's calls of the row's kind, log being those calls; null when none does.
const Known* KnownFor(const Row& row, const std::vector<LoggedCall>& calls, long nth) {
  const LoggedCall& call = calls[size_t(nth - 1)];
  for (const Known& known : row.known) {
    if (!known.file.empty() && !NamesFile(call.target, known.file)) continue;
    int ordinal = 0;
    for (long k = 0; k < nth; k++)
      if (known.file.empty() || NamesFile(calls[size_t(k)].target, known.file)) ordinal++;
    if (ordinal >= known.from && (known.count == 0 || ordinal < known.from + known.count)) return &known;
  }
  return nullptr;
}

// Whether the call at place `at` of log concerns an output file that a call
// before it wrote to.
bool OnWrittenOutput(const std::vector<LoggedCall>& log, size_t at) {
  for (const char* output : {"out.ts", "out.nts", "out.hmt"}) {
    if (!NamesFile(log[at].target, output)) continue;
    for (size_t k = 0; k < at; k++) {
      const std::string& kind = log[k].kind;
      bool writes = kind == "write" || kind == "fwrite" || kind == "splice" || kind == "copy_file_range";
      if (writes && NamesFile(log[k].target.substr(log[k].target.find('>') + 1), output)) return true;
    }
  }
  return false;
}

// A recording of 400 frames of up to 6000 bytes for the followed job: the
// first seed whose stream, copied whole from its lead-in on, has a frame that
// ends past the end of a load (a multiple of 256 KiB) but within the chunk
// that holds that end, so that a failed write of the next load leaves a frame
// whose last bytes only padding could fill.
Recording FollowedRecording() {
  for (uint32_t seed = 3;; seed++) {
    Recording rec = Small(400, seed, 6000);
    const uint64_t leadIn = (rec.entries[0].position - 6144) / 192 * 192;
    for (const Entry& e : rec.entries) {
      const uint64_t begin = e.position - leadIn, end = begin + e.size;
      const uint64_t load = end / 262144 * 262144;
      if (load > begin && load < end && end <= (load / 192 + 1) * 192) return rec;
    }
  }
}

class CallFaults : public E2E, public ::testing::WithParamInterface<Row> {
 protected:
  bool Joins() const { return GetParam().job == Job::kJoin || GetParam().job == Job::kJoinOverEarlier; }
  bool Follows() const { return GetParam().job == Job::kFollowed || GetParam().job == Job::kFollowedDirect; }
  // The jobs on recording c: the followed ones, and the direct one, whose
  // stream must reach beyond what the section edges look at around its cut
  // and its end for the kernel to move any of it.
  bool UsesC() const { return Follows() || GetParam().job == Job::kDirect; }
  void WriteInputs(const std::string& dir) {
    if (UsesC()) {
      c_.Write(dir + "/c");
      return;
    }
    a_.Write(dir + "/a");
    if (Joins()) b_.Write(dir + "/b");
  }
  // The earlier output, where the job has one: made once, then copied in.
  void WriteEarlierOutput(const std::string& dir) {
    if (GetParam().job != Job::kJoinOverEarlier) return;
    if (earlier_.empty()) {
      TempDir scratch("trimwell-earlier");
      WriteInputs(scratch.path());
      RunResult r = RunWithCallFault(Tools(), kEarlierJob, CallFault{}, scratch.path());
      ASSERT_EQ(0, r.status) << r.out;
      for (const char* ext : {".ts", ".nts", ".hmt"}) earlier_.push_back(ReadFile(scratch.path() + "/out" + ext));
    }
    const char* exts[] = {".ts", ".nts", ".hmt"};
    for (size_t k = 0; k < 3; k++) WriteFile(dir + "/out" + exts[k], earlier_[k]);
  }
  bool EarlierOutputAlone(const std::string& dir) const {
    if (earlier_.empty()) return false;
    const char* exts[] = {".ts", ".nts", ".hmt"};
    for (size_t k = 0; k < 3; k++)
      if (ReadFile(dir + "/out" + exts[k]) != earlier_[k]) return false;
    return true;
  }
  // Whether the job left its outputs as the finished job did (a failure
  // after the renames: the directory's sync).
  static bool FinishedOutputInPlace(const std::string& dir, const std::string& reference) {
    for (const char* ext : {".ts", ".nts", ".hmt"})
      if (!FileExists(dir + "/out" + ext) || ReadFile(dir + "/out" + ext) != ReadFile(reference + "/out" + ext))
        return false;
    return true;
  }
  // A file the job wrote beside an earlier output and left behind.
  static std::string LeftBeside(const std::string& dir) {
    for (const char* ext : {".ts.part", ".nts.part", ".hmt.part"})
      if (FileExists(dir + "/out" + ext)) return std::string("out") + ext;
    return "";
  }
  void ExpectInputsAlone(const std::string& dir, long nth) {
    for (const std::string& base : {std::string("a"), std::string("b"), std::string("c")}) {
      if ((base == "b" && !Joins()) || (base == "c") != UsesC()) continue;
      const Recording& rec = base == "a" ? a_ : base == "b" ? b_ : c_;
      for (const char* ext : {".ts", ".nts", ".hmt"}) {
        Bytes want = ext == std::string(".ts") ? rec.stream
                     : ext == std::string(".nts") ? EncodeIndex(rec.entries, rec.hd)
                                                   : EncodeHeader(rec.header);
        EXPECT_TRUE(SameBytes(want, ReadFile(dir + "/" + base + ext))) << base << ext << " changed by call " << nth;
      }
    }
  }

  // The run with call nth failing, against the undisturbed run of the job.
  ::testing::AssertionResult EndedAsPromised(const RunResult& r, const RunResult& finished, const std::string& dir,
                                              const std::string& reference) {
    if (r.timedOut) return ::testing::AssertionFailure() << "killed after the time-out";
    if (!r.err.empty()) return ::testing::AssertionFailure() << "standard error: " << r.err;
    if (r.status == 0) {
      if (!LeftBeside(dir).empty()) return ::testing::AssertionFailure() << "finished, " << LeftBeside(dir) << " left behind";
      if (r.out != finished.out) return ::testing::AssertionFailure() << "finished with other lines:\n" << r.out;
      for (const char* ext : {".ts", ".nts", ".hmt"}) {
        std::string diff = FirstDifference(ReadFile(reference + "/out" + ext), ReadFile(dir + "/out" + ext));
        if (!diff.empty()) return ::testing::AssertionFailure() << "finished, but out" << ext << " differs: " << diff;
      }
      return ::testing::AssertionSuccess() << "finished";
    }
    if (r.status != 1) return ::testing::AssertionFailure() << "status " << r.status << ":\n" << r.out;
    const std::string failure = FailureLineAtTheEnd(r.out);
    if (failure.empty()) return ::testing::AssertionFailure() << "no failure line naming a file:\n" << r.out;
    const std::string before = r.out.substr(0, r.out.size() - failure.size());
    if (finished.out.compare(0, before.size(), before) != 0)
      return ::testing::AssertionFailure() << "lines the finished job does not print:\n" << r.out;
    const std::string beside = LeftBeside(dir);
    if (!beside.empty()) return ::testing::AssertionFailure() << beside << " left behind; " << failure;
    if (EarlierOutputAlone(dir)) return ::testing::AssertionSuccess() << "the earlier output left alone";
    if (FinishedOutputInPlace(dir, reference)) return ::testing::AssertionSuccess() << "the finished output in place";
    // Over an earlier output a stopped job leaves that one, or the finished one.
    if (GetParam().job == Job::kJoinOverEarlier)
      return ::testing::AssertionFailure() << "neither the earlier output nor the finished one; " << failure;
    const bool headerFailed = failure == "Write failure on out.hmt\n";
    return LeftAsAStoppedJob(dir + "/out", reference + "/out", false, headerFailed) << "; " << failure;
  }

  Recording a_ = Small(240, 1);
  Recording b_ = Small(40, 2);
  Recording c_ = FollowedRecording();
  std::vector<Bytes> earlier_;
};

TEST_P(CallFaults, EachCallFailingOnceEndsTheJobAsPromised) {
  const Row& row = GetParam();
  if (!Tools().Usable()) GTEST_SKIP() << "no dynamically linked build to fail calls in";
  if (!std::string(TRIMWELL_EMULATOR).empty()) GTEST_SKIP() << "the faults are made on this machine's program";
  // One program is enough: the second pass of the suite runs the same one.
  const char* override = std::getenv("TRIMWELL_E2E_PROGRAM_OVERRIDE");
  if (override != nullptr && *override != '\0') GTEST_SKIP() << "the table runs once, on trimwell-dynamic";
  const std::vector<std::string> args = ArgsOf(row.job);

  // The job undisturbed, its calls counted.
  TempDir reference("trimwell-finished");
  WriteInputs(reference.path());
  WriteEarlierOutput(reference.path());
  if (HasFatalFailure()) return;
  const std::string logPath = Path("calls.log");
  const RunResult finished =
      RunWithCallFault(Tools(), args, CallFault{}, reference.path(), logPath, StdinOf(row.job));
  ASSERT_EQ(0, finished.status) << finished.out << finished.err;
  const std::vector<LoggedCall> log = ReadCallLog(logPath);
  const std::vector<LoggedCall> calls = CallsOf(log, row.kind);
  ASSERT_FALSE(calls.empty()) << "the job makes no call of kind " << row.kind;
  std::vector<size_t> placeInLog;
  for (size_t k = 0; k < log.size(); k++)
    if (log[k].kind == row.kind) placeInLog.push_back(k);

  const std::string dir = Path("run");
  fs::create_directory(dir);
  WriteInputs(dir);
  int knownBroken = 0;
  std::string knownWhy;
  for (long nth = 1; nth <= long(calls.size()); nth++) {
    for (const char* ext : {".ts", ".nts", ".hmt"}) fs::remove(dir + "/out" + ext);
    WriteEarlierOutput(dir);
    const RunResult r =
        RunWithCallFault(Tools(), args, CallFault{row.kind, nth, row.error, ""}, dir, logPath, StdinOf(row.job));
    const std::string what = std::string(row.kind) + " " + std::to_string(nth) + " of " +
                             std::to_string(calls.size()) + " (" + calls[size_t(nth - 1)].symbol + " " +
                             ShortTarget(calls[size_t(nth - 1)].target) + ") failing with " + row.error;
    ::testing::AssertionResult ended = EndedAsPromised(r, finished, dir, reference.path());
    if (ended && r.status == 0 && row.onOutput == OnOutput::kFails && OnWrittenOutput(log, placeInLog[size_t(nth - 1)]))
      ended = ::testing::AssertionFailure() << "finished (status 0) although a written output's call failed";
    const Known* known = KnownFor(row, calls, nth);
    if (known != nullptr && !ended) {
      knownBroken++;
      knownWhy = known->missing;
    } else {
      EXPECT_TRUE(ended) << what;
      if (known != nullptr) ADD_FAILURE() << what << " now ends as promised: drop its known entry (" << known->missing << ")";
    }
    ExpectInputsAlone(dir, nth);
    if (HasFailure()) {
      // The inputs as they were, for the next call.
      WriteInputs(dir);
    }
  }
  if (knownBroken > 0 && !HasFailure())
    GTEST_SKIP() << knownBroken << " of " << calls.size() << " calls known to break a promise: " << knownWhy;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"open_EIO", Job::kJoin, "open", "EIO", OnOutput::kAny, {}},
      {"open_EROFS", Job::kJoin, "open", "EROFS", OnOutput::kAny, {}},
      {"open_EINTR", Job::kJoin, "open", "EINTR", OnOutput::kAny, {}},
      {"fopen_EIO", Job::kJoin, "fopen", "EIO", OnOutput::kAny, {}},
      {"close_EIO", Job::kJoin, "close", "EIO", OnOutput::kFails, {}},
      {"close_EINTR", Job::kJoin, "close", "EINTR", OnOutput::kAny, {}},
      {"fclose_EIO", Job::kJoin, "fclose", "EIO", OnOutput::kFails, {}},
      {"fclose_ENOSPC", Job::kJoin, "fclose", "ENOSPC", OnOutput::kFails, {}},
      {"dup_EMFILE", Job::kJoin, "dup", "EMFILE", OnOutput::kAny, {}},
      {"fcntl_EIO", Job::kJoin, "fcntl", "EIO", OnOutput::kAny, {}},
      {"fcntl_EINTR", Job::kJoin, "fcntl", "EINTR", OnOutput::kAny, {}},
      {"flock_EIO", Job::kJoin, "flock", "EIO", OnOutput::kAny, {}},
      {"flock_EINTR", Job::kJoin, "flock", "EINTR", OnOutput::kAny, {}},
      {"flock_EAGAIN", Job::kJoin, "flock", "EAGAIN", OnOutput::kAny, {}},
      {"fstat_EIO", Job::kJoin, "fstat", "EIO", OnOutput::kAny, {}},
      {"stat_EIO", Job::kJoin, "stat", "EIO", OnOutput::kAny, {}},
      {"lseek_EIO", Job::kJoin, "lseek", "EIO", OnOutput::kAny, {}},
      {"read_EIO", Job::kJoin, "read", "EIO", OnOutput::kAny, {}},
      {"read_EINTR", Job::kJoin, "read", "EINTR", OnOutput::kAny, {}},
      {"read_EAGAIN", Job::kJoin, "read", "EAGAIN", OnOutput::kAny, {}},
      {"read_short", Job::kJoin, "read", "short", OnOutput::kAny, {}},
      {"fread_EIO", Job::kJoin, "fread", "EIO", OnOutput::kAny, {}},
      {"fread_short", Job::kJoin, "fread", "short", OnOutput::kAny, {}},
      {"write_EIO", Job::kJoin, "write", "EIO", OnOutput::kFails, {}},
      {"write_ENOSPC", Job::kJoin, "write", "ENOSPC", OnOutput::kFails, {}},
      {"write_EINTR", Job::kJoin, "write", "EINTR", OnOutput::kAny, {}},
      {"write_EAGAIN", Job::kJoin, "write", "EAGAIN", OnOutput::kFails, {}},
      {"write_short", Job::kJoin, "write", "short", OnOutput::kAny, {}},
      {"fwrite_EIO", Job::kJoin, "fwrite", "EIO", OnOutput::kFails, {}},
      {"fwrite_ENOSPC", Job::kJoin, "fwrite", "ENOSPC", OnOutput::kFails, {}},
      {"fwrite_short", Job::kJoin, "fwrite", "short", OnOutput::kFails, {}},
      {"fflush_EIO", Job::kJoin, "fflush", "EIO", OnOutput::kFails, {}},
      {"fflush_ENOSPC", Job::kJoin, "fflush", "ENOSPC", OnOutput::kFails, {}},
      {"fdatasync_EIO", Job::kJoin, "fdatasync", "EIO", OnOutput::kFails, {}},
      {"fdatasync_EROFS", Job::kJoin, "fdatasync", "EROFS", OnOutput::kFails, {}},
      {"fdatasync_EINTR", Job::kJoin, "fdatasync", "EINTR", OnOutput::kAny, {}},
      {"fdatasync_EINVAL", Job::kJoin, "fdatasync", "EINVAL", OnOutput::kFails, {}},
      {"ftruncate_EIO", Job::kJoin, "ftruncate", "EIO", OnOutput::kAny, {}},
      {"ftruncate_EROFS", Job::kJoin, "ftruncate", "EROFS", OnOutput::kAny, {}},
      {"sync_file_range_EIO", Job::kJoin, "sync_file_range", "EIO", OnOutput::kFails, {}},
      {"direct_splice_EIO", Job::kDirect, "splice", "EIO", OnOutput::kFails, {}},
      {"direct_splice_EINTR", Job::kDirect, "splice", "EINTR", OnOutput::kAny, {}},
      {"direct_splice_EAGAIN", Job::kDirect, "splice", "EAGAIN", OnOutput::kFails, {}},
      {"direct_splice_short", Job::kDirect, "splice", "short", OnOutput::kAny, {}},
      {"direct_pipe_EMFILE", Job::kDirect, "pipe", "EMFILE", OnOutput::kAny, {}},
      {"direct_fcntl_EIO", Job::kDirect, "fcntl", "EIO", OnOutput::kAny, {}},
      {"direct_fstat_EIO", Job::kDirect, "fstat", "EIO", OnOutput::kAny, {}},
      {"direct_read_EIO", Job::kDirect, "read", "EIO", OnOutput::kAny, {}},
      {"direct_read_short", Job::kDirect, "read", "short", OnOutput::kAny, {}},
      {"direct_write_EIO", Job::kDirect, "write", "EIO", OnOutput::kFails, {}},
      {"direct_write_ENOSPC", Job::kDirect, "write", "ENOSPC", OnOutput::kFails, {}},
      {"direct_write_short", Job::kDirect, "write", "short", OnOutput::kAny, {}},
      {"earlier_open_EIO", Job::kJoinOverEarlier, "open", "EIO", OnOutput::kAny, {}},
      {"earlier_fopen_EIO", Job::kJoinOverEarlier, "fopen", "EIO", OnOutput::kAny, {}},
      {"earlier_fstat_EIO", Job::kJoinOverEarlier, "fstat", "EIO", OnOutput::kAny, {}},
      {"earlier_flock_EIO", Job::kJoinOverEarlier, "flock", "EIO", OnOutput::kAny, {}},
      {"earlier_dup_EMFILE", Job::kJoinOverEarlier, "dup", "EMFILE", OnOutput::kAny, {}},
      {"earlier_ftruncate_EIO", Job::kJoinOverEarlier, "ftruncate", "EIO", OnOutput::kAny, {}},
      {"earlier_close_EIO", Job::kJoinOverEarlier, "close", "EIO", OnOutput::kFails, {}},
      {"earlier_fcntl_EIO", Job::kJoinOverEarlier, "fcntl", "EIO", OnOutput::kAny, {}},
      {"followed_write_EIO", Job::kFollowed, "write", "EIO", OnOutput::kFails, {}},
      {"followed_write_ENOSPC", Job::kFollowed, "write", "ENOSPC", OnOutput::kFails, {}},
      {"followed_write_short", Job::kFollowed, "write", "short", OnOutput::kAny, {}},
      {"followed_fread_EIO", Job::kFollowed, "fread", "EIO", OnOutput::kAny, {}},
      {"followed_fstat_EIO", Job::kFollowed, "fstat", "EIO", OnOutput::kAny, {}},
      {"followed_direct_splice_EIO", Job::kFollowedDirect, "splice", "EIO", OnOutput::kFails, {}},
      {"followed_direct_splice_short", Job::kFollowedDirect, "splice", "short", OnOutput::kAny, {}},
  };
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, CallFaults, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace fixture
