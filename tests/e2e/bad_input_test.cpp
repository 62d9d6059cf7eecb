// Bad input, one row per case: every failure the program reports, every
// decision it takes where recordings, command lines or standard input are out
// of the ordinary, and garbage and truncated files. Each row names its input
// files, command line and standard input, and the status, standard output and
// output files it must end with. Every row also checks that each file that
// existed before the run is byte for byte unchanged, that the run creates no
// file besides the outputs it lists, and that nothing goes to standard error.
//
// The inputs kept from fuzzing (tests/fuzz/regressions) are replayed at the end
// against the real program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../fuzz/inputs.h"
#include "e2e.h"
#include "feeder.h"
#include "fixture.h"
#include "lines.h"
#include "outcome.h"

namespace fixture {
namespace {

namespace fs = std::filesystem;

// A count of zero or less yields an empty string; the mark rows use this to spell out one plus
// sign for each copied frame.
std::string Repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; i++) all += text;
  return all;
}

// ---- What the program prints, worked out from the files ---------------------

// The end of a completed cutting job to base "out": the line that ends the
// last input's marks, the summary and the length.
std::string Finish(int entries, uint32_t lengthSeconds) {
  // The leading line feed closes the line of progress marks and is expected even when no mark was
  // printed, as in the row with 79 entries. The zero suits recordings made without EPG chunks,
  // where nothing is stripped.
  return "\n" + Summary(size_t(entries), 0, lengthSeconds);
}

// The length a job reports when it copies consecutive frames first..last of a
// regular recording (40 ms apart): their play-time span, in whole seconds.
uint32_t LengthOf(int first, int last) { return uint32_t(last - first) * 40 / 1000; }

// ---- Rows ------------------------------------------------------------------

struct Expect {
  // The rows fill these members by position: words, input text, directory switch, status, output,
  // match, files. A member inserted anywhere but at the end would shift the values of the rows
  // below it.
  std::vector<std::string> args;
  std::string stdinText;
  // When set, the run gets an open directory as standard input and stdinText is not used.
  bool stdinIsDirectory = false;
  // A negative status accepts either 0 or 1, for a case whose outcome is not fixed; otherwise the
  // number must match exactly.
  int status = 1;
  std::string out;
  // How out is compared: the whole text by default, or just a part, the end or the last line where
  // the rest of the output is long or hard to predict.
  Match match = Match::kWhole;
  // Output files by name, with their size (or kAbsent, kAnySize). A run may
  // create no other file.
  std::vector<std::pair<std::string, int64_t>> files;
};

// The test's directory, where a row writes its input files.
class Scene {
 public:
  explicit Scene(std::string dir) : dir_(std::move(dir)) {}
  // The name carries its own suffix, so a recording "a" is reached as a.ts, a.nts and a.hmt.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes base.ts, base.nts and base.hmt; returns the header file's bytes.
  Bytes Write(const std::string& base, const Recording& rec) const {
    rec.Write(Path(base));
    // Read back from the disk rather than taken from the plan, so that a row works out the
    // expected header lines from the very bytes the program will see.
    return ReadFile(Path(base + ".hmt"));
  }
  // Rows call this after Write to replace one of the three files with damaged content; an empty
  // list leaves a file of zero bytes.
  void WriteBytes(const std::string& name, const Bytes& bytes) const { WriteFile(Path(name), bytes); }
  // A directory under a file's name makes opening or creating that file fail. A row that wants one
  // in place of a recording's file removes the file first, because the name is taken.
  void Directory(const std::string& name) const { fs::create_directory(Path(name)); }
  // Removing a name that does not exist is no error here, so a mistyped name would leave the
  // recording whole and show up only as an unexpected result of the run.
  void Remove(const std::string& name) const { fs::remove(Path(name)); }

 private:
  std::string dir_;
};

// A regular recording of `frames` frames without EPG chunks, its frames kept
// small so that a run is quick.
Recording Regular(int frames, bool hd = false, uint32_t seed = 1) {
  RegularPlan plan;
  plan.frames = frames;
  plan.hd = hd;
  // Another seed gives a second input content of its own; the joining rows pass 2 and 3 for their
  // later recordings.
  plan.seed = seed;
  // At the chunk size of 192 bytes, 300 to 1500 bytes make a frame of roughly two to eight chunks.
  // StreamEndingInsideAChunkStep relies on the lower bound.
  plan.minFrameSize = 300;
  plan.maxFrameSize = 1500;
  return MakeRegular(plan);
}

// The three output files of a job to base "out" that stopped once the
// preparation had written the header: stream and index empty, the header
// written with the first input's header size.
std::vector<std::pair<std::string, int64_t>> Prepared(const Bytes& hmt) {
  // The header is written up to 40960 bytes at most: one of 2000 bytes is expected back with 2000,
  // one of 50000 with 40960.
  return {{"out.ts", 0}, {"out.nts", 0}, {"out.hmt", int64_t(hmt.size() < 40960 ? hmt.size() : 40960)}};
}
// For jobs refused before any output file may remain. The names are listed as absent, so a
// leftover fails by name even where a row has no other check on it.
const std::vector<std::pair<std::string, int64_t>> kNoOutput = {
    {"out.ts", kAbsent}, {"out.nts", kAbsent}, {"out.hmt", kAbsent}};
std::vector<std::pair<std::string, int64_t>> Completed(int entries, bool hd = false) {
  // The index size follows from the entry count, 32 bytes for an SD entry and 64 for an HD one: 40
  // SD entries must leave exactly 1280 bytes. Stream and header need only exist.
  return {{"out.ts", kAnySize}, {"out.nts", int64_t(entries) * (hd ? 64 : 32)}, {"out.hmt", kAnySize}};
}
std::vector<std::pair<std::string, int64_t>> Started() {
  // For a run that writes its outputs but whose sizes depend on garbage input; the three files
  // must exist, whatever they hold.
  return {{"out.ts", kAnySize}, {"out.nts", kAnySize}, {"out.hmt", kAnySize}};
}

