// Advert breaks found on broadcast-like recordings (tests/e2e/broadcast_support):
// how many of the true breaks "-breaks" finds and how many it finds that are
// none, on a set of recordings it was tuned on and on a set made with other
// seeds; "-cutBreaks" cutting them as cuts; "-markBreaks" leaving bookmarks
// that "-cutBookMarks" follows to keep the programme; and the refusals of the
// break options.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "broadcast_support.h"
#include "e2e.h"
#include "fixture.h"
#include "real_streams_support.h"

namespace fixture {
namespace {

using broadcast::Found;
using broadcast::Listing;
using broadcast::Plan;
using broadcast::Score;

// The seeds the detection was tuned on (the second six were first a judging
// set, and what they showed was mended), and the seeds it is judged on.
const std::vector<uint32_t> kTuningSeeds = {1, 2, 3, 4, 5, 6, 101, 102, 103, 104, 105, 106};
const std::vector<uint32_t> kJudgingSeeds = {201, 202, 203, 204, 205, 206};
// A true break counts as found when both ends lie within this (ms).
constexpr int64_t kToleranceMs = 1000;
// Made recordings are kept in the build directory under this name; a change
// of the maker changes the name, so that stale recordings are never used.
const char kLibraryName[] = "broadcast-recordings-7";

std::string Name(uint32_t seed) { return "rec" + std::to_string(seed); }

// The recordings of both sets, made once into the build directory (under a
// lock, as ctest runs the tests side by side) and used from there.
struct Library {
  std::string missing;
  std::string failure;
  std::string dir;
};
Library* g_library = nullptr;

std::string MakeLibrary(const std::string& dir) {
  std::filesystem::create_directories(dir);
  int lock = open((dir + "/lock").c_str(), O_RDWR | O_CREAT, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return "can't lock " + dir;
  std::vector<uint32_t> seeds = kTuningSeeds;
  seeds.insert(seeds.end(), kJudgingSeeds.begin(), kJudgingSeeds.end());
  std::vector<std::future<std::string>> made;
  std::vector<std::string> importer = EmulatedCommand(std::string(TRIMWELL_TOOLS_DIR) + "/trimwell-import", {});
  for (uint32_t seed : seeds) {
    if (FileExists(dir + "/" + Name(seed) + ".hmt")) continue;
    made.push_back(std::async(std::launch::async, [=]() {
      std::string temp = dir + "/making-" + std::to_string(seed);
      std::filesystem::create_directories(temp);
      std::string why = broadcast::Make(broadcast::Draw(seed), temp, Name(seed), importer);
      if (why.empty()) {
        // The header last: its presence says the recording is whole.
        for (const char* ext : {".ts", ".nts", ".hmt"})
          std::filesystem::rename(temp + "/" + Name(seed) + ext, dir + "/" + Name(seed) + ext);
      }
      std::filesystem::remove_all(temp);
      return why;
    }));
  }
  std::string why;
  for (auto& f : made) {
    std::string w = f.get();
    if (why.empty()) why = w;
  }
  close(lock);
  return why;
}

class Breaks : public E2E {
 protected:
  static void SetUpTestSuite() {
    if (g_library) return;
    g_library = new Library;
    g_library->missing = realstreams::MissingPrograms();
    if (!g_library->missing.empty()) return;
    g_library->dir = std::string(TRIMWELL_TOOLS_DIR) + "/" + kLibraryName;
    g_library->failure = MakeLibrary(g_library->dir);
  }

  void SetUp() override {
    E2E::SetUp();
    if (!g_library->missing.empty()) {
      if (std::getenv("CI")) FAIL() << "missing " << g_library->missing;
      GTEST_SKIP() << "missing " << g_library->missing << " (Debian package ffmpeg)";
    }
    ASSERT_EQ("", g_library->failure);
  }

  static std::string Recording(uint32_t seed) { return g_library->dir + "/" + Name(seed); }

  Listing ListBreaks(uint32_t seed) {
    RunResult r = Run({"-in", Recording(seed), "-breaks"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("", r.err);
    Listing listing = broadcast::ParseListing(r.out);
    EXPECT_TRUE(listing.wellFormed) << listing.problem << "\n" << r.out;
    return listing;
  }

  // Runs -breaks on every recording of a set, prints the table of true and
  // found breaks and returns the score of the whole set.
  Score ScoreSet(const std::string& title, const std::vector<uint32_t>& seeds) {
    Score total;
    std::ostringstream table;
    table << title << "\n";
    for (uint32_t seed : seeds) {
      Plan plan = broadcast::Draw(seed);
      Listing listing = ListBreaks(seed);
      Score s = broadcast::Match(plan.breaks, listing.breaks, kToleranceMs);
      table << "  " << plan.description << ": " << s.matched << " of " << s.trueBreaks << " found, "
            << s.found - s.matched << " false";
      for (const broadcast::TrueBreak& t : plan.breaks) table << " [" << t.startMs << "-" << t.endMs << "]";
      table << " found";
      for (const Found& f : listing.breaks) table << " [" << f.startMs << "-" << f.endMs << " " << f.signals << "]";
      table << "\n";
      total.trueBreaks += s.trueBreaks;
      total.found += s.found;
      total.matched += s.matched;
      total.largestErrorMs = std::max(total.largestErrorMs, s.largestErrorMs);
    }
    table << "  recall " << total.matched << "/" << total.trueBreaks << ", precision " << total.matched << "/"
          << total.found << ", largest boundary error " << total.largestErrorMs << " ms\n";
    std::cout << table.str();
    return total;
  }

  static void ExpectTarget(const Score& s) {
    EXPECT_GE(s.matched * 10, s.trueBreaks * 9) << "fewer than 9 in 10 true breaks found";
    EXPECT_LE((s.found - s.matched) * 10, s.found) << "more than 1 in 10 breaks found are none";
  }

  // The kept stretches a plan prints, in ms of the input's play time.
  struct Kept {
    int64_t fromMs, toMs;
  };
  static std::vector<Kept> KeptStretches(const std::string& out) {
    std::regex keep(R"(Keep \S+ frames \d+ to \d+, (\d+):(\d\d):(\d\d)\.(\d) to (\d+):(\d\d):(\d\d)\.(\d), output .*)");
    std::vector<Kept> kept;
    std::istringstream in(out);
    std::string line;
    auto ms = [](const std::smatch& m, int at) {
      return ((std::stoll(m[at]) * 60 + std::stoll(m[at + 1])) * 60 + std::stoll(m[at + 2])) * 1000 +
             std::stoll(m[at + 3]) * 100;
    };
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, keep)) kept.push_back({ms(m, 1), ms(m, 5)});
    }
    return kept;
  }

  // Whether the stretch [from, to] lies within one kept stretch.
  static bool Keeps(const std::vector<Kept>& kept, int64_t from, int64_t to) {
    for (const auto& k : kept)
      if (k.fromMs <= from && to <= k.toMs) return true;
    return false;
  }
  // Whether no kept stretch reaches into [from, to].
  static bool Cut(const std::vector<Kept>& kept, int64_t from, int64_t to) {
    for (const auto& k : kept)
      if (k.toMs >= from && k.fromMs <= to) return false;
    return true;
  }

  // The lines of a run that name the breaks found, and their count.
  static std::string ListingLines(const std::string& out) {
    std::istringstream in(out);
    std::string line, lines;
    while (std::getline(in, line))
      if (line.rfind("Break ", 0) == 0 || line.find(" breaks found") != std::string::npos) lines += line + "\n";
    return lines;
  }

  // The programme parts of a plan: from the recording's start or a break's
  // end to the next break's start or the recording's end.
  static std::vector<Kept> ProgrammeParts(const Plan& plan) {
    std::vector<Kept> parts;
    int64_t from = 0;
    for (size_t k = 0; k < plan.breaks.size(); ++k) {
      parts.push_back({from, plan.breaks[k].startMs});
      from = plan.breaks[k].endMs;
    }
    parts.push_back({from, plan.programmeEndsMs.back()});
    return parts;
  }
};

TEST_F(Breaks, FindsTheBreaksOfRecordingsItWasNotTunedOn) {
  Score s = ScoreSet("recordings with other seeds than the tuning set's:", kJudgingSeeds);
  ExpectTarget(s);
}

TEST_F(Breaks, FindsTheBreaksOfTheRecordingsItWasTunedOn) {
  Score s = ScoreSet("the tuning set:", kTuningSeeds);
  ExpectTarget(s);
}

// Every line of a listing as the job prints it: the header lines, then one
// line per break, then the count.
TEST_F(Breaks, ListsEachBreakOnOneLineAndTheCount) {
  RunResult r = Run({"-in", Recording(kJudgingSeeds[0]), "-breaks"});
  ASSERT_EQ(0, r.status);
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(progLen = \d+s, 0 bookmarks, HD = [01])"))) << line;
  int breaks = 0;
  while (std::getline(in, line) && line.rfind("Break ", 0) == 0) {
    ++breaks;
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(Break \d+ 0:0\d:\d\d\.\d to 0:0\d:\d\d\.\d: black, silence(, aspect)?(, channels)?(, jump)?)")))
        << line;
  }
  EXPECT_EQ(std::to_string(breaks) + " breaks found", line);
  EXPECT_FALSE(std::getline(in, line));
}

// The breaks found become the job's cuts: the plan keeps the programme parts
// and nothing of the breaks; the cut recording plays the programme alone,
// and in it no break is found.
TEST_F(Breaks, CutBreaksCutsTheBreaksFound) {
  uint32_t seed = kJudgingSeeds[1];
  Plan plan = broadcast::Draw(seed);
  RunResult p = Run({"-in", Recording(seed), "-out", "cut", "-cutBreaks", "-plan"});
  ASSERT_EQ(0, p.status) << p.out;
  std::vector<Kept> kept = KeptStretches(p.out);
  ASSERT_EQ(plan.breaks.size() + 1, kept.size()) << p.out;
  for (const Kept& part : ProgrammeParts(plan)) EXPECT_TRUE(Keeps(kept, part.fromMs + 1000, part.toMs - 1000)) << p.out;
  for (const auto& b : plan.breaks) EXPECT_TRUE(Cut(kept, b.startMs + 1000, b.endMs - 1000)) << p.out;
  EXPECT_FALSE(FileExists(Path("cut.ts")));

  RunResult job = Run({"-in", Recording(seed), "-out", "cut", "-cutBreaks"});
  ASSERT_EQ(0, job.status) << job.out;
  EXPECT_EQ(ListingLines(p.out), ListingLines(job.out));
  RunResult verify = RunTool("trimwell-verify", {"cut"});
  EXPECT_EQ(0, verify.status) << verify.out;
  RunResult again = Run({"-in", "cut", "-breaks"});
  EXPECT_NE(std::string::npos, again.out.find("\n0 breaks found\n")) << again.out;
}

// A listing saved with "-saveCuts" holds one line per break, its times those
// of the listing, and read back with "-cutList" it cuts what "-cutBreaks" cuts.
TEST_F(Breaks, SavedBreaksReadBackAsTheSameCuts) {
  uint32_t seed = kJudgingSeeds[2];
  RunResult listing = Run({"-in", Recording(seed), "-breaks", "-saveCuts", Path("breaks.edl")});
  ASSERT_EQ(0, listing.status) << listing.out;
  std::vector<std::string> breaks;
  std::istringstream out(listing.out);
  for (std::string l; std::getline(out, l);)
    if (l.rfind("Break ", 0) == 0) breaks.push_back(l);
  ASSERT_FALSE(breaks.empty()) << listing.out;
  EXPECT_NE(std::string::npos, listing.out.find("Wrote " + std::to_string(breaks.size()) + " cuts to "))
      << listing.out;
  std::ifstream saved(Path("breaks.edl"));
  std::string line;
  size_t lines = 0;
  std::regex edl(R"((\d+)\.(\d)\d\d\t(\d+)\.(\d)\d\d\t3)");
  std::regex listed(R"(Break \d+ (\d+):(\d\d):(\d\d)\.(\d) to (\d+):(\d\d):(\d\d)\.(\d):.*)");
  while (std::getline(saved, line)) {
    std::smatch e, b;
    ASSERT_TRUE(std::regex_match(line, e, edl)) << line;
    ASSERT_LT(lines, breaks.size());
    ASSERT_TRUE(std::regex_match(breaks[lines], b, listed)) << breaks[lines];
    auto tenths = [&](int at) {
      return ((std::stoi(b[at]) * 60 + std::stoi(b[at + 1])) * 60 + std::stoi(b[at + 2])) * 10 +
             std::stoi(b[at + 3]);
    };
    EXPECT_EQ(tenths(1), std::stoi(e[1]) * 10 + std::stoi(e[2])) << line;
    EXPECT_EQ(tenths(5), std::stoi(e[3]) * 10 + std::stoi(e[4])) << line;
    ++lines;
  }
  EXPECT_EQ(breaks.size(), lines);
  RunResult fromList = Run({"-in", Recording(seed), "-out", "cut", "-cutList", Path("breaks.edl"), "-plan"});
  RunResult fromBreaks = Run({"-in", Recording(seed), "-out", "cut", "-cutBreaks", "-plan"});
  ASSERT_EQ(0, fromList.status) << fromList.out;
  ASSERT_EQ(0, fromBreaks.status) << fromBreaks.out;
  EXPECT_EQ(KeptStretches(fromBreaks.out).size(), KeptStretches(fromList.out).size()) << fromList.out;
}

// Other cuts go with the breaks' cuts, within the cut list's limit.
TEST_F(Breaks, CutBreaksTakesOtherCutsBeside) {
  uint32_t seed = kJudgingSeeds[2];
  Plan plan = broadcast::Draw(seed);
  RunResult p = Run({"-in", Recording(seed), "-out", "cut", "-cutBreaks", "-cut", "0", "0:05", "-plan"});
  ASSERT_EQ(0, p.status) << p.out;
  std::vector<Kept> kept = KeptStretches(p.out);
  ASSERT_EQ(plan.breaks.size() + 1, kept.size()) << p.out;
  EXPECT_GE(kept.front().fromMs, 0);
  EXPECT_TRUE(Cut(kept, 0, 4900)) << p.out;
  std::vector<std::string> many = {"-in", Recording(seed), "-out", "cut", "-cutBreaks"};
  for (int k = 0; k < 31; ++k) many.insert(many.end(), {"-cutframes", std::to_string(k), std::to_string(k + 1)});
  RunResult full = Run(many);
  EXPECT_EQ(1, full.status);
  EXPECT_NE(std::string::npos, full.out.find("Too many cut points\n")) << full.out;
  EXPECT_FALSE(FileExists(Path("cut.ts")));
}

// The marked recording is the whole recording with bookmarks at its start
// and at each break's ends; -cutBookMarks on it keeps the programme and cuts
// the breaks.
TEST_F(Breaks, MarkBreaksLeavesBookmarksThatKeepTheProgramme) {
  for (uint32_t seed : {kJudgingSeeds[3], kJudgingSeeds[4]}) {
    SCOPED_TRACE(broadcast::Draw(seed).description);
    Plan plan = broadcast::Draw(seed);
    RunResult m = Run({"-in", Recording(seed), "-out", "marked", "-markBreaks"});
    ASSERT_EQ(0, m.status) << m.out;
    Listing listing = broadcast::ParseListing(m.out.substr(0, m.out.find(" breaks found\n") + 14));
    Bytes hmt = ReadFile(Path("marked.hmt"));
    ASSERT_GE(hmt.size(), 1200u);
    std::vector<uint32_t> marks;
    for (size_t k = 0; k < Le16(hmt, hmt::kBookmarkCount); ++k) marks.push_back(Le32(hmt, hmt::kBookmarks + 4 * k));
    std::vector<uint32_t> want = {0};
    for (const Found& f : listing.breaks) {
      want.push_back(uint32_t((f.startMs + 999) / 1000));
      want.push_back(uint32_t(f.endMs / 1000));
    }
    EXPECT_EQ(want, marks) << m.out;
    EXPECT_EQ(ReadFile(Recording(seed) + ".nts").size(), ReadFile(Path("marked.nts")).size());
    RunResult c = Run({"-in", "marked", "-out", "programme", "-cutBookMarks", "-plan"});
    ASSERT_EQ(0, c.status) << c.out;
    std::vector<Kept> kept = KeptStretches(c.out);
    for (const Kept& part : ProgrammeParts(plan)) EXPECT_TRUE(Keeps(kept, part.fromMs + 500, part.toMs - 500)) << c.out;
    for (const auto& b : plan.breaks) EXPECT_TRUE(Cut(kept, b.startMs + 1500, b.endMs - 1500)) << c.out;
  }
}

// A recording without black pictures, silence or format changes: no break,
// and the stream read only where the format grid looks.
TEST_F(Breaks, FindsNoBreakInARecordingWithoutSignals) {
  RegularPlan plan;
  plan.frames = 3000;
  plan.hd = true;
  MakeRegular(plan).Write(Path("plain"));
  RunResult r = Run({"-in", "plain", "-breaks"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("progLen = 120s, 0 bookmarks, HD = 1\n0 breaks found\n", r.out);
}

struct Refusal {
  std::vector<std::string> words;
  std::string line;
};

TEST_F(Breaks, RefusesBreakOptionsThatDontFitTheJob) {
  RegularPlan plan;
  MakeRegular(plan).Write(Path("in"));
  const Refusal cases[] = {
      {{"-in", "in", "-out", "out", "-breaks"}, "-breaks lists, it writes nothing: use -cutBreaks or -markBreaks with -out"},
      {{"-in", "in", "-breaks", "-plan"}, "-breaks lists, it writes nothing: use -cutBreaks or -markBreaks with -out"},
      {{"-in", "in", "-cutBreaks"}, "-cutBreaks needs -out"},
      {{"-in", "in", "-markBreaks"}, "-markBreaks needs -out"},
      {{"-in", "in", "-saveCuts", "saved.edl"}, "-saveCuts needs -plan or -breaks"},
      {{"-in", "in", "-breaks", "-saveCuts", "in.nts"}, "Output would overwrite input in.nts"},
      {{"-in", "missing", "-breaks"}, "Can't open missing.hmt"},
  };
  for (const Refusal& c : cases) {
    RunResult r = Run(c.words);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.line + "\n", r.out);
    EXPECT_FALSE(FileExists(Path("out.ts")));
  }
}

}  // namespace
}  // namespace fixture
