// The bookmarks an output header carries, read back from the output: each at
// the second where its picture lands, worked out by hand for recordings of
// 250 frames of 40 ms (10 s) with an I-frame every 12 frames; and the plan's
// line for each bookmark of the header's table, in its order, naming the
// bookmark's own seconds and where it lands or that it is left out.
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"

namespace {

using fixture::Bytes;
using fixture::RegularPlan;

std::vector<uint32_t> CarriedIn(const Bytes& hmt) {
  std::vector<uint32_t> marks;
  for (int k = 0; k < fixture::Le16(hmt, fixture::hmt::kBookmarkCount); ++k)
    marks.push_back(fixture::Le32(hmt, fixture::hmt::kBookmarks + 4 * size_t(k)));
  return marks;
}

struct Case {
  const char* what;
  std::vector<uint32_t> own;   // the first input's bookmarks
  std::vector<std::string> args;
  std::vector<uint32_t> carried;
  int inputs = 1;
  std::string planned = {};    // the plan's bookmark lines
};

// "Bookmark S lands at L" for each pair, "Bookmark S left out" for L -1.
std::string Planned(const std::vector<std::pair<uint32_t, int>>& marks) {
  std::string lines;
  for (auto [seconds, landing] : marks)
    lines += "Bookmark " + std::to_string(seconds) +
             (landing < 0 ? std::string(" left out") : " lands at " + std::to_string(landing)) + "\n";
  return lines;
}

// The lines of text that start with "Bookmark ".
std::string BookmarkLines(const std::string& text) {
  std::string picked;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 9, "Bookmark ") == 0) picked += text.substr(at, end - at);
    at = end;
  }
  return picked;
}

using Bookmarks = fixture::E2E;

TEST_F(Bookmarks, CarriedOnesLandWhereTheirPicturesLand) {
  const Case cases[] = {
      {"none added: none carried", {1, 4}, {"-cutframes", "50", "100"}, {}, 1, ""},
      // Frames 50-99 (2.0 s to 3.96 s) cut: 2 s of play time removed after 1.96 s.
      {"before, on the ends of, after a cut and past the end",
       {0, 1, 2, 4},
       {"-noAlignCuts", "-cutframes", "50", "100", "-addBookMark", "9", "-addBookMark", "10"},
       {0, 1, 2, 7}, 1, Planned({{0, 0}, {1, 1}, {2, -1}, {4, 2}, {9, 7}, {10, -1}})},
      // Frames 30-41 cut: 2 s lands at 1.52 s, the second 1 s takes.
      {"two landing on one second are carried once", {1},
       {"-noAlignCuts", "-cutframes", "30", "42", "-addBookMark", "2"}, {1}, 1, Planned({{1, 1}, {2, -1}})},
      // Aligned to frames 48-95: 1.92 s removed.
      {"an aligned cut", {}, {"-cutframes", "50", "100", "-addBookMark", "2", "-addBookMark", "4"}, {2}, 1,
       Planned({{2, -1}, {4, 2}})},
      // Frames 0-24 cut: frame 25 starts the output.
      {"a cut at the start", {},
       {"-noAlignCuts", "-cutframes", "0", "25", "-addBookMark", "0", "-addBookMark", "1", "-addBookMark", "2"},
       {0, 1}, 1, Planned({{0, -1}, {1, 0}, {2, 1}})},
      // Cuts [0, 50), [100, 175), [225, 250) aligned to [0, 48), [96, 180),
      // [228, 250): kept 48-95 (0 to 1.88 s) and 180-227 (1.92 s to 3.8 s).
      {"bookmark cuts join at their stretches' ends", {2, 4, 7}, {"-cutBookMarks", "-addBookMark", "9"}, {0, 1, 3},
       1, Planned({{2, 0}, {4, 1}, {7, -1}, {9, 3}})},
      // The table's order, not the order of the seconds: the added one comes
      // last, and each line names its own bookmark.
      {"in table order", {6, 3}, {"-noAlignCuts", "-cutframes", "0", "25", "-addBookMark", "1"}, {5, 2, 0}, 1,
       Planned({{6, 5}, {3, 2}, {1, 0}})},
      {"a join: one past the first input's end is left out", {},
       {"-noAlignCuts", "-cutframes", "50", "100", "-addBookMark", "9", "-addBookMark", "12"}, {7}, 2,
       Planned({{9, 7}, {12, -1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (int k = 0; k < c.inputs; ++k) {
      RegularPlan plan;
      plan.seed = uint32_t(k + 1);
      plan.bookmarks = k == 0 ? c.own : std::vector<uint32_t>{};
      std::string name = "in" + std::to_string(k);
      fixture::MakeRegular(plan).Write(Path(name));
      args.insert(args.end(), {"-in", name});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    fixture::RunResult plan = Run(fixture::Concat(args, {"-plan"}));
    ASSERT_EQ(0, plan.status) << plan.out;
    EXPECT_EQ(c.planned, BookmarkLines(plan.out)) << plan.out;
    args.insert(args.end(), {"-out", "out"});
    fixture::RunResult r = Run(args);
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(c.carried, CarriedIn(fixture::ReadFile(Path("out.hmt"))));
  }
}

}  // namespace
