// Recordings that look like broadcast television, for the advert-break tests:
// programmes in parts with breaks of several adverts between them, every
// boundary a short run of black pictures with silent sound, with and without
// a change of picture format (4:3 programme, 16:9 adverts) and of sound
// (5.1 programme, 2.0 adverts), with and without a jump of the time stamps;
// and inside the programme the things that are no break: a black scene
// change of two frames, a quiet passage, a one-second pause of the sound and
// a fade to black. SD is MPEG-2 with MPEG audio, HD H.264 with AC-3 or AAC,
// at low resolution. Each recording is drawn from a seed, made by ffmpeg
// (one encode per run of pieces of one format, the encodes joined byte by
// byte as a broadcaster's splicer joins them) and turned into a recording by
// trimwell-import. Never uses GoogleTest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace broadcast {

enum class Coding { kSDMP2, kHDAC3, kHDAAC };

// One true break: where its first advert's first picture and the
// programme's first picture after it lie, in ms of play time from the
// recording's first frame (as -cut counts).
struct TrueBreak {
  int64_t startMs = 0, endMs = 0;
};

// One recording drawn from a seed: what it holds and its true breaks.
struct Plan {
  uint32_t seed = 0;
  Coding coding = Coding::kSDMP2;
  bool aspectChange = false;    // 4:3 programme, 16:9 adverts
  bool channelChange = false;   // 5.1 programme, 2.0 adverts (HD only)
  bool jump = false;            // the time stamps jump at the first break's start
  bool fixedGop = false;        // I-frames only every GOP, none at scene changes
  std::vector<TrueBreak> breaks;
  std::vector<int64_t> programmeEndsMs;  // where each programme part ends (its last picture's end)
  std::string description;
};

// The plan a seed draws; codings, format changes and GOPs turn with the seed.
Plan Draw(uint32_t seed);

// Makes the recording of plan as dir/NAME.ts, .nts and .hmt (NAME from
// the seed), importing with importer (the trimwell-import program, as the
// command words that run it). Returns "" or what failed.
std::string Make(const Plan& plan, const std::string& dir, const std::string& name,
                 const std::vector<std::string>& importer);

// The breaks a -breaks run printed: "Break K H:MM:SS.T to H:MM:SS.T: SIGNALS"
// lines, in ms, with the signals; and whether the last line was "N breaks
// found" with N the number of those lines.
struct Found {
  int64_t startMs = 0, endMs = 0;
  std::string signals;
};
struct Listing {
  std::vector<Found> breaks;
  bool wellFormed = false;
  std::string problem;
};
Listing ParseListing(const std::string& out);

// How a listing matches the true breaks: a true break counts as found when
// a break printed has both ends within toleranceMs of its ends.
struct Score {
  int trueBreaks = 0, found = 0, matched = 0;
  int64_t largestErrorMs = 0;  // over the matched ones
};
Score Match(const std::vector<TrueBreak>& truth, const std::vector<Found>& found, int64_t toleranceMs);

}  // namespace broadcast