// The first frame after `from` whose position lies off the chunk grid by at
// least two bytes, so that the stream can end inside its first piece.
int OffGridFrame(const Recording& rec, int from) {
  // The search has no upper limit, so the recording must hold a frame off the grid at or after the
  // given one. Callers start at 5, so that several whole frames come before the damage.
  for (int k = from;; k++) {
    uint64_t within = rec.entries[size_t(k)].position % kChunkSize;
    // A remainder of 0 would mean a frame without a first piece. With 189 the piece up to the next
    // chunk boundary is 192 - 189 = 3 bytes long, so a stream cut one byte into the frame still
    // ends inside that piece.
    if (within >= 1 && within <= 189) return k;
  }
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  // The standard fixes the output of this generator for a given seed, so the garbage is the same
  // on every machine. A distribution object would not give that guarantee.
  std::mt19937 random(seed);
  Bytes bytes(size);
  // Takes the low eight bits of each 32-bit number, one number for each byte.
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

struct Row {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  // Called inside the test, not while the table is built, because it writes the input files into
  // the directory of the test that runs it. What it returns can therefore depend on those files.
  std::function<Expect(const Scene&)> make;
};

// Test listings name a case by its name rather than by its bytes.
void PrintTo(const Row& c, std::ostream* os) { *os << c.name; }

const std::vector<Row>& Rows() {
  // Built once, on the first call, and kept for the whole run. The functions capture nothing and
  // get their directory as an argument, so no case shares state with another.
  static const std::vector<Row> rows = {
      // ---- The command line ----
      {"NoWordAfterTheProgramName",
       [](const Scene&) { return Expect{{}, "", false, 1, kUsageLine, Match::kWhole, kNoOutput}; }},
      {"EleventhInput",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         std::vector<std::string> args;
         // Ten inputs are within the limit and the eleventh is refused. The expected text holds no
         // header line, so the refusal comes before the first header is read.
         for (int i = 0; i < 11; i++) args.insert(args.end(), {"-in", "a"});
         return Expect{args, "", false, 1, "Too many input files\n", Match::kWhole, kNoOutput};
       }},
      {"ThirtyThirdCutInAnIndexJob",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         // One time cut and 32 more make 33: both kinds of cut count towards the same limit, and
         // it holds without an output name too.
         return Expect{Concat({"-in", "a", "-cut", "1", "2"}, Cuts(32)), "", false, 1,
                       "Too many cut points\n", Match::kWhole, {}};
       }},
      {"ThirtyThirdCutInACuttingJob",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         return Expect{Concat({"-in", "a", "-out", "out"}, Cuts(33)), "", false, 1,
                       "Too many cut points\n", Match::kWhole, kNoOutput};
       }},
      {"NoInput",
       [](const Scene&) {
         // The words are all valid, but without an input there is nothing to list or cut, and the
         // output name alone must not create a file.
         return Expect{{"-out", "out", "-dump"}, "", false, 1, "No input files\n", Match::kWhole,
                       kNoOutput};
       }},
      {"FirstHeaderMissing",
       [](const Scene&) {
         // None of the three files exists; the header is the one reported, because it is opened
         // first.
         return Expect{{"-in", "a"}, "", false, 1, "Can't open a.hmt\n", Match::kWhole, {}};
       }},
      {"FirstIndexMissingInAnIndexJob",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         s.Remove("a.nts");
         // The header lines come out before the index is opened, so they precede the error.
         return Expect{{"-in", "a"}, "", false, 1, HeaderLines(hmt) + "Can't open a.nts\n",
                       Match::kWhole, {}};
       }},
      {"InputOptionWithoutItsName",
       [](const Scene&) {
         return Expect{{"-in"}, "", false, 1, "Missing argument for -in\n", Match::kWhole, {}};
       }},
      {"OutputOptionAtTheEndAsTyped",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         // Option names are recognised in any mix of upper and lower case, while the message
         // repeats the word as it was typed.
         return Expect{{"-in", "a", "-OUT"}, "", false, 1, "Missing argument for -OUT\n",
                       Match::kWhole, kNoOutput};
       }},
      {"InputNamedLikeTheOutputOptionAtTheEnd",
       [](const Scene&) {
         // The complaint is about the last word, which has nothing after it, and not about -in,
         // which has a word following.
         return Expect{{"-in", "-out"}, "", false, 1, "Missing argument for -out\n", Match::kWhole, {}};
       }},
      {"TimeCutWithOneWord",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         return Expect{{"-in", "a", "-cut", "5"}, "", false, 1, "Missing argument for -cut\n",
                       Match::kWhole, {}};
       }},
      {"FrameCutWithOneWord",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         // A cut takes two words; one alone counts as a missing argument, and the output files are
         // not created.
         return Expect{{"-in", "a", "-out", "out", "-CutFrames", "5"}, "", false, 1,
                       "Missing argument for -CutFrames\n", Match::kWhole, kNoOutput};
       }},
      {"BookmarkOptionAtTheEnd",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         return Expect{{"-in", "a", "-addBookMark"}, "", false, 1,
                       "Missing argument for -addBookMark\n", Match::kWhole, {}};
       }},
      {"TimeslipOptionAtTheEnd",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         return Expect{{"-in", "a", "-TSR"}, "", false, 1, "Missing argument for -TSR\n",
                       Match::kWhole, {}};
       }},
      {"InputNameOf508Characters",
       [](const Scene&) {
         std::string name(508, 'n');
         // 508 characters is the first length refused. The message repeats the name in full, and
         // no attempt to open the header is reported.
         return Expect{{"-in", name}, "", false, 1, "Name too long: " + name + "\n", Match::kWhole, {}};
       }},
      {"OutputNameOf508CharactersBeforeAnyFileIsOpened",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         std::string name(508, 'o');
         // The recording is there and readable, yet no header line is expected: the length of the
         // output name is checked before the input is opened.
         return Expect{{"-in", "a", "-out", name}, "", false, 1, "Name too long: " + name + "\n",
                       Match::kWhole, {}};
       }},
      {"InputNameOf507CharactersIsTaken",
       [](const Scene&) {
         std::string name(507, 'n');
         // One character fewer passes the length check, so the run goes on to the header and fails
         // only because no such file exists.
         return Expect{{"-in", name}, "", false, 1, "Can't open " + name + ".hmt\n", Match::kWhole, {}};
       }},
      {"ThirtyThreeBookmarksToAddInAnIndexJob",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         std::vector<std::string> args = {"-in", "a"};
         for (int i = 0; i < 33; i++) args.insert(args.end(), {"-addBookMark", std::to_string(i + 1)});
         // Without an output the bookmarks to add have nowhere to go, so going over the limit is
         // neither reported nor an error. The row below gives the same 33 to a cutting job.
         return Expect{args, "", false, 0, HeaderLines(hmt), Match::kWhole, {}};
       }},
      {"ThirtyThreeBookmarksToAddInACuttingJob",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         std::vector<std::string> args = {"-in", "a", "-out", "out"};
         for (int i = 0; i < 33; i++) args.insert(args.end(), {"-addBookMark", std::to_string(i + 1)});
         // The header is read and printed before the bookmarks are counted. The message ends
         // without a line feed, and the comparison of the whole text depends on that.
         return Expect{args, "", false, 1, HeaderLines(hmt) + "Exceeded max bookmarks",
                       Match::kWhole, kNoOutput};
       }},

      // ---- Standard input ----
      {"UnknownCommand",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // Commands are read after the preparation, so the output files already exist when one is
         // refused: hence Prepared here, where an error on the command line leaves no output.
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "-stop\n", false, 1,
                       HeaderLines(hmt) + "Invalid input on STDIN: -stop\n", Match::kWhole, Prepared(hmt)};
       }},
      {"ThirtyThirdCutFromACommand",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // The command line uses up all 32 places, so the first cut arriving on standard input is
         // one too many. The limit covers both sources together.
         return Expect{Concat({"-in", "a", "-out", "out", "-stdin"}, Cuts(32)), "-cutFrames 1 2\n",
                       false, 1, HeaderLines(hmt) + "Too many cut points\n", Match::kWhole,
                       Prepared(hmt)};
       }},
      {"EndBeyondTheEntriesIsCutBack",
       [](const Scene& s) {
         s.Write("a", Regular(40));
         // 700 exceeds the 40 entries by 660, and the copy stops at 40 with status 0. Only this
         // line is searched for, because the debug output prints much more around it.
         return Expect{{"-in", "a", "-out", "out", "-stdin", "-DebugOutput"}, "-chkptFrame 700\n",
                       false, 0, "End frame: 700 exceeds nts frame count: 40 by 660\n",
                       Match::kContains, Completed(40)};
       }},
      {"EmptyAndBlankLinesArePassedOver",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // Blanks and commas only separate words, so the second line holds none. The third keeps
         // frames 0 to 29, a span of 29 * 40 = 1160 ms, reported as 1 second.
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "\n , ,\n-endFrame 30\n", false, 0,
                       HeaderLines(hmt) + Finish(30, LengthOf(0, 29)), Match::kWhole, Completed(30)};
       }},
      {"FrameCutLackingItsEnd",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // The line is echoed without its missing part, and nothing has been copied yet, so stream
         // and index are still empty.
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "-cutFrames 10\n", false, 1,
                       HeaderLines(hmt) + "Invalid input on STDIN: -cutFrames 10\n", Match::kWhole, Prepared(hmt)};
       }},
      {"EndFrameLackingItsNumber",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "-endFrame\n", false, 1,
                       HeaderLines(hmt) + "Invalid input on STDIN: -endFrame\n", Match::kWhole, Prepared(hmt)};
       }},
      {"CheckpointLackingItsTime",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // The comma after the blanks is a separator and not a time. The message echoes the line
         // untouched, both blanks and the comma included.
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "-chkpt  ,\n", false, 1,
                       HeaderLines(hmt) + "Invalid input on STDIN: -chkpt  ,\n", Match::kWhole, Prepared(hmt)};
       }},
      {"EndWithCarriageReturnAndNoNumber",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // The carriage return does not count as an argument, and the echoed line has lost it, so
         // input with CR LF line ends gives the same message as plain input.
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "-end\r\n", false, 1,
                       HeaderLines(hmt) + "Invalid input on STDIN: -end\n", Match::kWhole, Prepared(hmt)};
       }},
      {"StandardInputThatCantBeRead",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // The text stays empty and the switch for a directory is on: the read itself must fail,
         // which has to be told apart from an ordinary end of input.
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "", true, 1,
                       HeaderLines(hmt) + "Read failure on STDIN\n", Match::kWhole, Prepared(hmt)};
       }},
      {"TimeBehindTheCopyCopiesNothingTwice",
       [](const Scene& s) {
         // Once all 50 frames are copied, the time of -chkpt converts to the
         // last entry, 49, behind the copy.
         Bytes hmt = s.Write("a", Regular(50));
         // The count of 50, in the summary as well as in the size of the index, is what would
         // reveal a frame copied a second time.
         return Expect{{"-in", "a", "-out", "out", "-stdin"},
                       "-chkptFrame 50\n-chkpt 10\n-endFrame 50\n", false, 0,
                       HeaderLines(hmt) + Finish(50, LengthOf(0, 49)), Match::kWhole, Completed(50)};
       }},
      {"LastLineWithoutLineFeedIsNotCarriedOut",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // Had the unfinished line been obeyed, the job would have stopped at 20 entries. Instead
         // the end of input lets the copy run through all 50.
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "-endFrame 20", false, 0,
                       HeaderLines(hmt) + Finish(50, LengthOf(0, 49)), Match::kWhole, Completed(50)};
       }},

      // ---- The cutting job's files ----
      {"OutputStreamCantBeCreated",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         // The directory "nowhere" does not exist, and the check on new names makes sure the
         // program does not create it.
         return Expect{{"-in", "a", "-out", "nowhere/out"}, "", false, 1,
                       HeaderLines(hmt) + "Can't open nowhere/out.ts\n", Match::kWhole, {}};
       }},
      {"OutputIndexCantBeCreated",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         // The directory blocks the second of the three outputs. It existed before the run, so it
         // counts as a known name and is left out of the list below.
         s.Directory("out.nts");
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Can't open out.nts\n", Match::kWhole,
                       {{"out.ts", kAbsent}, {"out.hmt", kAbsent}}};
       }},
      {"OutputHeaderCantBeCreated",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         // The same obstacle at the header, and neither of the other two outputs may be left
         // behind by the failed start.
         s.Directory("out.hmt");
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Can't open out.hmt\n", Match::kWhole,
                       {{"out.ts", kAbsent}, {"out.nts", kAbsent}}};
       }},
      {"FirstIndexMissingInACuttingJob",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         // Here the missing file stops a cutting job, and the list of absent files proves that the
         // inputs are opened before any output is left on the disk.
         s.Remove("a.nts");
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Can't open a.nts\n", Match::kWhole, kNoOutput};
       }},
      {"FirstStreamMissing",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         s.Remove("a.ts");
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Can't open a.ts\n", Match::kWhole, kNoOutput};
       }},
      {"LaterHeaderMissing",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         s.Write("b", Regular(20, false, 2));
         s.Remove("b.hmt");
         // Only the first input's header lines are printed. The later input is already found
         // missing before the copy of the first begins, so no half-finished output remains.
         return Expect{{"-in", "a", "-in", "b", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Can't open b.hmt\n", Match::kWhole, kNoOutput};
       }},
      {"LaterIndexMissing",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         s.Write("b", Regular(20, false, 2));
         s.Remove("b.nts");
         return Expect{{"-in", "a", "-in", "b", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Can't open b.nts\n", Match::kWhole, kNoOutput};
       }},
      {"LaterStreamMissing",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         s.Write("b", Regular(20, false, 2));
         s.Remove("b.ts");
         // The second stream would be needed only after the 50 frames of the first, yet its
         // absence is reported up front.
         return Expect{{"-in", "a", "-in", "b", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Can't open b.ts\n", Match::kWhole, kNoOutput};
       }},
      {"TimeslipCutIsTheThirtyThird",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", TwoSections(60, 19));
         // Taking a section uses a cut place of its own, so 32 typed cuts, acceptable by
         // themselves, become 33. Unlike the typed cuts, this one is counted after the header has
         // been printed.
         return Expect{Concat({"-in", "a", "-out", "out", "-TSR", "0"}, Cuts(32)), "", false, 1,
                       HeaderLines(hmt) + "Too many cut points\n", Match::kWhole, kNoOutput};
       }},
      {"OutputNamesTheInput",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         // No output list is needed: the three files exist already, and the comparison of their
         // bytes before and after the run shows whether one was truncated.
         return Expect{{"-in", "a", "-out", "a"}, "", false, 1,
                       HeaderLines(hmt) + "Output would overwrite input a.ts\n", Match::kWhole, {}};
       }},
      {"OutputNamesALaterInput",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         s.Write("b", Regular(10, false, 2));
         // The output is compared with every input and not just the first; the message names the
         // later one.
         return Expect{{"-in", "a", "-in", "b", "-out", "b"}, "", false, 1,
                       HeaderLines(hmt) + "Output would overwrite input b.ts\n", Match::kWhole, {}};
       }},
      {"OutputIndexIsAHardLinkToTheInputIndex",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         // Both names lead to the same file, so comparing names would not notice it, and opening
         // out.nts for writing would empty the input's index.
         fs::create_hard_link(s.Path("a.nts"), s.Path("out.nts"));
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Output would overwrite input a.nts\n", Match::kWhole,
                       {{"out.ts", kAbsent}, {"out.hmt", kAbsent}}};
       }},
      {"OutputHeaderIsASymbolicLinkToTheInputHeader",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         // The target is relative and resolves in the link's own directory. The snapshot passes
         // over links, but a write through this one would change a.hmt, which is compared.
         fs::create_symlink("a.hmt", s.Path("out.hmt"));
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Output would overwrite input a.hmt\n", Match::kWhole,
                       {{"out.ts", kAbsent}, {"out.nts", kAbsent}}};
       }},
      {"FewerThan80EntriesShowNoMarks",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(79));
         // 79 entries are one short of the first count that shows progress marks, so only the line
         // feed of Finish stands before the summary.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       HeaderLines(hmt) + Finish(79, LengthOf(0, 78)), Match::kWhole, Completed(79)};
       }},
      {"EightyEntriesMarkEveryFrame",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(80));
         // At 80 entries each frame gives one mark. Together with the row above this pins the
         // limit from both sides.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       HeaderLines(hmt) + Repeat("+", 80) + Finish(80, LengthOf(0, 79)),
                       Match::kWhole, Completed(80)};
       }},
      {"EmptyIndexLeavesNothingToKeep",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         s.WriteBytes("a.nts", {});
         // Header and stream are intact; only the index was emptied. The job is refused rather
         // than completed with an empty result.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       HeaderLines(hmt) + "Nothing left to keep: a.nts holds no frame\n", Match::kWhole,
                       kNoOutput};
       }},
      {"EmptyIndexWithATimeCut",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         s.WriteBytes("a.nts", {});
         // The start 10 is printed as 1.0 seconds, so these words count tenths of a second.
         // Looking up its frame needs an entry, and the error lands on the line already begun.
         return Expect{{"-in", "a", "-out", "out", "-cut", "10", "20"}, "", false, 1,
                       HeaderLines(hmt) + "cut at 1.0 seconds =GetFrameDataIn called with invalid data\n",
                       Match::kWhole, kNoOutput};
       }},

      {"InvertedCutIsRefusedBeforeAnyFile",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // The second cut merely runs past the end, which is allowed, as the next row shows, so
         // the message must name the first. The length shown is 49 * 40 = 1960 ms, cut down to 1.9
         // seconds.
         return Expect{{"-in", "a", "-out", "out", "-noAlignCuts", "-cutframes", "30", "10",
                        "-cutframes", "40", "5000"},
                       "", false, 1,
                       HeaderLines(hmt) +
                           "Cut ends before it starts: -cutframes 30 10 (input 0:00:01.9, 50 frames)\n",
                       Match::kWhole, kNoOutput};
       }},
      {"OverlongCutIsTaken",
       [](const Scene& s) {
         // [40, 5000) removes the entries from 40 on.
         Bytes hmt = s.Write("a", Regular(50));
         return Expect{{"-in", "a", "-out", "out", "-noAlignCuts", "-cutframes", "40", "5000"},
                       "", false, 0, HeaderLines(hmt) + Finish(40, LengthOf(0, 39)), Match::kWhole,
                       Completed(40)};
       }},

      // ---- Headers ----
      {"EmptyHeaderInAnIndexJob",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         s.WriteBytes("a.hmt", {});
         // Fields that the file does not hold read as zero, so an empty header describes an SD
         // recording without length or bookmarks, and the run succeeds.
         return Expect{{"-in", "a"}, "", false, 0, "progLen = 0s, 0 bookmarks, HD = 0\n",
                       Match::kWhole, {}};
       }},
      {"EmptyHeaderInACuttingJob",
       [](const Scene& s) {
         s.Write("a", Regular(50));
         s.WriteBytes("a.hmt", {});
         // The output header takes the size of the first input's, here zero bytes, while 50
         // entries of 32 bytes are still copied.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       "progLen = 0s, 0 bookmarks, HD = 0\n" + Finish(50, LengthOf(0, 49)),
                       Match::kWhole, {{"out.ts", kAnySize}, {"out.nts", 50 * 32}, {"out.hmt", 0}}};
       }},
      {"HeaderOf100Bytes",
       [](const Scene& s) {
         s.Write("a", Regular(50));
         Bytes hmt = ReadFile(s.Path("a.hmt"));
         // The file is cut off before the length, the bookmarks and the HD mark, so the same zeros
         // are printed, and the output header stays at 100 bytes.
         hmt.resize(100);
         s.WriteBytes("a.hmt", hmt);
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       "progLen = 0s, 0 bookmarks, HD = 0\n" + Finish(50, LengthOf(0, 49)),
                       Match::kWhole, {{"out.ts", kAnySize}, {"out.nts", 50 * 32}, {"out.hmt", 100}}};
       }},
      {"HeaderEndingJustAfterTheHDMark",
       [](const Scene& s) {
         Recording rec = Regular(100, true);
         // The mark is the very last byte of the file. If it were missed, the 6400 bytes of the
         // index would count as 200 SD entries instead of 100 HD ones.
         rec.header.size = hmt::kHDFlag + 1;
         s.Write("a", rec);
         return Expect{{"-in", "a", "-DebugOutput"}, "", false, 0,
                       "HD = 1\nnts file size 6400\nRead 100 entries from nts\n", Match::kEnd, {}};
       }},
      {"HeaderLargerThanTheImage",
       [](const Scene& s) {
         Recording rec = Regular(50);
         // Larger than the 40960 bytes that are kept of a header: the run works normally, and the
         // output header ends at that size.
         rec.header.size = 50000;
         Bytes hmt = s.Write("a", rec);
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       HeaderLines(hmt) + Finish(50, LengthOf(0, 49)), Match::kWhole,
                       {{"out.ts", kAnySize}, {"out.nts", 50 * 32}, {"out.hmt", 40960}}};
       }},
      {"HeaderIsADirectory",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         s.Remove("a.hmt");
         // The name can be opened, but it is not a file with content, so it is refused by its kind
         // and not as missing.
         s.Directory("a.hmt");
         return Expect{{"-in", "a"}, "", false, 1, "Not a regular file: a.hmt\n", Match::kWhole, {}};
       }},
      {"HeaderCounting40BookmarksFirstSet",
       [](const Scene& s) {
         Recording rec = Regular(100);
         rec.header.bookmarks = {50};
         // The count claims more bookmarks than the header stores. An index job lists the one that
         // is set, reports the limit without a line feed and still ends with status 0.
         rec.header.bookmarkCount = 40;
         s.Write("a", rec);
         return Expect{{"-in", "a"}, "", false, 0,
                       "Found bookmark at - 50\nExceeded max bookmarksprogLen = 4s, 40 bookmarks, HD = 0\n",
                       Match::kWhole, {}};
       }},
      {"HeaderCounting40BookmarksFirstZero",
       [](const Scene& s) {
         Recording rec = Regular(100);
         // With a zero in first place neither the bookmark 50 behind it nor the message about the
         // limit is expected, though the count of 40 is printed as it stands.
         rec.header.bookmarks = {0, 50};
         rec.header.bookmarkCount = 40;
         s.Write("a", rec);
         return Expect{{"-in", "a"}, "", false, 0, "progLen = 4s, 40 bookmarks, HD = 0\n",
                       Match::kWhole, {}};
       }},
      {"BookmarkToAddOnAHeaderCounting40",
       [](const Scene& s) {
         Recording rec = Regular(100);
         rec.header.bookmarks = {50};
         rec.header.bookmarkCount = 40;
         Bytes hmt = s.Write("a", rec);
         // The same count that an index job passes with status 0 is fatal once a bookmark is to be
         // added to it.
         return Expect{{"-in", "a", "-out", "out", "-addBookMark", "5"}, "", false, 1,
                       HeaderLines(hmt) + "Exceeded max bookmarks", Match::kWhole, kNoOutput};
       }},
      {"TwoBookmarksToAddOnAHeaderCounting31",
       [](const Scene& s) {
         Recording rec = Regular(100);
         // 31 stored bookmarks and two added ones make 33, one over the limit of 32; neither
         // source exceeds it alone.
         for (uint32_t b = 1; b <= 31; b++) rec.header.bookmarks.push_back(b);
         Bytes hmt = s.Write("a", rec);
         return Expect{{"-in", "a", "-out", "out", "-addBookMark", "1", "-addBookMark", "2"}, "",
                       false, 1, HeaderLines(hmt) + "Exceeded max bookmarks", Match::kWhole,
                       kNoOutput};
       }},
      {"BookmarkCutsWithoutBookmarks",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // Cuts at bookmarks that do not exist are an error, not a plain copy of the whole
         // recording.
         return Expect{{"-in", "a", "-out", "out", "-cutBookMarks"}, "", false, 1,
                       HeaderLines(hmt) + "No bookmarks\n", Match::kWhole, kNoOutput};
       }},
      {"BookmarkCutsUseTheFirst32Of40",
       [](const Scene& s) {
         // Bookmark b (seconds) falls on frame 25 b. Cuts from the first 32:
         // [0, b0), [b1, b2), ..., [b31, N): 16 kept stretches of 25 frames.
         Recording rec = Regular(1100);
         // Kept are frames 25 to 49, 75 to 99 and so on up to 775 to 799, which makes 16 * 25 =
         // 400 entries. Bookmarks 33 to 40, from frame 825 on, play no part.
         for (uint32_t b = 1; b <= 40; b++) rec.header.bookmarks.push_back(b);
         s.Write("a", rec);
         // Alignment is switched off so that the cuts fall exactly on the frames of the bookmarks;
         // otherwise the count of 400 could not be worked out this way.
         return Expect{{"-in", "a", "-out", "out", "-cutBookMarks", "-noAlignCuts"}, "", false, 0,
                       "Wrote 400 entries to out. Stripped 0 packets (0k) of EPG data\n"
                       "New Program Length = 15s\n",
                       Match::kEnd, Completed(400)};
       }},
      {"JoinOfSDAndHD",
       [](const Scene& s) {
         Bytes sd = s.Write("a", Regular(50));
         Bytes hd = s.Write("h", Regular(20, true, 2));
         // The two kinds have index entries of different sizes, 32 and 64 bytes, so one output
         // index could not hold both. Only the first input's header lines appear before the
         // refusal.
         return Expect{{"-in", "a", "-in", "h", "-out", "out"}, "", false, 1,
                       HeaderLines(sd) + "Can't join HD and SD recordings\n", Match::kWhole, kNoOutput};
       }},
      {"JoinOfHDAndSD",
       [](const Scene& s) {
         Bytes hd = s.Write("h", Regular(50, true, 2));
         Bytes sd = s.Write("a", Regular(20));
         // The same pair the other way round, because the first input decides which kind the later
         // ones must match.
         return Expect{{"-in", "h", "-in", "a", "-out", "out"}, "", false, 1,
                       HeaderLines(hd) + "Can't join HD and SD recordings\n", Match::kWhole, kNoOutput};
       }},
      // Another programme: a video or an audio PID that both headers name
      // and that differs, at any later input. Refused before any file.
      {"JoinOfAnotherVideoPID",
       [](const Scene& s) {
         Bytes a = s.Write("a", Regular(50));
         Recording other = Regular(20, false, 2);
         // Hexadecimal 41 is the 65 in the message, which prints PIDs in decimal. The audio PID
         // stays the same, so the video PID alone causes the refusal.
         other.header.videoPid = 0x0041;
         s.Write("b", other);
         return Expect{{"-in", "a", "-in", "b", "-out", "out"}, "", false, 1,
                       HeaderLines(a) + "Can't join recordings with different PIDs: a (video 256, audio 257) and b "
                                        "(video 65, audio 257)\n",
                       Match::kWhole, kNoOutput};
       }},
      {"JoinOfAnotherAudioPIDAsThirdInput",
       [](const Scene& s) {
         Bytes a = s.Write("a", Regular(50));
         s.Write("b", Regular(20, false, 2));
         Recording other = Regular(20, false, 3);
         // The second input matches and the third does not: the message pairs c with a, the first
         // input, and shows 0x0102 as 258.
         other.header.audioPid = 0x0102;
         s.Write("c", other);
         return Expect{{"-in", "a", "-in", "b", "-in", "c", "-out", "out"}, "", false, 1,
                       HeaderLines(a) + "Can't join recordings with different PIDs: a (video 256, audio 257) and c "
                                        "(video 256, audio 258)\n",
                       Match::kWhole, kNoOutput};
       }},
      // A header that names no audio (0) is no other programme.
      {"JoinOfARecordingWithoutAudio",
       [](const Scene& s) {
         s.Write("a", Regular(50));
         Recording silent = Regular(20, false, 2);
         silent.header.audioPid = 0;
         s.Write("b", silent);
         // 50 and 20 entries add up to 70. At 40 ms a frame this lies between 2 and 3 seconds,
         // reported as 2.
         return Expect{{"-in", "a", "-in", "b", "-out", "out"}, "", false, 0,
                       "Wrote 70 entries to out. Stripped 0 packets (0k) of EPG data\nNew Program Length = 2s\n",
                       Match::kEnd, Completed(70)};
       }},

      // ---- Index entries ----
      {"NegativeCutEndFromACommand",
       [](const Scene& s) {
         // Not counted back: the end lies before the start.
         Bytes hmt = s.Write("a", Regular(50));
         // The line is refused as invalid, with its numbers as typed. On the command line a
         // negative frame number is counted back from the end instead, as the rows further down
         // show.
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "-cutFrames 10 -5\n", false, 1,
                       HeaderLines(hmt) + "Invalid input on STDIN: -cutFrames 10 -5\n",
                       Match::kWhole, Prepared(hmt)};
       }},
      {"NegativeCutFromACommand",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // The start -10 lies before the end -5, so the order is acceptable and the line is not
         // rejected as invalid. The failure comes later, when the frame is looked up.
         return Expect{{"-in", "a", "-out", "out", "-stdin"}, "-cutFrames -10 -5\n", false, 1,
                       HeaderLines(hmt) + "GetFrameDataIn called with invalid data\n",
                       Match::kWhole, Prepared(hmt)};
       }},
      {"NegativeCutEndBeyondTheCount",
       [](const Scene& s) {
         // Counted back, the end still lies before the start.
         Bytes hmt = s.Write("a", Regular(50));
         // Counted back from 50 frames, -2000 becomes -1950, which is below the start 10. The
         // message shows the number as typed and not the converted one.
         return Expect{{"-in", "a", "-out", "out", "-cutframes", "10", "-2000"}, "", false, 1,
                       HeaderLines(hmt) +
                           "Cut ends before it starts: -cutframes 10 -2000 (input 0:00:01.9, 50 frames)\n",
                       Match::kWhole, kNoOutput};
       }},
      {"NegativeCutBeyondTheCount",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         // Counted back, the cut runs from -2950 to -1950. Its ends are in order, so the check for
         // an inverted cut passes and the frame lookup refuses it.
         return Expect{{"-in", "a", "-out", "out", "-cutframes", "-3000", "-2000"}, "", false, 1,
                       HeaderLines(hmt) + "GetFrameDataIn called with invalid data\n",
                       Match::kWhole, kNoOutput};
       }},
      {"TimeslipIndexShorterThanItsHeader",
       [](const Scene& s) {
         s.Write("a", Regular(10));
         // Read as plain SD entries, 500 bytes would give 15 of them. With -TSR the index is
         // expected to begin with a header that these bytes do not even fill, so no entry is left.
         s.WriteBytes("a.nts", Bytes(500, 0x55));
         return Expect{{"-in", "a", "-TSR", "0", "-DebugOutput"}, "", false, 0,
                       "nts file size 500\nRead 0 entries from nts\n", Match::kEnd, {}};
       }},
      {"IndexEndingInAPartEntry",
       [](const Scene& s) {
         s.Write("a", Regular(100));
         Bytes nts = ReadFile(s.Path("a.nts"));
         // 100 entries of 32 bytes and 5 more make 3205. The size is reported in full, while the
         // division into entries drops the rest.
         nts.resize(nts.size() + 5, 0x77);
         s.WriteBytes("a.nts", nts);
         return Expect{{"-in", "a", "-DebugOutput"}, "", false, 0,
                       "nts file size 3205\nRead 100 entries from nts\n", Match::kEnd, {}};
       }},
      {"ListingOfAnIndexThatCantBeRead",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(10));
         s.Remove("a.nts");
         s.Directory("a.nts");
         // The listing reads the index for itself, so it needs the same refusal as the cutting job
         // in the last row of the table.
         return Expect{{"-in", "a", "-dump"}, "", false, 1, HeaderLines(hmt) + "Not a regular file: a.nts\n",
                       Match::kWhole, {}};
       }},
      {"ListingLeavesOutAPartEntry",
       [](const Scene& s) {
         s.Write("a", Regular(100));
         Bytes nts = ReadFile(s.Path("a.nts"));
         // 31 bytes are one short of a whole entry, the longest remainder that must still be
         // ignored.
         nts.resize(nts.size() + 31, 0x66);
         s.WriteBytes("a.nts", nts);
         return Expect{{"-in", "a", "-dump"}, "", false, 0, "\t\nRead 100 entries from nts\n",
                       Match::kEnd, {}};
       }},
      {"IndexCutInsideItsLastEntry",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         Bytes nts = ReadFile(s.Path("a.nts"));
         // The fiftieth entry keeps just 22 of its 32 bytes and is dropped, so frames 0 to 48 are
         // copied although the stream holds one more.
         nts.resize(nts.size() - 10);
         s.WriteBytes("a.nts", nts);
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       HeaderLines(hmt) + Finish(49, LengthOf(0, 48)), Match::kWhole, Completed(49)};
       }},

      // ---- The stream ----
      {"StreamEndingInsideAFirstPiece",
       [](const Scene& s) {
         Recording rec = Regular(50);
         Bytes hmt = s.Write("a", rec);
         int k = OffGridFrame(rec, 5);
         Bytes ts = rec.stream;
         // Leaves a single byte of frame k. Its first piece, up to the next chunk boundary, is at
         // least 3 bytes long and so cannot be read in full.
         ts.resize(rec.entries[size_t(k)].position + 1);
         s.WriteBytes("a.ts", ts);
         // Frame k is dropped as a whole and counts neither in the summary nor in the index: k
         // entries remain, numbered 0 to k - 1. A stream that ends early is reported but leaves
         // the status at 0.
         return Expect{
             {"-in", "a", "-out", "out"}, "", false, 0,
             HeaderLines(hmt) +
                 Format("\nRead failure/EOF at frame %d skipping rest of file (endframe 50)\n", k) +
                 Finish(k, LengthOf(0, k - 1)),
             Match::kWhole, Completed(k)};
       }},
      {"StreamEndingInsideAChunkStep",
       [](const Scene& s) {
         Recording rec = Regular(50);
         Bytes hmt = s.Write("a", rec);
         int k = OffGridFrame(rec, 5);
         int64_t position = int64_t(rec.entries[size_t(k)].position);
         int64_t next = int64_t(rec.entries[size_t(k) + 1].position);
         // Rounds the position up to the next chunk boundary, where the first piece ends: 1000
         // becomes 1191 / 192 = 6 chunks, which is 1152.
         int64_t grid = (position + 191) / 192 * 192;
         Bytes ts = rec.stream;
         // The first piece is complete and the stream ends 100 bytes into the chunk after it. A
         // frame of at least 300 bytes has at least 300 - 191 = 109 bytes behind the boundary, so
         // the end still lies within frame k.
         ts.resize(size_t(grid) + 100);
         s.WriteBytes("a.ts", ts);
         // The message gives the frame's whole size as next - position, and what was still to be
         // written after the first piece as next - grid.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       HeaderLines(hmt) +
                           Format("\nRead failure/EOF within frame %d, readPosition %lld Fsize %lld, "
                                  "chunk 0, frameSize %lld, towrite %lld, skipping rest of file\n",
                                  k, (long long)position, (long long)ts.size(),
                                  (long long)(next - position), (long long)(next - grid)) +
                           Finish(k, LengthOf(0, k - 1)),
                       Match::kWhole, Completed(k)};
       }},
      {"EmptyStream",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         s.WriteBytes("a.ts", {});
         // No read failure is expected in the text. The job ends with status 0 and writes all
         // three outputs, stream and index with no bytes in them.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0, HeaderLines(hmt) + Finish(0, 0),
                       Match::kWhole, {{"out.ts", 0}, {"out.nts", 0}, {"out.hmt", kAnySize}}};
       }},
      {"StreamIsADirectory",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         s.Remove("a.ts");
         s.Directory("a.ts");
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1, HeaderLines(hmt) + "Not a regular file: a.ts\n",
                       Match::kWhole, kNoOutput};
       }},
      {"SpanEndingBeforeItsStart",
       [](const Scene& s) {
         Recording rec = Regular(50);
         // Frame 20 starts at least 20 * 300 = 6000 bytes into the recording, so taking away 1000
         // cannot wrap below zero.
         rec.entries[21].position = rec.entries[20].position - 1000;
         Bytes hmt = s.Write("a", rec);
         // The entry stored below the frame before it ends the recording.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       HeaderLines(hmt) + Finish(21, LengthOf(0, 20)), Match::kWhole, Completed(21)};
       }},
      {"ReadPositionBelowZero",
       [](const Scene& s) {
         Recording rec = Regular(50);
         // Sets the top bit, which makes the position negative when read as a signed 64-bit
         // offset. Here the bad entry is 20 itself, so 20 frames remain, against 21 in the row
         // above.
         rec.entries[20].position |= uint64_t(1) << 63;
         Bytes hmt = s.Write("a", rec);
         // A negative position lies below the frame before it: the recording
         // ends there.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       HeaderLines(hmt) + Finish(20, LengthOf(0, 19)), Match::kWhole, Completed(20)};
       }},

      // ---- Timeslip recordings ----
      {"NoEntryOfTheSectionReachesTheOverwrittenPosition",
       [](const Scene& s) {
         Recording rec = TwoSections(60, 19);
         // Every entry from 20 on now lies below the end of the section before it, so the search
         // for the first entry that was not overwritten runs to the end of the index, which counts
         // as no section.
         for (size_t k = 20; k < rec.entries.size(); k++) rec.entries[k].position = 0;
         Bytes hmt = s.Write("a", rec);
         return Expect{{"-in", "a", "-out", "out", "-TSR", "1"}, "", false, 1,
                       HeaderLines(hmt) + "No tsr section 1 in a.nts\n", Match::kWhole, kNoOutput};
       }},
      {"SectionTheIndexDoesNotHold",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", TwoSections(60, 19));
         return Expect{{"-in", "a", "-out", "out", "-TSR", "5"}, "", false, 1,
                       HeaderLines(hmt) + "No tsr section 5 in a.nts\n", Match::kWhole, kNoOutput};
       }},
      {"NegativeSection",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", TwoSections(60, 19));
         // The word after -TSR is taken as a number although it begins like an option, and the
         // section is then reported as not found.
         return Expect{{"-in", "a", "-out", "out", "-TSR", "-1"}, "", false, 1,
                       HeaderLines(hmt) + "No tsr section -1 in a.nts\n", Match::kWhole, kNoOutput};
       }},
      {"LowestSectionNumber",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", TwoSections(60, 19));
         // The smallest 32-bit integer, from which even 1 cannot be subtracted without overflow.
         // It must end in the same message as any other section that is not there.
         return Expect{{"-in", "a", "-out", "out", "-TSR", "-2147483648"}, "", false, 1,
                       HeaderLines(hmt) + "No tsr section -2147483648 in a.nts\n", Match::kWhole, kNoOutput};
       }},
      {"SyncScanRunsOutOfStream",
       [](const Scene& s) {
         Recording rec = Regular(30);
         // A value other than zero here in the first entry makes the job look for the offset
         // between index and stream. With 30 frames the stream ends before the scan has its 50
         // candidate chunks or has read 10000.
         for (Entry& e : rec.entries) e.e7 = 1;
         Bytes hmt = s.Write("a", rec);
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       "Failure to read .ts in timeslip offset scan\n", Match::kEnd, kNoOutput};
       }},
      {"SyncFindsNoMatch",
       [](const Scene& s) {
         Recording rec = Regular(100);
         for (size_t k = 0; k < rec.entries.size(); k++) {
           rec.entries[k].e7 = 1;
           // Entries 9600 bytes apart, while the frames in the stream are at most about 1500 bytes
           // long, so no run of distances agrees. The 7000 alone would not prevent a match, since
           // a constant shift is what the scan looks for.
           rec.entries[k].position = 7000 + k * 192 * 50;
         }
         Bytes hmt = s.Write("a", rec);
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       "Failed to find match between nts and ts for timeslip recording\n",
                       Match::kEnd, kNoOutput};
       }},
      {"SyncOnAnIndexOfFiveEntries",
       [](const Scene& s) {
         Recording rec = Regular(100);
         for (Entry& e : rec.entries) e.e7 = 1;
         // Five entries give just four distances, fewer than the 6 that must agree in succession.
         // The stream keeps all its 100 frames, so the scan fails for want of a match and not for
         // want of data.
         rec.entries.resize(5);
         Bytes hmt = s.Write("a", rec);
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       "Failed to find match between nts and ts for timeslip recording\n",
                       Match::kEnd, kNoOutput};
       }},

      // ---- Garbage ----
      {"GarbageHeader",
       [](const Scene& s) {
         s.Write("a", Regular(50));
         Bytes hmt = RandomBytes(2000, 11);
         hmt[hmt::kHDFlag] = 0;  // kept SD, so that the SD index fits it
         s.WriteBytes("a.hmt", hmt);
         // The expected header lines are worked out from the same random bytes, whatever length
         // and bookmark count these give. The copy depends on the index and the stream, which are
         // intact.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0,
                       HeaderLines(hmt) + Finish(50, LengthOf(0, 49)), Match::kWhole,
                       {{"out.ts", kAnySize}, {"out.nts", 50 * 32}, {"out.hmt", 2000}}};
       }},
      {"GarbageIndexMarkedAsTimeslip",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(200));
         Bytes nts = RandomBytes(50 * 32, 12);
         // Setting one bit makes the field differ from zero whatever the random bytes were, so the
         // scan is sure to run.
         nts[28] |= 1;  // entry 0's e7
         s.WriteBytes("a.nts", nts);
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       "Failed to find match between nts and ts for timeslip recording\n",
                       Match::kEnd, kNoOutput};
       }},
      {"GarbageIndex",
       [](const Scene& s) {
         s.Write("a", Regular(200));
         Bytes nts = RandomBytes(50 * 32, 13);
         for (int i = 28; i < 32; i++) nts[size_t(i)] = 0;  // entry 0's e7: no sync
         s.WriteBytes("a.nts", nts);
         // Which frames are copied depends on random positions and times, so just the start of the
         // last line is fixed: the job must reach its summary with status 0.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 0, "New Program Length = ",
                       Match::kLastLineStarts, Started()};
       }},
      {"GarbageStream",
       [](const Scene& s) {
         Recording rec = Regular(50);
         Bytes hmt = s.Write("a", rec);
         s.WriteBytes("a.ts", RandomBytes(rec.stream.size(), 14));
         // Frames and length come from the index, so the summary is that of an intact recording.
         // With stripping off, its zero for stripped packets does not depend on the random bytes.
         return Expect{{"-in", "a", "-out", "out", "-noStripEPG"}, "", false, 0,
                       HeaderLines(hmt) + Finish(50, LengthOf(0, 49)), Match::kWhole, Completed(50)};
       }},
      {"GarbageEverywhere",
       [](const Scene& s) {
         s.WriteBytes("a.hmt", RandomBytes(3000, 15));
         s.WriteBytes("a.nts", RandomBytes(4000, 16));
         s.WriteBytes("a.ts", RandomBytes(30000, 17));
         // The index's first entry asks for the timeslip scan, which the
         // stream's garbage fails: refused before any output file.
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1,
                       "Failure to read .ts in timeslip offset scan\n", Match::kLastLine, kNoOutput};
       }},
      {"IndexIsADirectory",
       [](const Scene& s) {
         Bytes hmt = s.Write("a", Regular(50));
         s.Remove("a.nts");
         s.Directory("a.nts");
         return Expect{{"-in", "a", "-out", "out"}, "", false, 1, HeaderLines(hmt) + "Not a regular file: a.nts\n",
                       Match::kWhole, kNoOutput};
       }},
  };
  return rows;
}

