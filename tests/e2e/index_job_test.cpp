// Runs without "-out": the usage line, the option scan and its refusals, the
// first header's report, counting and listing the first input's index, and
// damaged or odd input files. Every run is checked for its exit status, its
// whole standard output, an empty standard error and untouched inputs.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"
#include "model.h"

namespace fixture {
namespace {

// The plain report of a count: the file's size in bytes, then the number of entries. The size
// covers the whole file, so a timeslip header or a cut-off last entry is in the first number but
// not in the second.
std::string CountLines(uint64_t fileSize, size_t count) {
  return Format("nts file size %llu\nRead %zu entries from nts\n",
             static_cast<unsigned long long>(fileSize), count);
}

// The count of an index whose entries are no recording from some entry on:
// the line naming that entry, then the entries before it.
std::string CountLines(uint64_t fileSize, const std::vector<Entry>& entries, bool hd, bool tsr) {
  // Entries count from zero, so the number of sound entries is also the position of the first
  // unsound one. With 5 entries of which the first 3 are sound, the report says "Entry 3 ends the
  // index" and then "Read 3 entries". When all are sound, the middle line is left out.
  size_t sound = model::SoundEntries(entries, hd, tsr);
  if (sound == entries.size()) return CountLines(fileSize, sound);
  return Format("nts file size %llu\nEntry %zu ends the index\nRead %zu entries from nts\n",
                static_cast<unsigned long long>(fileSize), sound, sound);
}

// Joins word lists in order into one command line, so that literal words can stand beside the
// result of Repeat.
std::vector<std::string> Words(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Repeats the whole group, not word by word: 2 times {"-cut", "1", "2"} gives -cut 1 2 -cut 1 2.
std::vector<std::string> Repeat(int times, const std::vector<std::string>& words) {
  std::vector<std::string> all;
  for (int i = 0; i < times; i++) all.insert(all.end(), words.begin(), words.end());
  return all;
}

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on any
// platform and a failing case can be repeated. The cast keeps the low 8 bits of each number.
Bytes Garbage(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

// Put writes the input files and hands back their bytes; a test works out the wanted report from
// those same bytes and passes it to Expect, which runs the program and compares.
class IndexJob : public E2E {
 protected:
  // The header and index of a recording; no stream, which an index job never opens.
  struct Files {
    Bytes hmt, nts;
  };

  // A base name may hold directories, as in the longest-name test, so they are made first. The
  // damaged-file test calls this repeatedly with one name and needs the earlier contents replaced.
  Files Put(const std::string& base, const Bytes& hmtBytes, const Bytes& ntsBytes) {
    std::filesystem::create_directories(std::filesystem::path(Path(base)).parent_path());
    WriteFile(Path(base + ".hmt"), hmtBytes);
    WriteFile(Path(base + ".nts"), ntsBytes);
    return {hmtBytes, ntsBytes};
  }
  // Encodes only the header and the entries; the recording's stream is dropped. Changes to
  // rec.header must be made before this call to reach the file.
  Files Put(const std::string& base, const Recording& rec) {
    return Put(base, EncodeHeader(rec.header), EncodeIndex(rec.entries, rec.hd, rec.timeslipHeader));
  }

  static Recording Regular(int frames, bool hd = false, bool timeslip = false,
                           std::vector<uint32_t> bookmarks = {}) {
    RegularPlan plan;
    plan.frames = frames;
    plan.hd = hd;
    plan.timeslipHeader = timeslip;
    plan.bookmarks = std::move(bookmarks);
    // Ties the data to the length and the kind, so runs repeat exactly: 300 SD frames give seed
    // 2100, 77 HD frames give 540. The timeslip header and the bookmarks don't change the seed.
    plan.seed = uint32_t(frames) * 7 + (hd ? 1 : 0);
    return MakeRegular(plan);
  }

  // Every file below the test's directory with its bytes.
  std::map<std::string, Bytes> Tree() const {
    // Keyed by full path, so comparing two of these maps shows a file added, removed, renamed or
    // rewritten. Directories themselves are not entered.
    std::map<std::string, Bytes> tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(Dir()))
      if (item.is_regular_file()) tree[item.path().string()] = ReadFile(item.path().string());
    return tree;
  }

  // Runs trimwell and checks the status, the whole output (with
  // "-DebugOutput", less the index window's block reads, whose positions are
  // the window's own affair), an empty standard error, and that no file was
  // created, changed or removed.
  void Expect(const std::vector<std::string>& args, int status, const std::string& out,
              const std::string& what = "") {
    // Must be taken before the run, as it is what the inputs are compared with afterwards.
    const auto before = Tree();
    RunResult r = Run(args);
    // Looks for this exact spelling only. A run that spells the option "-debugoutput" has its
    // output compared as it came, without Normalize.
    const bool debug = std::count(args.begin(), args.end(), "-DebugOutput") > 0;
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(debug ? model::Normalize(r.out) : r.out, out) << what;
    EXPECT_EQ(r.err, "") << what;
    // Compared inside EXPECT_TRUE so that a failure prints this short message and not the contents
    // of the files.
    EXPECT_TRUE(Tree() == before) << what << ": files created, changed or removed";
  }
};

// --- Refusals before any file is opened ---------------------------------------

struct Refusal {
  std::string what;
  std::vector<std::string> args;
  // The complete standard output wanted, not a part of it. The tests that use this type all expect
  // exit status 1.
  std::string out;
};

// The input "in" exists, so a refusal here can't come from a missing file.
TEST_F(IndexJob, RefusesDuringTheScanBeforeTouchingAnyFile) {
  Put("in", Regular(20));
  // One character more than the longest name accepted, which is 507.
  const std::string tooLong(508, 'n');
  // The order of checks matters in these cases. An 11th -in is refused for the count even when its
  // name is missing too, and -cut and -cutframes share one limit: 16 + 17 makes the 33rd. Messages
  // repeat the option as it was typed, and of several bad words only the first is reported.
  const std::vector<Refusal> cases = {
      {"no words", {}, kUsageLine},
      {"an 11th -in", Repeat(11, {"-in", "in"}), "Too many input files\n"},
      {"an 11th -in without a name", Words({Repeat(10, {"-in", "in"}), {"-in"}}),
       "Too many input files\n"},
      {"a 33rd cut", Words({{"-in", "in"}, Repeat(16, {"-cut", "1", "2"}), Repeat(17, {"-cutframes", "5", "9"})}),
       "Too many cut points\n"},
      {"-in at the end", {"-in"}, "Missing argument for -in\n"},
      {"-out at the end", {"-in", "in", "-out"}, "Missing argument for -out\n"},
      {"-cut with one word", {"-in", "in", "-CUT", "5"}, "Missing argument for -CUT\n"},
      {"-cutframes with no word", {"-in", "in", "-cutFrames"}, "Missing argument for -cutFrames\n"},
      {"-addBookMark at the end", {"-in", "in", "-addbookmark"}, "Missing argument for -addbookmark\n"},
      {"-TSR at the end", {"-in", "in", "-Tsr"}, "Missing argument for -Tsr\n"},
      {"input name too long", {"-in", tooLong}, "Name too long: " + tooLong + "\n"},
      {"output name too long", {"-in", "in", "-out", tooLong}, "Name too long: " + tooLong + "\n"},
      {"name far too long", {"-in", std::string(100000, 'x')},
       "Name too long: " + std::string(100000, 'x') + "\n"},
      {"-dump without -in", {"-dump"}, "No input files\n"},
      {"-out without -in", {"-out", "x"}, "No input files\n"},
      {"only unknown words", {"-verbose", "in"}, "Unknown option: -verbose\n" + kUsageLine},
      {"a word no option takes", {"-in", "in", "stray", "-in=x"}, "Unexpected word: stray\n" + kUsageLine},
      {"-TSR's argument is an option", {"-in", "in", "-TSR", "-DebugOutput"},
       "Bad number for -TSR: -DebugOutput\n"},
  };
  for (const Refusal& c : cases) Expect(c.args, 1, c.out, c.what);
}

// Fixes the order in which files are opened: without a header nothing else is printed, while a
// missing index is noticed only after the header's report is out.
TEST_F(IndexJob, MissingFilesOfTheFirstInputEndTheRun) {
  Recording rec = Regular(20, false, false, {4});
  Put("in", rec);
  // The same bytes go into headonly.hmt and into the wanted header lines, so the two can't drift
  // apart.
  const Bytes header = EncodeHeader(rec.header);
  WriteFile(Path("headonly.hmt"), header);
  WriteFile(Path("in2.hmt"), header);
  // The index is needed even when neither listing nor counting is asked for, so plain "-in
  // headonly" fails too. -in takes the next word as its name whatever it looks like, hence
  // "-dump.hmt".
  const std::vector<Refusal> cases = {
      {"no header", {"-in", "absent"}, "Can't open absent.hmt\n"},
      {"no header, second input fine", {"-in", "absent", "-in", "in"}, "Can't open absent.hmt\n"},
      {"no header, listing", {"-in", "absent", "-dump"}, "Can't open absent.hmt\n"},
      {"-in -dump names an input", {"-in", "-dump"}, "Can't open -dump.hmt\n"},
      {"no header in a directory", {"-in", "sub/in"}, "Can't open sub/in.hmt\n"},
      {"no index", {"-in", "headonly"}, HeaderLines(header) + "Can't open headonly.nts\n"},
      {"no index, listing", {"-in", "headonly", "-dump"}, HeaderLines(header) + "Can't open headonly.nts\n"},
      {"no index, debug", {"-in", "headonly", "-DebugOutput"},
       HeaderDebugLines("headonly.hmt", header) + HeaderLines(header) + "Can't open headonly.nts\n"},
  };
  for (const Refusal& c : cases) Expect(c.args, 1, c.out, c.what);
}

// --- Reports of a good recording ------------------------------------------------

struct Report {
  std::string what;
  // No output is stored, because these cases all expect the same header lines.
  std::vector<std::string> args;
};

TEST_F(IndexJob, WithoutDumpOrDebugPrintsOnlyTheHeaderLines) {
  Files in = Put("in", Regular(300, false, false, {3, 7}));
  // An HD recording with another length and other bookmarks, so that its header differs from the
  // first input's.
  Put("other", Regular(40, true, false, {1}));
  std::vector<std::string> tenInputs = {"-in", "in"};
  // "in" and absent1 to absent9 make ten inputs, the most allowed. The nine don't exist, so exit
  // status 0 also shows that later inputs are not opened.
  for (int i = 1; i < 10; i++) tenInputs.insert(tenInputs.end(), {"-in", "absent" + std::to_string(i)});
  std::vector<std::string> manyCuts = {"-in", "in"};
  // Exactly the limit of 32, taking turns: -cutframes 0 -1, -cut 1 -1, up to -cut 31 -1. The -1
  // must be read as a number and not as an option.
  for (int i = 0; i < 32; i++)
    manyCuts.insert(manyCuts.end(), {i % 2 ? "-cut" : "-cutframes", std::to_string(i), "-1"});
  const std::vector<Report> cases = {
      {"plain", {"-in", "in"}},
      {"any case", {"-IN", "in"}},
      {"only the first input", {"-in", "in", "-in", "other"}},
      {"missing later input", {"-in", "in", "-in", "absent"}},
      {"ten inputs", tenInputs},
      {"32 cuts", manyCuts},
      {"cutting options have no effect",
       {"-in", "in", "-cut", "10", "20", "-cutframes", "-5", "8", "-noAlignCuts", "-noStripEPG",
        "-stdin", "-addBookMark", "5", "-cutBookMarks"}},
      {"40 bookmarks to add, unused", Words({{"-in", "in"}, Repeat(40, {"-addBookMark", "9"})})},
      {"numbers of any size", {"-in", "in", "-cutframes", "99999999999999999999", "-99999999999999999999"}},
  };
  for (const Report& c : cases) Expect(c.args, 0, HeaderLines(in.hmt), c.what);
}

TEST_F(IndexJob, DebugOutputAddsTheHeaderDiagnosticsAndTheCount) {
  Recording sd = Regular(300, false, false, {3, 7});
  // Set before Put encodes the header, so that both the file and the wanted lines, which are made
  // from in.hmt, carry these values.
  sd.header.sid = 0xAB12;
  sd.header.audioPid = 0x0FFF;
  Files in = Put("in", sd);
  Files hd = Put("hd", Regular(77, true));
  Files tsr = Put("tsr", Regular(50, true, true));
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string out;
  };
  // With -TSR the 50 entries are counted whatever number follows it, though the size line still
  // includes the timeslip header. Without -TSR that header is decoded as if it were entries, and
  // the longer CountLines works out where the sound ones end.
  const std::vector<Case> cases = {
      {"SD", {"-in", "in", "-DebugOutput"},
       HeaderDebugLines("in.hmt", in.hmt) + HeaderLines(in.hmt) + CountLines(in.nts.size(), 300)},
      {"any case", {"-debugoutput", "-in", "in"},
       HeaderDebugLines("in.hmt", in.hmt) + HeaderLines(in.hmt) + CountLines(in.nts.size(), 300)},
      {"HD entries", {"-in", "hd", "-DebugOutput"},
       HeaderDebugLines("hd.hmt", hd.hmt) + HeaderLines(hd.hmt) + CountLines(hd.nts.size(), 77)},
      {"timeslip header not counted", {"-in", "tsr", "-TSR", "2", "-DebugOutput"},
       HeaderDebugLines("tsr.hmt", tsr.hmt) + HeaderLines(tsr.hmt) + CountLines(tsr.nts.size(), 50)},
      {"-TSR with a huge section", {"-in", "tsr", "-DebugOutput", "-TSR", "99999999999999999999"},
       HeaderDebugLines("tsr.hmt", tsr.hmt) + HeaderLines(tsr.hmt) + CountLines(tsr.nts.size(), 50)},
      {"timeslip header counted as entries without -TSR", {"-in", "tsr", "-DebugOutput"},
       HeaderDebugLines("tsr.hmt", tsr.hmt) + HeaderLines(tsr.hmt) +
           CountLines(tsr.nts.size(), DecodeIndex(tsr.nts, true), true, false)},
  };
  for (const Case& c : cases) Expect(c.args, 0, c.out, c.what);
}

TEST_F(IndexJob, DumpListsTheFirstInputsIndex) {
  Recording sd = Regular(300, false, false, {3, 7});
  // Long enough that the listing needs more than one block of the index.
  Recording hd = Regular(4100, true, false, {5});
  Recording tsr = Regular(30, false, true);
  Recording dash = Regular(12);
  Files in = Put("in", sd);
  Files hdFiles = Put("hd", hd);
  Files tsrFiles = Put("tsr", tsr);
  Files dashFiles = Put("-dump", dash);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string out;
  };
  // With -dump and -DebugOutput together the listing takes the place of the count, so no
  // CountLines appears in these cases. Wanted listings come from the entries in memory, not from
  // decoding the written file.
  const std::vector<Case> cases = {
      {"SD", {"-in", "in", "-dump"}, HeaderLines(in.hmt) + Listing(sd.entries, false)},
      {"any case, before -in", {"-DUMP", "-In", "in"}, HeaderLines(in.hmt) + Listing(sd.entries, false)},
      {"HD in two blocks", {"-in", "hd", "-dump"}, HeaderLines(hdFiles.hmt) + Listing(hd.entries, true)},
      {"HD with debug",
       {"-in", "hd", "-dump", "-DebugOutput"},
       HeaderDebugLines("hd.hmt", hdFiles.hmt) + HeaderLines(hdFiles.hmt) +
           Listing(hd.entries, true)},
      {"timeslip", {"-in", "tsr", "-TSR", "0", "-dump"}, HeaderLines(tsrFiles.hmt) + Listing(tsr.entries, false)},
      {"timeslip with debug",
       {"-in", "tsr", "-TSR", "1", "-dump", "-DebugOutput"},
       HeaderDebugLines("tsr.hmt", tsrFiles.hmt) + HeaderLines(tsrFiles.hmt) +
           Listing(tsr.entries, false)},
      {"-in -dump names the input and lists it", {"-in", "-dump"},
       HeaderLines(dashFiles.hmt) + Listing(dash.entries, false)},
  };
  for (const Case& c : cases) Expect(c.args, 0, c.out, c.what);
}

TEST_F(IndexJob, TakesTheLongestBaseNameThatFits) {
  // 507 characters in directories of legal length.
  std::string base = std::string(200, 'a') + "/" + std::string(200, 'b') + "/";
  // The two directories and their slashes take 402 characters, so 105 are left for the file name.
  // One component of 507 would be over the usual file system limit of 255.
  base += std::string(507 - base.size(), 'c');
  ASSERT_EQ(base.size(), 507u);
  Recording rec = Regular(10, false, false, {2});
  Files in = Put(base, rec);
  Expect({"-in", base, "-dump"}, 0, HeaderLines(in.hmt) + Listing(rec.entries, false));
  // One more character makes 508, and the scan refuses the name before looking for a file.
  Expect({"-in", base + "c"}, 1, "Name too long: " + base + "c\n");
}

// Bookmarks to add past the table's 32 are only counted by the scan; with
// "-out" their total fails the limit before any output file exists.
TEST_F(IndexJob, SurplusBookmarksToAddFailTheLimitOfACuttingJob) {
  Recording none = Regular(30);
  // 31 bookmarks, one below the table's 32: adding 2 makes 33, the same total as adding 33 to
  // none. Their equal values don't merge them.
  Recording full = Regular(30, false, false, std::vector<uint32_t>(31, 1));
  // Written whole and not with Put, since a job with "-out" also deals with the stream.
  none.Write(Path("none"));
  full.Write(Path("full"));
  const std::string noneLines = HeaderLines(EncodeHeader(none.header));
  const std::string fullLines = HeaderLines(EncodeHeader(full.header));
  // The limit is checked after the first header's report, and its message has no line end. Expect
  // also checks that no output file was left behind.
  const std::vector<Refusal> cases = {
      {"33 to add", Words({{"-in", "none", "-out", "out"}, Repeat(33, {"-addBookMark", "4"})}),
       noneLines + "Exceeded max bookmarks"},
      {"40 to add", Words({{"-in", "none", "-out", "out"}, Repeat(40, {"-addBookMark", "4"})}),
       noneLines + "Exceeded max bookmarks"},
      {"2 to add to 31", {"-in", "full", "-OUT", "out", "-addBookMark", "5", "-addBookMark", "6"},
       fullLines + "Exceeded max bookmarks"},
  };
  for (const Refusal& c : cases) Expect(c.args, 1, c.out, c.what);
}

// --- Damaged and odd input files ---------------------------------------------

TEST_F(IndexJob, DamagedFilesGiveTheDefinedReport) {
  struct Case {
    std::string what;
    Bytes hmt, nts;
    // Tells the model how to decode the index. It must agree with the flag byte in hmt, or the
    // wanted text is worked out for the wrong entry size.
    bool hd;
    std::vector<std::string> extra;  // options besides -in
  };
  Header overflow;
  overflow.bookmarks = {50, 60};
  // The count claims 40 while the table holds 32 and only two are filled in, so the report must
  // not follow the count past the table.
  overflow.bookmarkCount = 40;
  Header huge;
  huge.bookmarks = {7};
  huge.bookmarkCount = 0xFFFF;
  Header silent;
  silent.bookmarks = {0, 60};
  silent.bookmarkCount = 40;
  Header hdShort;
  hdShort.hdMark = kHDMark;
  const Bytes overflowImage = EncodeHeader(overflow);
  Bytes bigGarbage = Garbage(50000, 13);
  // A random byte here could happen to be the HD mark, which would contradict the case's hd =
  // false.
  bigGarbage[hmt::kHDFlag] = 0;  // SD
  Bytes garbage = Garbage(3000, 11);
  garbage[hmt::kHDFlag] = kHDMark;  // an HD header whatever the rest says
  PutLe16(garbage, hmt::kBookmarkCount, 3);
  // Sizes are chosen around the 32-byte SD entry: 31 bytes hold none, 64 hold two, 777 hold 24
  // with 9 left over. The timeslip index is 1056 bytes of header, five entries and 3 spare bytes,
  // 1219 in all.
  const std::vector<Case> cases = {
      {"both empty", {}, {}, false, {}},
      {"both empty, listing", {}, {}, false, {"-dump"}},
      {"both empty, debug", {}, {}, false, {"-DebugOutput"}},
      {"one-byte header, index shorter than an entry", {0x42}, Bytes(31, 0x99), false, {"-dump"}},
      {"header cut inside the bookmark count", Bytes(overflowImage.begin(), overflowImage.begin() + 665),
       Bytes(100, 0), false, {"-dump"}},
      {"more bookmarks counted than the table holds", overflowImage, Bytes(64, 1), false, {}},
      {"first of too many bookmarks is zero", EncodeHeader(silent), Bytes(64, 1), false, {}},
      {"65535 bookmarks counted", EncodeHeader(huge), Bytes(64, 1), false, {"-dump"}},
      {"garbage", garbage, Garbage(1000, 12), true, {"-dump", "-DebugOutput"}},
      {"garbage header larger than the image", bigGarbage, Garbage(777, 14), false,
       {"-DebugOutput"}},
      {"garbage index of a timeslip recording", EncodeHeader(Header{}), Garbage(1056 + 5 * 32 + 3, 15),
       false, {"-dump", "-TSR", "1"}},
      {"HD header, index cut in the first entry", EncodeHeader(hdShort), Garbage(63, 16), true, {"-dump"}},
  };
  for (const Case& c : cases) {
    Put("bad", c.hmt, c.nts);
    std::vector<std::string> args = Words({{"-in", "bad"}, c.extra});
    const bool dump = std::count(args.begin(), args.end(), "-dump") > 0;
    const bool debug = std::count(args.begin(), args.end(), "-DebugOutput") > 0;
    const bool tsr = std::count(args.begin(), args.end(), "-TSR") > 0;
    // Decoded by the test's own model from the very bytes written, since garbage has no entries
    // known beforehand.
    std::vector<Entry> entries = DecodeIndex(c.nts, c.hd, tsr);
    std::string want = (debug ? HeaderDebugLines("bad.hmt", c.hmt) : "") + HeaderLines(c.hmt);
    // The listing wins over the count when both options are given; with neither, only the header
    // lines are wanted.
    if (dump)
      want += Listing(entries, c.hd);
    else if (debug)
      want += CountLines(c.nts.size(), entries, c.hd, tsr);
    // Damage is not an error for an index job: these cases all end with status 0 and an empty
    // standard error.
    Expect(args, 0, want, c.what);
  }
}

// 500 bytes don't fill the 1056-byte timeslip header, so nothing is left for entries: the count
// gives size 500 and 0 entries, and the listing is that of an empty index. Both runs succeed.
TEST_F(IndexJob, ATimeslipIndexShorterThanItsHeaderCountsNothing) {
  Files f = Put("short", EncodeHeader(Header{}), Garbage(500, 21));
  Expect({"-in", "short", "-TSR", "1", "-DebugOutput"}, 0,
         HeaderDebugLines("short.hmt", f.hmt) + HeaderLines(f.hmt) + CountLines(500, 0));
  Expect({"-in", "short", "-TSR", "1", "-dump"}, 0, HeaderLines(f.hmt) + Listing({}, false));
}

}  // namespace
}  // namespace fixture
