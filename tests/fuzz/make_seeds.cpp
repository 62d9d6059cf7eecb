// Writes the seed corpus of every fuzz target: small valid recordings and
// command lines that reach each job, in each target's input layout. Run once
// when a layout changes:  build-fuzz/make_seeds tests/fuzz/corpus
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "inputs.h"

namespace {

using fixture::Bytes;

// The corpus directory as given on the command line. main sets it before the seed functions run,
// since Seed builds each path from it.
std::string g_root;

// Puts one input at root/target/name. The name is the file name, so it has to be unique within its
// target.
void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  std::string dir = g_root + "/" + target;
  // mkdir makes one level at a time, so the root comes before the target's directory, and the
  // root's own parent must exist. On a rerun both calls fail because the directories are there,
  // which is why their results are not looked at.
  mkdir(g_root.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  fixture::WriteFile(dir + "/" + name, bytes);
}

// A recording kept small: short frames, a short header.
fixture::Recording Small(int frames, bool hd, uint32_t seed) {
  fixture::RegularPlan plan;
  plan.frames = frames;
  plan.hd = hd;
  plan.seed = seed;
  plan.minFrameSize = 192;
  plan.maxFrameSize = 320;
  plan.firstPosition = 400;
  plan.epgEvery = 6;
  fixture::Recording rec = fixture::MakeRegular(plan);
  // The header is still a struct here and is encoded later by JobOf or a caller, so the new size
  // reaches the file.
  rec.header.size = 1900;
  return rec;
}

// Encodes the three files of a recording as they stand now. Changes to its header or entries must
// come before this call; changes to raw bytes, switches or cuts are made on the returned job.
// EncodeJob stores the .hmt and .nts lengths in 16 bits, so each must stay below 65536 bytes: the
// largest index here, 400 entries of 32 bytes, takes 12800.
fuzzinput::Job JobOf(const fixture::Recording& rec) {
  fuzzinput::Job job;
  job.hmt = fixture::EncodeHeader(rec.header);
  job.nts = fixture::EncodeIndex(rec.entries, rec.hd, rec.timeslipHeader);
  job.ts = rec.stream;
  return job;
}

void JobSeeds() {
  using namespace fuzzinput;
  Job plain = JobOf(Small(40, false, 1));
  Seed("job", "plain-sd", EncodeJob(plain));

  Job cuts = plain;
  // Out and in points in frames, in tenths of a second, and negative. The recording lasts 40
  // frames of 40 ms, or 1.6 s, so the second cut starts at 1.0 s and its in point, 2.0 s, lies
  // past the end.
  cuts.cuts = {{false, 5, 15}, {true, 10, 20}, {false, -10, -1}};
  Seed("job", "cuts", EncodeJob(cuts));

  fixture::Recording marked = Small(30, true, 2);
  marked.header.bookmarks = {0, 1};
  Job bookmarks = JobOf(marked);
  bookmarks.switches = kJobCutBookMarks | kJobJoin;
  bookmarks.bookmarks = {1};
  Seed("job", "hd-bookmark-cuts-joined", EncodeJob(bookmarks));

  Job switches = plain;
  switches.switches = kJobNoAlignCuts | kJobNoStripEPG | kJobDump | kJobDebug;
  switches.cuts = {{false, 3, 9}};
  Seed("job", "switches", EncodeJob(switches));

  // A preview of a cut recording joined behind itself: a gap in each input.
  Job preview = JobOf(Small(150, false, 5));
  // JobArgs turns this switch into a preview only together with the join; without kJobJoin the
  // seed would cut and mark breaks instead.
  preview.switches = kJobBreaksOrPreview | kJobJoin;
  preview.cuts = {{false, 40, 70}};
  Seed("job", "preview-joined", EncodeJob(preview));

  fixture::RegularPlan sync;
  sync.frames = 60;
  sync.seed = 3;
  sync.minFrameSize = 192;
  sync.maxFrameSize = 300;
  sync.firstPosition = 400;
  sync.e7 = 1;
  sync.storedShift = 0x4000;
  fixture::Recording synced = fixture::MakeRegular(sync);
  synced.header.size = 1900;
  Seed("job", "timeslip-sync", EncodeJob(JobOf(synced)));

  fixture::Recording sections = Small(150, false, 4);
  sections.timeslipHeader = true;
  // The jump in time at entry 20 splits the recording into two sections, entries 0 to 19 and 20 to
  // 149.
  for (size_t k = 20; k < sections.entries.size(); k++) sections.entries[k].PESTimeStamp += 200000;
  Job tsr = JobOf(sections);
  tsr.switches = kJobTSR;
  tsr.tsrSection = 1;
  Seed("job", "timeslip-section", EncodeJob(tsr));

  // Frames stored back and forth over a short stream with many EPG chunks:
  // spans are read again and again, and a great many separate stretches wait
  // for the output at once.
  fixture::RegularPlan shortPlan;
  shortPlan.frames = 8;
  shortPlan.minFrameSize = 1000;
  shortPlan.maxFrameSize = 2000;
  shortPlan.firstPosition = 400;
  shortPlan.epgEvery = 3;
  fixture::Recording back = fixture::MakeRegular(shortPlan);
  back.header.size = 1900;
  // Positions below come out as 400 up to stream size - 1601, so each starts inside the stream.
  // The subtraction is unsigned and needs a stream longer than 2000 bytes, which eight frames of
  // at least 1000 give.
  const uint64_t reach = back.stream.size() - 2000;
  std::vector<fixture::Entry> entries;
  for (int k = 0; k < 400; k++) {
    fixture::Entry e = back.entries[size_t(k) % back.entries.size()];
    // Steps of 997 bytes that wrap at reach: 400, 1397, 2394 and so on, then back near the start.
    // Play time below keeps rising by 40 ms an entry, so only the storage order is disturbed.
    e.position = 400 + (uint64_t(k) * 997) % reach;
    e.playTime = 100000 + 40 * uint32_t(k);
    entries.push_back(e);
  }
  back.entries = entries;
  Seed("job", "spans-read-again", EncodeJob(JobOf(back)));

  // An HD recording whose header lost its HD mark: its 64-byte entries are
  // read as twice as many 32-byte ones, every second stored far off the stream.
  fixture::Recording unmarked = Small(40, true, 3);
  // Only the header changes: rec.hd stays true, so JobOf still writes the index in the HD layout.
  unmarked.header.hdMark = 0;
  Seed("job", "hd-mark-cleared", EncodeJob(JobOf(unmarked)));

  // Every second entry stored at the start of the stream: each of their spans
  // would reach back over everything copied before.
  fixture::Recording alternating = Small(40, false, 4);
  for (size_t k = 1; k < alternating.entries.size(); k += 2) alternating.entries[k].position = 0;
  Seed("job", "positions-alternate", EncodeJob(JobOf(alternating)));

  Job empty = plain;
  // The stored .nts length becomes 0, so DecodeJob still finds the whole stream behind the .hmt.
  empty.nts.clear();
  Seed("job", "empty-index", EncodeJob(empty));

  Job truncated = plain;
  truncated.ts.resize(truncated.ts.size() / 2);
  // Seven bytes are less than one entry, so the index ends in a partial one. EncodeJob stores the
  // shortened length, which keeps the split between index and stream right.
  truncated.nts.resize(truncated.nts.size() - 7);
  Seed("job", "truncated", EncodeJob(truncated));
}

void StdinSeeds() {
  using namespace fuzzinput;
  Seed("stdin", "commands", EncodeStdin({0, "-cutFrames 10,40\n-chkptFrame 100\n-cut 50 80\n"
                                           "-chkpt 100\n-endFrame 250\n"}));
  Seed("stdin", "end-in-time", EncodeStdin({kStdinDebug, "-cut 20 30\n-end 90\n"}));
  Seed("stdin", "closed-at-once", EncodeStdin({0, ""}));
  // Upper-case command, CR LF line ends, and an end frame past the recording's 300 frames.
  Seed("stdin", "carriage-returns", EncodeStdin({kStdinHD, "-CUTFRAMES 100,200\r\n-endFrame 500\r\n"}));
  // Holds an empty line, a line of separators alone and a last line without a line feed.
  Seed("stdin", "joined", EncodeStdin({kStdinJoin | kStdinNoAlignCuts, "-chkptFrame 50\n\n ,\n-end 60"}));
  Seed("stdin", "directory", EncodeStdin({kStdinDirectory, ""}));
  Seed("stdin", "refused", EncodeStdin({kStdinNoStripEPG, "-chkpt 10\n-stop\n"}));
}

void OptionSeeds() {
  using Words = std::vector<std::string>;
  // The names after -in are those of OptionRecordings and must follow any renaming there. In
  // "cut", the recording lasts 120 frames or 4.8 s, so the in point of 5.0 s lies past its end.
  const std::vector<std::pair<std::string, Words>> lines = {
      {"count", {"-in", "a", "-DebugOutput"}},
      {"dump-hd", {"-in", "h", "-dump"}},
      {"cut", {"-in", "a", "-out", "o", "-cut", "10", "50", "-cutframes", "-20", "-1"}},
      {"bookmarks", {"-in", "a", "-out", "o", "-cutBookMarks", "-addBookMark", "2"}},
      {"join", {"-in", "a", "-in", "a", "-out", "o", "-noAlignCuts", "-noStripEPG"}},
      {"sync", {"-in", "s", "-out", "o"}},
      {"section", {"-in", "t", "-TSR", "1", "-out", "o"}},
      {"stdin", {"-in", "a", "-out", "o", "-stdin"}},
      {"refused", {"-in", "a", "-out", "a"}},
  };
  for (const auto& [name, words] : lines) Seed("options", name, fuzzinput::EncodeOptions(words));
}

void HeaderSeeds() {
  auto seed = [](const std::string& name, uint8_t add, uint8_t switches, uint16_t length,
                 const fixture::Header& header) {
    // The length goes low byte first: 3600 is 0x0E10, stored as 0x10, 0x0E. The encoded header
    // follows these four bytes.
    Bytes bytes = {add, switches, uint8_t(length), uint8_t(length >> 8)};
    Bytes file = fixture::EncodeHeader(header);
    bytes.insert(bytes.end(), file.begin(), file.end());
    Seed("header", name, bytes);
  };
  fixture::Header sd;
  sd.size = 1900;
  sd.bookmarks = {100, 300};
  sd.title = "Film";
  seed("sd", 2, 0, 3600, sd);
  fixture::Header hd = sd;
  hd.hdMark = fixture::kHDMark;
  hd.title = "";
  hd.altTitle = "Alternative title";
  seed("hd-alt-title", 0, 1, 60, hd);
  fixture::Header many = sd;
  // The count is set apart from the list, so the header claims 40 bookmarks while one value is
  // given.
  many.bookmarkCount = 40;
  many.bookmarks = {50};
  seed("too-many-bookmarks", 1, 2, 0, many);
  fixture::Header shortHeader = sd;
  shortHeader.size = 700;
  seed("short", 0, 0, 10, shortHeader);
  fixture::Header empty;
  empty.size = 0;
  seed("empty", 0, 0, 0, empty);
}

void IndexSeeds() {
  // Layout: a byte of switches, the requests as signed 16-bit values, low byte first (-1 becomes
  // FF FF), then the index file. No count is stored with the requests; each seed passes four.
  auto seed = [](const std::string& name, uint8_t switches, std::vector<int16_t> requests,
                 const Bytes& file) {
    Bytes bytes = {switches};
    for (int16_t r : requests) fuzzinput::PutU16(bytes, uint16_t(r));
    bytes.insert(bytes.end(), file.begin(), file.end());
    Seed("index", name, bytes);
  };
  fixture::Recording sd = Small(20, false, 5);
  // Of 20 entries, 19 is the last and 20 the first number past the end.
  seed("sd", 4, {0, 5, 19, 20}, fixture::EncodeIndex(sd.entries, false));
  fixture::Recording hd = Small(10, true, 6);
  seed("hd-timeslip", 1 | 2 | 4, {3, 9, 40, 0}, fixture::EncodeIndex(hd.entries, true, true));
  Bytes partial = fixture::EncodeIndex(sd.entries, false);
  // Cuts into entry 19, so 18 is the last whole one; the requests below ask on both sides of that
  // edge.
  partial.resize(partial.size() - 5);
  seed("partial-entry", 8, {18, 19, 1, -1}, partial);
  seed("shrinks", 16, {12, 3, 15, 11}, fixture::EncodeIndex(sd.entries, false));
}

void ListSeeds() {
  using namespace fuzzinput;
  auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  Seed("cutlist", "edl", EncodeList({0, text("1.5 2.25 3\n3 4 0\n5 6 1\n7 7.5 2\n")}));
  Seed("cutlist", "frame-list",
       EncodeList({kListHD, text("FILE PROCESSING COMPLETE 250 FRAMES AT 2500\n------\n10 50\n100\t140\n")}));
  Seed("cutlist", "marks", EncodeList({kListJoin, text("0:00:01.13 start\r\n0:00:04.00\r\n0:00:06.01 end\n")}));
  Bytes cues;
  const std::pair<uint64_t, uint32_t> records[] = {{10, 0}, {20, 2}, {40, 1}, {55, 3}, {60, 0}, {90, 1}};
  for (const auto& [tenths, type] : records) {
    // A tenth of a second is 9000 ticks of the 90 kHz clock. The first PTS is 131072 ticks short
    // of the 33-bit wrap, so the cue at 10 tenths (90000) stays below it, while the one at 20
    // (180000) wraps to 48928. The modulo keeps the stamps in the clock's range.
    Bytes record = fixture::CueRecord((kListFirstPts + tenths * 9000) % (uint64_t{1} << 33), type);
    cues.insert(cues.end(), record.begin(), record.end());
  }
  Seed("cutlist", "cue-sheet", EncodeList({kListNoAlignCuts, cues}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds CORPUS_DIR\n");
    return 2;
  }
  g_root = argv[1];
  JobSeeds();
  StdinSeeds();
  OptionSeeds();
  HeaderSeeds();
  IndexSeeds();
  ListSeeds();
  return 0;
}