// Every regular file below dir, by path relative to it, with its bytes.
std::map<std::string, Bytes> Snapshot(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The test for a link comes first because the one for a regular file follows links and would
    // take in the target a second time.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    // The relative path is the key, so that the test can hand it to Path again after the run.
    files[fs::relative(entry.path(), dir).string()] = ReadFile(entry.path().string());
  }
  return files;
}

// Names of everything in dir (files, links, directories), relative to it.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // Unlike the snapshot this takes in links and directories too, so anything new is noticed,
  // whatever its kind.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(entry.path(), dir).string());
  return names;
}

class BadInput : public E2E, public ::testing::WithParamInterface<Row> {
 protected:
  // Runs with standard input on a directory, whose read fails.
  RunResult RunWithDirectoryOnStdin(const std::vector<std::string>& args) {
    // A directory apart from the test's own; otherwise the logs and the standard input directory
    // would count as names the run created.
    TempDir logs("trimwell-logs");
    fs::create_directory(logs / "stdin");
    // Opening a directory for reading succeeds and reading from it fails, so the program starts
    // with a valid descriptor and meets the error at its first read.
    int fd = ::open((logs / "stdin").c_str(), O_RDONLY | O_DIRECTORY);
    Conversation child(EmulatedCommand(ProgramPath(), args), Dir(), logs / "out", logs / "err", fd);
    // Waits for the program to end, up to the time limit; the descriptor stays open until then.
    RunResult result = child.Finish(Deadline(kRunTimeoutMs));
    ::close(fd);
    // Adds a failure without leaving the function, so the result is still compared and shows how
    // far the run got.
    if (result.timedOut) ADD_FAILURE() << "killed after the time-out";
    return result;
  }
};

