// Previews of real recordings judged as a viewer would: ffmpeg decodes the
// preview and the whole job's output, and every picture the preview shows is
// the whole job's picture of the same time stamp; the preview shows every
// picture of its index that the whole job shows, but for the B-pictures that
// lead a stretch after one of the preview's own gaps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "fixture.h"
#include "lines.h"
#include "real_streams_support.h"

namespace fixture {
namespace {

using realstreams::Clip;
using realstreams::Shown;

std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class PreviewStreams : public E2E {
 protected:
  void SetUp() override {
    std::string missing = realstreams::MissingPrograms();
    if (missing.empty()) return;
    missing = "missing " + missing + " (Debian package ffmpeg, listed in scripts/packages.txt)";
    if (std::getenv("CI")) FAIL() << "no real streams: " << missing;
    GTEST_SKIP() << "no real streams: " << missing;
  }

  // A clip imported as the recording name.
  std::string Make(const std::string& name, const Clip& clip) {
    std::string why = realstreams::MakeClip(clip, Path(name + ".m2ts"));
    if (!why.empty()) return why;
    RunResult r = RunTool("trimwell-import", {name + ".m2ts", name});
    return r.status == 0 ? "" : "import of " + name + ": " + r.out;
  }
};

TEST_F(PreviewStreams, EveryPictureOfThePreviewIsTheWholeJobsPicture) {
  // Open MPEG-2 GOPs (their leading B-pictures refer across every cut), a
  // second MPEG-2 recording to join, and closed H.264 GOPs with B-pyramids;
  // every clip's time stamps its own.
  ASSERT_EQ("", Make("open", {false, 16, 12, 2, 100, false}));
  ASSERT_EQ("", Make("other", {false, 6, 15, 2, 200, false}));
  ASSERT_EQ("", Make("avc", {true, 12, 25, 3, 300, false}));
  struct Job {
    const char* what;
    std::vector<std::string> args;
    bool hd;
  };
  const Job jobs[] = {
      {"MPEG-2, two cuts", {"-in", "open", "-cutframes", "100", "150", "-cutframes", "250", "300"}, false},
      {"MPEG-2, a cut and a join", {"-in", "open", "-in", "other", "-cut", "50", "80"}, false},
      {"H.264, one cut", {"-in", "avc", "-cutframes", "100", "160"}, true},
  };
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.what);
    RunResult whole = Run(Concat(job.args, {"-out", "whole"}));
    ASSERT_EQ(0, whole.status) << whole.out;
    RunResult preview = Run(Concat(job.args, {"-out", "out", "-preview", "1"}));
    ASSERT_EQ(0, preview.status) << preview.out;
    RunResult verify = RunTool("trimwell-verify", {"out"});
    EXPECT_EQ("consistent", LastLine(verify.out)) << verify.out;

    // The preview's stretches: runs of output entries that are runs of the
    // whole job's output entries. The B-pictures ahead of the first picture
    // of a stretch after one of the preview's own gaps refer to a picture
    // the gap took: a decoder may skip them or show them damaged.
    std::vector<Entry> out = ReadIndex(Path("out.nts"), job.hd);
    std::vector<Entry> all = ReadIndex(Path("whole.nts"), job.hd);
    std::map<uint32_t, size_t> place;
    for (size_t k = 0; k < all.size(); ++k) place[all[k].PESTimeStamp] = k;
    ASSERT_GT(all.size(), out.size()) << "the preview leaves frames out";
    std::map<int64_t, bool> excused;  // PTS -> a leading B-picture after a gap
    int gaps = 0;
    uint32_t sectionPts = 0;
    bool leading = false;
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_TRUE(place.count(out[k].PESTimeStamp)) << "entry " << k << " is none of the whole job's";
      bool gap = k > 0 && place[out[k].PESTimeStamp] != place[out[k - 1].PESTimeStamp] + 1;
      gaps += gap;
      if (gap) {
        sectionPts = out[k].PESTimeStamp;
        leading = true;
      } else if (out[k].type != kB || out[k].PESTimeStamp > sectionPts) {
        leading = false;
      }
      excused[out[k].PESTimeStamp] = !gap && leading;
    }
    EXPECT_GT(gaps, 0);

    std::map<int64_t, std::string> wholeShown;
    for (const Shown& s : realstreams::DecodeChecksums(Path("whole.ts"))) wholeShown[s.pts] = s.checksum;
    std::map<int64_t, std::string> previewShown;
    int differ = 0;
    for (const Shown& s : realstreams::DecodeChecksums(Path("out.ts"))) {
      bool same = wholeShown.count(s.pts) && wholeShown[s.pts] == s.checksum;
      differ += !same && !excused[s.pts];
      previewShown[s.pts] = s.checksum;
    }
    EXPECT_EQ(0, differ);
    // Every picture the whole job shows, the preview shows, but the excused.
    int missing = 0;
    for (const Entry& e : out)
      missing += wholeShown.count(e.PESTimeStamp) && !previewShown.count(e.PESTimeStamp) && !excused[e.PESTimeStamp];
    EXPECT_EQ(0, missing);
    EXPECT_GT(previewShown.size(), out.size() / 2);
  }
}

}  // namespace
}  // namespace fixture