TEST_P(BadInput, EndsAsDecidedAndLeavesItsInputsAlone) {
  // Writes the input files as well as returning the expectation, so it must come before the two
  // records of the directory below.
  const Expect e = GetParam().make(Scene(Dir()));
  const std::map<std::string, Bytes> before = Snapshot(Dir());
  const std::vector<std::string> namesBefore = Names(Dir());

  RunResult r = e.stdinIsDirectory ? RunWithDirectoryOnStdin(e.args) : Run(e.args, e.stdinText);

  // Without this branch a negative status would be compared literally and could never match.
  if (e.status < 0)
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
  else
    EXPECT_EQ(e.status, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(OutputMatches(e.match, e.out, r.out));

  // Covers every regular file the row wrote, also one that an output name leads to through a hard
  // link.
  for (const auto& [name, bytes] : before)
    EXPECT_TRUE(SameBytes(bytes, ReadFile(Path(name)))) << name << " changed";
  // Checks the listed names, those that must be absent included; the loop below catches names that
  // are not listed.
  ExpectFiles(Dir(), e.files);
  for (const std::string& name : Names(Dir())) {
    bool known = false;
    for (const std::string& old : namesBefore) known = known || old == name;
    // A name listed as absent does not count as known, so such a file is reported here too if the
    // run leaves it behind.
    for (const auto& [output, size] : e.files) known = known || (output == name && size != kAbsent);
    EXPECT_TRUE(known) << "the run created " << name;
  }
}

// The last argument names each test after its row, so a single case can be picked with a filter
// instead of by its number in the table.
INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// ---- Inputs kept from fuzzing, replayed against the real program -------------

std::string RegressionsDir() {
  // Goes up from this source file to the tests directory and down again, so the source tree must
  // still lie where it was when the test was compiled.
  return (fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions").string();
}

std::vector<std::string> RegressionInputs(const std::string& target) {
  std::vector<std::string> paths;
  fs::path dir = fs::path(RegressionsDir()) / target;
  // A target without a directory yields an empty list, and its test then passes without running
  // anything.
  if (!fs::is_directory(dir)) return paths;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  // A directory is listed in no particular order; sorting makes the runs follow the same sequence
  // everywhere.
  std::sort(paths.begin(), paths.end());
  return paths;
}

using FuzzRegressions = E2E;

// Each input ends with status 0 or 1, prints nothing to standard error and
// leaves its recording as it was.
TEST_F(FuzzRegressions, CuttingJobsEndCleanly) {
  for (const std::string& path : RegressionInputs("job")) {
    // Adds the input's path to each failure below, the only way to tell which of the many inputs
    // in this one test went wrong.
    SCOPED_TRACE(path);
    Bytes data = ReadFile(path);
    fuzzinput::Job job = fuzzinput::DecodeJob(data.data(), data.size());
    // The three files are written afresh for each input, since all inputs share the directory of
    // this one test.
    WriteFile(Path("in.hmt"), job.hmt);
    WriteFile(Path("in.nts"), job.nts);
    WriteFile(Path("in.ts"), job.ts);
    RunResult r = Run(fuzzinput::JobArgs(job, "in", "out"));
    // Nobody has worked out the right result for these inputs, so either regular status will do;
    // the output is added to help with a failure.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out;
    EXPECT_EQ("", r.err);
    // Compared with the decoded bytes in memory and not with a copy read from the disk, so a
    // change made during the run cannot hide.
    EXPECT_TRUE(SameBytes(job.hmt, ReadFile(Path("in.hmt"))));
    EXPECT_TRUE(SameBytes(job.nts, ReadFile(Path("in.nts"))));
    EXPECT_TRUE(SameBytes(job.ts, ReadFile(Path("in.ts"))));
  }
}

TEST_F(FuzzRegressions, IncrementalJobsEndCleanly) {
  // One recording of each kind serves all inputs. They are written once, before the loop, and the
  // jobs only read them.
  for (bool hd : {false, true}) fuzzinput::StdinRecording(hd).Write(Path(hd ? "hd" : "sd"));
  for (const std::string& path : RegressionInputs("stdin")) {
    SCOPED_TRACE(path);
    Bytes data = ReadFile(path);
    fuzzinput::StdinJob job = fuzzinput::DecodeStdin(data.data(), data.size());
    // A bit in the input itself chooses the recording, so HD and SD cases can lie in the same
    // directory.
    bool hd = (job.switches & fuzzinput::kStdinHD) != 0;
    std::string in = hd ? "hd" : "sd";
    // Read again before each run, as the reference for the comparison that follows it.
    Bytes nts = ReadFile(Path(in + ".nts"));
    RunResult r = Run(fuzzinput::StdinArgs(job, in, "out"), job.text);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out;
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(SameBytes(nts, ReadFile(Path(in + ".nts"))));
  }
}

TEST_F(FuzzRegressions, CommandLinesEndCleanly) {
  for (const auto& [base, rec] : fuzzinput::OptionRecordings()) rec.Write(Path(base));
  // Taken before the first run, while the recordings are still as written; the end of the loop
  // restores from it.
  const std::map<std::string, Bytes> recordings = Snapshot(Dir());
  for (const std::string& path : RegressionInputs("options")) {
    SCOPED_TRACE(path);
    Bytes data = ReadFile(path);
    // The words come entirely from the input, so a recording may be named as the output of a job.
    // That is why this test does not compare the recordings afterwards.
    RunResult r = Run(fuzzinput::DecodeOptions(data.data(), data.size()));
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out;
    EXPECT_EQ("", r.err);
    // Recordings the run wrote as outputs are put back for the next input.
    for (const auto& [name, bytes] : recordings) WriteFile(Path(name), bytes);
  }
}

}  // namespace
}  // namespace fixture
