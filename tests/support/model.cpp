#include "model.h"

// GCC 12 warns inside <regex>'s own automaton when this file is built with
// the sanitizers: a false positive of its uninitialised-use analysis, in the
// library's code, not this file's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace model {

using fixture::Format;
using fixture::Le16;
using fixture::Le32;
using fixture::PutLe16;
using fixture::PutLe32;
namespace hmt = fixture::hmt;

std::vector<std::string> Job::Args() const {
  std::vector<std::string> args;
  for (const Input& in : inputs) args.insert(args.end(), {"-in", in.name});
  args.insert(args.end(), {"-out", outName});
  for (const Cut& c : cuts)
    args.insert(args.end(), {c.seconds ? "-cut" : "-cutframes", std::to_string(c.out), std::to_string(c.in)});
  if (bookmarkCuts) args.push_back("-cutBookMarks");
  for (uint32_t b : addBookmarks) args.insert(args.end(), {"-addBookMark", std::to_string(b)});
  if (!align) args.push_back("-noAlignCuts");
  if (!stripEPG) args.push_back("-noStripEPG");
  if (dump) args.push_back("-dump");
  if (debug) args.push_back("-DebugOutput");
  if (tsr) args.insert(args.end(), {"-TSR", std::to_string(*tsr)});
  if (!slices.empty()) args.push_back("-stdin");
  return args;
}

namespace {

constexpr int kMaxCuts = 32;             // cuts a job takes, from all sources together
constexpr int kIncrementalMarks = 1500;  // frames per progress mark in incremental mode

// Ends the modelled run at a fatal condition (its line already printed).
struct Stop {};

int64_t Down(int64_t v) { return v / kChunk * kChunk; }
int64_t Up(int64_t v) { return (v + kChunk - 1) / kChunk * kChunk; }

bool IsI(const Entry& e) { return e.type == fixture::kI; }

// Byte of an input's .ts at a file offset: the hole below streamBase reads as 0.
uint8_t StreamByte(const Recording& rec, uint64_t at) {
  return at < rec.streamBase ? 0 : rec.stream[at - rec.streamBase];
}

uint64_t StreamFileSize(const Recording& rec) { return rec.streamBase + rec.stream.size(); }

// ---- The edges of a section: its audio, by whole PES packets ----------------

constexpr int kMaxAudioPids = 8;             // audio PIDs an input's edges follow
constexpr int kAudioReachFrames = 100;       // frames of stream an edge's audio is looked for in
constexpr int64_t kAudioReachBytes = 4 << 20;
constexpr int32_t kAudioClockReach = 5 * 90000;  // time stamps further off run on another clock

// What the chunk at file offset c says of a PES: whether it starts a payload
// unit, and when that unit is a readable PES header (no error or scrambling
// bit; the start code prefix, the stream id and, but for the padding stream
// and private stream 2, flags and optional fields that fit the packet), its
// stream id and its PTS.
struct PesStart {
  bool unitStart = false, readable = false, hasPts = false;
  int streamId = -1;
  uint32_t pts = 0;  // low 32 bits
};
PesStart ReadPes(const Recording& rec, int64_t c) {
  uint8_t p[188];
  for (int k = 0; k < 188; ++k) p[k] = StreamByte(rec, uint64_t(c + 4 + k));
  PesStart s;
  s.unitStart = (p[1] & 0x40) != 0;
  if (!s.unitStart || (p[1] & 0x80) || (p[3] & 0xC0) || !(p[3] & 0x10)) return s;
  const int a = (p[3] & 0x20) ? 5 + p[4] : 4;
  if (a >= 188 || 188 - a < 9 || p[a] != 0 || p[a + 1] != 0 || p[a + 2] != 1) return s;
  s.streamId = p[a + 3];
  if (s.streamId != 0xBE && s.streamId != 0xBF) {
    const int headerBytes = 9 + p[a + 8];
    if (headerBytes > 188 - a) return s;
    if ((p[a + 7] & 0x80) && headerBytes >= 14) {
      const uint8_t* t = p + a + 9;
      s.hasPts = true;
      s.pts = uint32_t(uint64_t((t[0] >> 1) & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
                       uint64_t(t[3]) << 7 | uint64_t(t[4] >> 1));
    }
  }
  s.readable = true;
  return s;
}
uint16_t ChunkPidAt(const Recording& rec, int64_t c) {
  return uint16_t((StreamByte(rec, uint64_t(c) + 5) & 0x1F) << 8 | StreamByte(rec, uint64_t(c) + 6));
}

// The four edges, and the rule of each: a section's start after a cut keeps
// its audio from the first PES at or after its first picture; one at its
// input's start leaves out only the PES wholly before it. A section's end
// before a cut keeps the PES that end (where the next of their PID begins)
// by the end of its last picture; one at its input's end every PES that
// begins before it.
enum class Edge { kStartAfterCut, kInputStart, kEndBeforeCut, kInputEnd };

// What an edge's scan found of one audio PID: whether its audio could be
// judged, and the end of the last chunk the edge acts on (the last left out
// at a start, the last kept at an end).
struct EdgePlace {
  bool judged = true;
  int64_t limit = 0;
  bool open = false;  // a start's scan ended before it found the PID's place
};

// The audio PIDs an input's edges follow, and the scan of one edge's stream.
class AudioEdges {
 public:
  void StartInput(unsigned videoPid, unsigned audioPid) {
    videoPid_ = videoPid;
    pids_.clear();
    Follow(audioPid);
  }
  bool Any() const { return !pids_.empty(); }

  // Scans [from, end) in stream order, PES header by PES header, until each
  // followed PID's place is found. at: the edge's picture time; earliest:
  // the earliest picture of the stream scanned (audio more than 5 s before
  // it, or after `at`, runs on another clock, and is not judged, nor is audio
  // whose unit start can't be read, nor a PID that starts no PES at all); bytesEnd (an end): where the section's bytes end.
  // Returns the places by PID and where the scan stopped (*scanned).
  std::map<unsigned, EdgePlace> Scan(const Recording& rec, Edge edge, uint32_t at, uint32_t earliest, int64_t from,
                                     int64_t end, int64_t bytesEnd, bool streamEnds, int64_t* scanned) {
    struct State {
      bool decided = false, judged = true, pending = false;
      int64_t beforePending, lastEnd, limit;
    };
    std::map<unsigned, State> state;
    const State fresh{false, true, false, from, from, from};
    for (unsigned pid : pids_) state[pid] = fresh;
    auto allDecided = [&]() {
      for (auto& [pid, st] : state)
        if (!st.decided) return false;
      return true;
    };
    // Where a PID's place lies once the first PES that does not begin before
    // the edge's picture is found (past: it begins after it, or is not known).
    auto decide = [&](State& st, bool past) {
      st.decided = true;
      switch (edge) {
        case Edge::kStartAfterCut: st.limit = st.lastEnd; break;
        case Edge::kInputStart: st.limit = past ? (st.pending ? st.beforePending : from) : st.lastEnd; break;
        case Edge::kEndBeforeCut: st.limit = st.pending ? st.beforePending : st.lastEnd; break;
        case Edge::kInputEnd: st.limit = st.lastEnd; break;
      }
    };
    int64_t c = from;
    for (; c < end && !allDecided(); c += kChunk) {
      const unsigned pid = ChunkPidAt(rec, c);
      if (pid == videoPid_) continue;
      const PesStart pes = ReadPes(rec, c);
      if (!state.count(pid)) {
        if (!pes.readable || pes.streamId < 0xC0 || pes.streamId > 0xDF || !Follow(pid)) continue;
        state[pid] = fresh;
      }
      State& st = state[pid];
      if (st.decided) continue;
      if (pes.unitStart && !(pes.readable && !pes.hasPts)) {
        const int32_t rel = int32_t(pes.pts - at);
        if (!pes.readable || int32_t(pes.pts - earliest) < -kAudioClockReach || rel > kAudioClockReach) {
          st.decided = true;
          st.judged = false;
          continue;
        }
        const bool before = edge == Edge::kEndBeforeCut ? rel <= 0 : rel < 0;
        if (!before) {
          decide(st, rel > 0);
          continue;
        }
        st.pending = true;
        st.beforePending = st.lastEnd;
      }
      st.lastEnd = c + kChunk;
    }
    *scanned = c;
    const bool start = edge == Edge::kStartAfterCut || edge == Edge::kInputStart;
    std::map<unsigned, EdgePlace> places;
    for (auto& [pid, st] : state) {
      bool open = false;
      if (!st.decided && !st.pending) st.decided = true, st.judged = false;  // no PES start seen
      if (!st.decided) {
        if (start) {
          open = true;
          decide(st, true);
        } else if (c < bytesEnd) {
          st.judged = false;  // the section's own bytes were not all scanned
        } else if (edge == Edge::kInputEnd && !(streamEnds && c == end) && st.pending) {
          st.limit = st.beforePending;
        } else {
          decide(st, true);
        }
      }
      places[pid] = {st.judged, st.limit, open};
    }
    return places;
  }

 private:
  bool Follow(unsigned pid) {
    if (pid == 0 || pid == videoPid_ || int(pids_.size()) == kMaxAudioPids) return false;
    pids_.push_back(pid);
    return true;
  }
  unsigned videoPid_ = 0;
  std::vector<unsigned> pids_;
};

// Header lines printed for a header image of which count bytes were read;
// updates the bookmark count and HD flag of the header read last.
std::string HeaderLines(const Bytes& image, size_t count, const std::string& path, bool debug,
                        int& bookmarkCount, bool& hd) {
  bookmarkCount = Le16(image, hmt::kBookmarkCount);
  hd = image[hmt::kHDFlag] == fixture::kHDMark;
  return (debug ? fixture::HeaderDebugLines(path, image, count) : "") + fixture::HeaderLines(image);
}

// Reads a header file into a 40960-byte image, bytes beyond the file reading
// as zero; returns the bytes read.
size_t LoadHeader(const Recording& rec, Bytes& image) {
  Bytes file = fixture::EncodeHeader(rec.header);
  size_t count = std::min(file.size(), kMaxHeaderSize);
  std::fill(image.begin(), image.end(), 0);
  std::copy(file.begin(), file.begin() + long(count), image.begin());
  return count;
}

// The whole run, step by step.
class Run {
 public:
  Run(const Job& job, Expected& e) : job_(job), e_(e), out_(e.out) {}

  void All() {
    const Recording& first = *job_.inputs.at(0).rec;
    headerSize_ = LoadHeader(first, header_);
    out_ += HeaderLines(header_, headerSize_, job_.inputs[0].name + ".hmt", job_.debug, bookmarkCount_, hdLast_);
    hdFirst_ = hdLast_;
    if (hdLast_) entrySize_ = 64;
    e_.outBeforeJob = out_;
    CheckJob();
    cuts_ = job_.cuts;
    for (size_t k = 0; k < job_.inputs.size(); ++k) CopyInput(int(k));
    e_.outBeforeFinish = out_;
    e_.hmtBeforeFinish = e_.hmt;
    FinishOutput();
  }

  // The files as a fatal stop leaves them: the stream's buffered bytes reach
  // the file, of the index the entries written at the last full block or the
  // last header rewrite, whichever came later.
  void Stopped() {
    e_.status = 1;
    size_t written = e_.entries.empty() ? 0 : (e_.entries.size() - 1) / kOutIndexBlock * kOutIndexBlock;
    written = std::max(written, savedEntries_);
    e_.ntsEntries.assign(e_.entries.begin(), e_.entries.begin() + long(written));
    if (e_.outBeforeFinish.empty()) e_.outBeforeFinish = out_;
    if (e_.hmtBeforeFinish.empty()) e_.hmtBeforeFinish = e_.hmt;
  }

 private:
  [[noreturn]] void Fatal(const std::string& line) {
    out_ += line;
    throw Stop();
  }

  // The bookmarks added, then the checks before any output file exists.
  void CheckJob() {
    if (!job_.addBookmarks.empty()) {
      if (bookmarkCount_ + int(job_.addBookmarks.size()) > kMaxBookMarks) Fatal("Exceeded max bookmarks");
      for (size_t i = 0; i < job_.addBookmarks.size(); ++i)
        PutLe32(header_, hmt::kBookmarks + 4 * (size_t(bookmarkCount_) + i), job_.addBookmarks[i]);
      bookmarkCount_ += int(job_.addBookmarks.size());
      PutLe16(header_, hmt::kBookmarkCount, uint16_t(bookmarkCount_));
    }
    CheckInputs();
  }

  // The entries input k's index holds with the entry size in force.
  size_t IndexEntries(int k) const {
    const Recording& rec = *job_.inputs[size_t(k)].rec;
    return fixture::EncodeIndex(rec.entries, rec.hd).size() / entrySize_;
  }

  // Once the first input is set up (its cuts converted and aligned): a job
  // that would keep no frame at all is refused (outside incremental mode,
  // whose commands are still to come), naming the cuts as typed and the first
  // input's length; then the output files are created.
  void OpenTheDoor(const std::vector<Entry>& entries) {
    bool keeps = !job_.slices.empty();
    for (size_t k = 1; k < job_.inputs.size(); ++k) keeps = keeps || job_.tsr || IndexEntries(int(k)) > 0;
    for (int i = 0; i < int(entries.size()) && !keeps; ++i) {
      bool cut = false;
      for (const Cut& c : cuts_) cut = cut || (c.out <= i && i < c.in);
      keeps = !cut;
    }
    if (!keeps) {
      if (entries.empty()) Fatal("Nothing left to keep: " + job_.inputs[0].name + ".nts holds no frame\n");
      std::string what;
      if (job_.bookmarkCuts) {
        what = " -cutBookMarks";
      } else {
        for (const Cut& c : job_.cuts)
          what += Format(" %s %d %d", c.seconds ? "-cut" : "-cutframes", c.out, c.in);
      }
      if (job_.tsr) what += Format(" -TSR %d", *job_.tsr);
      const uint32_t tenths = (entries.back().playTime - entries[0].playTime) / 100;
      const uint32_t seconds = tenths / 10;
      Fatal(Format("Nothing left to keep:%s (input %u:%02u:%02u.%u, %d frames)\n", what.c_str(), seconds / 3600,
                   seconds / 60 % 60, seconds % 60, tenths % 10, int(entries.size())));
    }
    CreateOutput();
  }

  // The output files created, the header prepared and written.
  void CreateOutput() {
    e_.filesCreated = true;
    header_[hmt::kShrunk] = job_.stripEPG ? 'E' : 'e';
    // The output header: no resume position, no bookmark until one lands,
    // marked as not from the time-shift buffer, an empty title filled in.
    PutLe32(header_, hmt::kResume, 0);
    PutLe16(header_, hmt::kBookmarkCount, 0);
    header_[hmt::kFlags1] |= 2;
    header_[hmt::kFlags3] |= 2;
    if (header_[hmt::kTitle] == 0) {
      size_t from = hdFirst_ ? hmt::kAltTitle : hmt::kAltTitle + 2;
      size_t length = hdFirst_ ? hmt::kTitleLen : hmt::kTitleLen - 2;
      bool ended = false;
      for (size_t i = 0; i < length; ++i) {
        ended = ended || header_[from + i] == 0;
        header_[hmt::kTitle + i] = ended ? 0 : header_[from + i];
      }
    }
    WriteHeader(0);
  }

  // What would stop a later input's setup, checked before any output file
  // exists: a later input of the other definition or of another programme
  // (a video or audio PID that both headers name and that differs), and more
  // cuts than the list holds once every input's timeslip cut is added.
  // Prints nothing but the failure line.
  void CheckInputs() {
    for (size_t k = 1; k < job_.inputs.size(); ++k) {
      LoadHeader(*job_.inputs[k].rec, tempHeader_);
      if ((tempHeader_[hmt::kHDFlag] == fixture::kHDMark) != hdFirst_) Fatal("Can't join HD and SD recordings\n");
      const unsigned video = Le16(header_, hmt::kVideoPID), audio = Le16(header_, hmt::kAudioPID);
      const unsigned laterVideo = Le16(tempHeader_, hmt::kVideoPID), laterAudio = Le16(tempHeader_, hmt::kAudioPID);
      auto differ = [](unsigned a, unsigned b) { return a != 0 && b != 0 && a != b; };
      if (differ(video, laterVideo) || differ(audio, laterAudio))
        Fatal(Format("Can't join recordings with different PIDs: %s (video %u, audio %u) and %s (video %u, audio %u)\n",
                     job_.inputs[0].name.c_str(), video, audio, job_.inputs[k].name.c_str(), laterVideo, laterAudio));
    }
    // Bookmark cuts replace the command line's (none when there are no
    // bookmarks: the setup stops first).
    int cuts = int(job_.cuts.size());
    if (job_.bookmarkCuts) cuts = bookmarkCount_ > 0 ? std::min(bookmarkCount_, kMaxBookMarks) / 2 + 1 : 0;
    if (job_.tsr) cuts += int(job_.inputs.size());
    if (cuts > kMaxCuts) Fatal("Too many cut points\n");
    // Every input has the section taken, the first unless it is followed
    // (incremental mode): some entry of it lies past the start found.
    for (size_t k = job_.slices.empty() ? 0 : 1; job_.tsr && k < job_.inputs.size(); ++k) {
      const Section& section = job_.inputs[k].section;
      const int count = std::min(int(IndexEntries(int(k))), std::max(section.count, 0));
      if (section.start >= count)
        Fatal(Format("No tsr section %d in %s.nts\n", *job_.tsr, job_.inputs[k].name.c_str()));
    }
  }

  void WriteHeader(uint32_t length) {
    PutLe32(header_, hmt::kEndTime, Le32(header_, hmt::kStartTime) + length);
    PutLe32(header_, hmt::kDuration, length);
    e_.hmt.assign(header_.begin(), header_.begin() + long(headerSize_));
  }

  // Times become frames on the first input; negative values count back from
  // the play time its index spans, in whole tenths (times), or from the
  // current input's entries (frames).
  void CutPointsToFrames(const std::vector<Entry>& entries) {
    uint32_t n = uint32_t(entries.size());
    const uint32_t span = entries.empty() ? 0 : (entries.back().playTime - entries[0].playTime) / 100;
    for (Cut& c : cuts_) {
      if (c.seconds) {
        if (c.in < 0) c.in = int(uint32_t(c.in) + span);
        if (c.out < 0) c.out = int(uint32_t(c.out) + span);
        c.out = TimeToFrame(entries, uint32_t(c.out));
        c.in = TimeToFrame(entries, uint32_t(c.in));
        c.seconds = false;
      } else {
        if (c.in < 0) c.in = int(uint32_t(c.in) + n);
        if (c.out < 0) c.out = int(uint32_t(c.out) + n);
      }
    }
  }

  int TimeToFrame(const std::vector<Entry>& entries, uint32_t tenths) {
    if (entries.empty()) {
      out_ += Format("cut at %.1f seconds =", double(float(tenths) / 10.0f));
      Fatal("GetFrameDataIn called with invalid data\n");
    }
    std::string line;
    int frame = FrameFromTime(entries, tenths, &line);
    out_ += line;
    return frame;
  }

  void BookmarksToCuts(const std::vector<Entry>& entries) {
    if (bookmarkCount_ == 0) Fatal("No bookmarks\n");
    std::vector<uint32_t> marks;
    for (int k = 0; k < std::min(bookmarkCount_, kMaxBookMarks); ++k)
      marks.push_back(Le32(header_, hmt::kBookmarks + 4 * size_t(k)));
    if (entries.empty()) TimeToFrame(entries, marks[0] * 10);  // ends the run
    std::string lines;
    for (uint32_t m : marks) FrameFromTime(entries, m * 10, &lines);
    out_ += lines;
    cuts_ = BookmarkCuts(entries, marks);
  }

  void AlignAll(const std::vector<Entry>& entries) {
    for (size_t i = 0; i < cuts_.size(); ++i) {
      Cut& c = cuts_[i];
      std::string lines;
      c.out = AlignOut(entries, c.out, &lines, int(i));
      // An in that is still negative makes the search read a negative entry.
      if (c.in < 0) Fatal((job_.debug ? lines : "") + "GetFrameDataIn called with invalid data\n");
      c.in = AlignIn(entries, c.in, &lines, int(i));
      if (job_.debug) out_ += lines;
    }
  }

  // No lone picture at the end: the kept frames that end the first input
  // after a cut go with it when the first of them plays less than a second
  // before the last.
  void CutShortEnd(const std::vector<Entry>& entries) {
    const int n = int(entries.size());
    auto cut = [&](int frame) {
      for (const Cut& c : cuts_)
        if (c.out <= frame && frame < c.in) return true;
      return false;
    };
    int first = n;
    while (first > 0 && !cut(first - 1) && entries[size_t(n) - 1].playTime - entries[size_t(first) - 1].playTime < 1000)
      --first;
    if (first == 0 || first == n || !cut(first - 1)) return;
    for (Cut& c : cuts_)
      if (c.out < first && c.in == first) c.in = n;
    auto clock = [&](int frame) {
      uint32_t t = (entries[size_t(frame)].playTime - entries[0].playTime) / 100;
      return Format("%u:%02u:%02u.%u", t / 36000, t % 36000 / 600, t % 600 / 10, t % 10);
    };
    out_ += Format("Cut runs to the end: frames %d to %d (%s to %s) are under a second after it\n", first, n - 1,
                   clock(first).c_str(), clock(n - 1).c_str());
  }

  // An input as the copy takes it: the entries counted, its first entry (a
  // zero one when there is none) and the offset of its stored positions.
  struct Opened {
    std::vector<Entry> entries;
    Entry first;
    int64_t offset = 0;
    int videoPid = -1;  // from a later input's own header
    unsigned edgeVideoPid = 0, audioPid = 0;  // from the input's own header
  };

  // Counts input k's index, turns the cut points into its frames, reads its
  // header (a later input's), finds its section ("-TSR") or brings it into
  // step with its stream, and aligns the cuts.
  Opened OpenInput(int k) {
    const Input& input = job_.inputs[size_t(k)];
    const Recording& rec = *input.rec;
    const bool sections = job_.tsr.has_value();
    // The index is counted with the entry size in force; a section ends the count.
    const size_t fileBytes = fixture::EncodeIndex(rec.entries, rec.hd).size();
    std::vector<Entry> entries = rec.entries;
    entries.resize(fileBytes / entrySize_);
    const size_t stored = entries.size();
    entries.resize(SoundEntries(entries, entrySize_ == 64, sections));
    const std::string endLine = entries.size() < stored ? Format("Entry %d ends the index\n", int(entries.size())) : "";
    if (sections) {
      out_ += input.section.endLines;
      entries.resize(std::min(entries.size(), size_t(std::max(input.section.count, 0))));
    }
    const int n = int(entries.size());
    if (job_.dump) {
      out_ += fixture::Listing(entries, entrySize_ == 64);
    } else if (job_.debug) {
      out_ += Format("nts file size %d\n%sRead %d entries from nts\n", int(fileBytes), endLine.c_str(), n);
    }
    Entry first;
    first.type = 0;
    if (n > 0) first = entries[0];
    CutPointsToFrames(entries);
    if (job_.bookmarkCuts && k == 0) BookmarksToCuts(entries);
    if (k > 0) {
      LoadHeader(rec, tempHeader_);
      size_t count = std::min(fixture::EncodeHeader(rec.header).size(), kMaxHeaderSize);
      out_ += HeaderLines(tempHeader_, count, input.name + ".hmt", job_.debug, bookmarkCount_, hdLast_);
      if (hdLast_) entrySize_ = 64;
      if (hdLast_ != hdFirst_) Fatal("Can't join HD and SD recordings\n");
    }
    if (sections) {
      if (int(cuts_.size()) >= kMaxCuts) Fatal("Too many cut points\n");
      cuts_.push_back({0, input.section.start});
      out_ += input.section.startLines;
    }
    int64_t offset = 0;
    if (first.e7 != 0 && !sections) {
      out_ += "Timeslip recording detected - attempting to sync .nts and .ts\n";
      if (input.syncFails) Fatal(input.scanLines);
      offset = input.offset;
      out_ += input.scanLines.empty() ? Format("Offset=%llx\n", (unsigned long long)offset) : input.scanLines;
    }
    if (job_.align) AlignAll(entries);
    if (k == 0 && job_.slices.empty()) CutShortEnd(entries);
    if (k == 0) e_.cutsForFirstInput = cuts_;
    const Bytes& own = k > 0 ? tempHeader_ : header_;
    return {entries, first, offset, k > 0 ? int(Le16(tempHeader_, hmt::kVideoPID)) : -1,
            Le16(own, hmt::kVideoPID), Le16(own, hmt::kAudioPID)};
  }

  void CopyInput(int k) {
    const Input& input = job_.inputs[size_t(k)];
    const Opened opened = OpenInput(k);
    if (k == 0) OpenTheDoor(opened.entries);
    const std::vector<Entry>& entries = opened.entries;
    const Entry& first = opened.first;
    const int n = int(entries.size());

    // The copy, frame by frame: in incremental mode slice by slice, each
    // slice seeing only the entries counted when it was copied.
    std::vector<Slice> slices = {{n, n, kWholeStream}};
    if (k == 0 && !job_.slices.empty()) slices = job_.slices;
    const int framesPerMark = k == 0 && !job_.slices.empty() ? kIncrementalMarks : n / 80;
    if (k == 0) TakeUpMarks();
    Part part;
    part.input = k;
    part.offset = opened.offset;
    part.videoPid = opened.videoPid;
    edges_.StartInput(opened.edgeVideoPid, opened.audioPid);
    edgeVideoPid_ = opened.edgeVideoPid;
    section_ = SectionEdge();
    period_ = 0;
    incremental_ = k == 0 && !job_.slices.empty();
    bool cutSinceMark = false;
    std::string marks;
    int next = 0;  // the first frame the copy has not taken
    for (const Slice& slice : slices) {
      out_ += slice.note;
      // Cuts apply to the first input only, each from the frame the copy
      // stood at when it was given.
      auto isCut = [&](int frame, int copying) {
        if (k > 0) return false;
        for (const Cut& c : cuts_)
          if (c.from <= copying && c.out <= frame && frame < c.in) return true;
        return false;
      };
      bool stopped = false;
      // The commands may have cut the section in hand short, or the index grown.
      cutAt_ = [&](int frame) { return isCut(frame, next); };
      if (!part.sectionStart && !section_.endScanned) section_.last = SectionEndFrom(next, slice);
      for (int i = next; i < slice.end; ++i) {
        cutAt_ = [&, i](int frame) { return isCut(frame, i); };
        const bool cut = isCut(i, i);
        if (cut) {
          cutSinceMark = true;
          part.sectionStart = true;
          if (k == 0) FollowMarks(i, entries, false);
        } else {
          const bool lastBeforeGap = i + 1 == slice.counted || isCut(i + 1, i);
          if (!CopyFrame(part, entries, first, i, lastBeforeGap, slice)) {
            // The slice ends here; in incremental mode the next slice takes
            // this frame again, whole (nothing of it was written).
            stopped = true;
            next = i;
            break;
          }
          if (k == 0) FollowMarks(i, entries, true);
        }
        if (framesPerMark > 0 && i % framesPerMark == framesPerMark - 1) {
          marks += cutSinceMark ? '-' : '+';
          out_ += marks.back();
          if (!cutSinceMark && part.lastOut >= 0) {
            savedEntries_ = e_.entries.size();  // the index first, then the header
            WriteHeader(LengthUpTo(part.lastOut));
          }
          cutSinceMark = false;
        }
      }
      if (stopped && job_.slices.empty()) break;
      if (!stopped) next = std::max(next, slice.end);
    }
    e_.marks.push_back(marks);

    // End of the input: the timeline of the next one continues from its last
    // frame, and its part of the stream is padded to whole chunks.
    if (part.lastOut >= 0) lastTimeBefore_ = e_.entries[size_t(part.lastOut)].playTime;
    if (k == 0) {
      // Bookmarks never reached lie past the first input's end; those at cut
      // ends join it to what follows.
      uint32_t end = part.lastOut >= 0 ? LengthUpTo(part.lastOut) : 0;
      for (Mark& m : marks_) {
        if (m.settled) continue;
        m.settled = true;
        m.landed = job_.bookmarkCuts;
        m.landing = end;
      }
      PutMarks();
    }
    out_ += "\n";
    const uint32_t padding = uint32_t((kChunk - part.bytes % kChunk) % kChunk);
    part.bytes += Emit(-1, 0, padding);
    if (job_.debug)
      out_ += Format("Wrote %llu bytes from %s.ts to %s.ts with %u padding for alignment\n",
                     (unsigned long long)part.bytes, input.name.c_str(), job_.outName.c_str(), padding);
    partsBefore_ += part.bytes;
  }

  // The bookmarks the output header carries: the first header's own and the
  // added ones, when any are added. Each lands where its picture lands in the
  // output, its time less the play time removed before it, in whole seconds;
  // one whose picture is cut, or that lies past the first input's end, is
  // left out. With bookmark cuts each lands where its cut end joins the kept
  // stretches. The header counts the landed ones, each second once.
  struct Mark {
    uint32_t seconds = 0, due = 0;
    bool settled = false, landed = false;
    uint32_t landing = 0;
  };
  void TakeUpMarks() {
    marks_.clear();
    if (job_.addBookmarks.empty()) return;
    for (int k = 0; k < std::min(bookmarkCount_, kMaxBookMarks); ++k) {
      Mark m;
      m.seconds = Le32(header_, hmt::kBookmarks + 4 * size_t(k));
      if (job_.bookmarkCuts) {
        int end = k % 2 == 0 ? cuts_[size_t(k / 2)].in : cuts_[size_t((k + 1) / 2)].out;
        m.due = uint32_t(std::max(end, 0));
      } else {
        m.due = m.seconds * 1000;
      }
      marks_.push_back(m);
    }
  }
  void FollowMarks(int i, const std::vector<Entry>& entries, bool kept) {
    if (job_.bookmarkCuts && !kept) return;
    const uint32_t reached = job_.bookmarkCuts ? uint32_t(i) : entries[size_t(i)].playTime - entries[0].playTime;
    const uint32_t since = kept ? e_.entries.back().playTime - firstTime_ : 0;
    bool any = false;
    for (Mark& m : marks_) {
      if (m.settled || m.due > reached) continue;
      m.settled = any = true;
      m.landed = kept;
      const uint32_t ahead = job_.bookmarkCuts ? 0 : reached - m.due;
      m.landing = (since > ahead ? since - ahead : 0) / 1000;
    }
    if (any) PutMarks();
  }
  void PutMarks() {
    std::vector<uint32_t> carried;
    for (const Mark& m : marks_)
      if (m.landed && std::find(carried.begin(), carried.end(), m.landing) == carried.end())
        carried.push_back(m.landing);
    for (size_t k = 0; k < carried.size(); ++k) PutLe32(header_, hmt::kBookmarks + 4 * k, carried[k]);
    PutLe16(header_, hmt::kBookmarkCount, uint16_t(carried.size()));
  }
  std::vector<Mark> marks_;

  // One input's part of the output stream as far as it has come.
  struct Part {
    int input = 0;
    int64_t offset = 0;        // subtracted from every stored position
    int videoPid = -1;         // the input's video PID, from its own header (0: none)
    int64_t bytes = 0;         // of the output stream, from the part's start
    int kept = 0;              // frames copied
    int lastOut = -1;          // the output entry of the last frame copied
    bool sectionStart = true;  // the next kept frame opens a section
    int64_t copiedEnd = 0;     // where the span copied last ends
  };

  // The output's length in seconds when entry `out` is its last.
  uint32_t LengthUpTo(int out) const { return (e_.entries[size_t(out)].playTime - firstTime_) / 1000; }

  // Copies kept frame i: its span of the stream, and its output entry. The
  // span ends where the next frame is stored, or on the chunk boundary above
  // the frame's end when it is the last before a gap (a cut, the end of the
  // count). A section starts on the chunk at or below its first frame, the
  // input's first section a lead-in earlier. False when the stream does not
  // hold the span.
  bool CopyFrame(Part& part, const std::vector<Entry>& entries, const Entry& first, int i, bool lastBeforeGap,
                 const Slice& slice) {
    const Entry& f = entries[size_t(i)];
    const int64_t at = int64_t(f.position) - part.offset;
    const int64_t spanEnd = lastBeforeGap ? Down(at + int64_t(f.size)) + kChunk
                                          : int64_t(entries[size_t(i) + 1].position) - part.offset;
    int64_t spanBegin = at;
    if (part.sectionStart) {
      spanBegin = part.kept == 0 ? Down(at < kLeadIn ? 0 : at - kLeadIn) : Down(at);
      if (job_.debug && part.kept == 0)
        out_ += Format("adding lead-in at frame %d (%d out) from %llu to %llu\n", i, int(e_.entries.size()),
                       (unsigned long long)at, (unsigned long long)spanBegin);
      // The timeline steps across the cut by one stored frame distance: the
      // frame before it is taken to play at the last output entry's time.
      const Entry& before = i > 0 ? entries[size_t(i) - 1] : first;
      if (i > 0)
        skipped_ = before.playTime - (part.lastOut >= 0 ? e_.entries[size_t(part.lastOut)].playTime : 0);
      else if (part.offset > 0)
        skipped_ = first.playTime;
      if (job_.debug)
        out_ += Format("new Section - rounding down to chunk at frame %d (%d out) from %llu to %llu\n", i,
                       int(e_.entries.size()), (unsigned long long)at, (unsigned long long)spanBegin);
    }
    // Never before the stream's first byte, nor before the end of the span
    // copied last (no byte is copied twice); a span ending before its start
    // is empty.
    spanBegin = std::max<int64_t>(spanBegin, 0);
    spanBegin = std::max<int64_t>(spanBegin, part.copiedEnd);
    const int64_t outBegin = partsBefore_ + part.bytes;
    // A later input's lead-in carries nothing that continues from before it.
    const bool filterLeadIn = part.input > 0 && part.kept == 0;
    Dropped dropped;
    const int64_t length = std::max<int64_t>(spanEnd - spanBegin, 0);
    if (!SpanHeld(part, i, slice, spanBegin, length)) return false;
    if (part.sectionStart) {
      ScanSectionStart(part, entries, i, spanBegin, at, slice);
      section_.last = SectionEndFrom(i + 1, slice);
    }
    if (!section_.endScanned && section_.last >= i && i >= section_.last - kAudioReachFrames) {
      ScanSectionEnd(part, entries, i, spanBegin, slice);
      section_.endScanned = true;
    }
    CopySpan(part, spanBegin, length, at, filterLeadIn, dropped);
    part.copiedEnd = spanBegin + length;
    // The section's last frame carries its end's audio from behind its span,
    // counted in its size.
    uint32_t carried = 0;
    if (i == section_.last && section_.endScanned) carried = CarryAudioBehind(part);
    e_.copies.push_back({part.input, i, uint64_t(outBegin), uint64_t(partsBefore_ + part.bytes), uint64_t(at)});
    epgDropped_ += dropped.epg;

    // The entry: where the frame's first byte landed, its size less the
    // chunks dropped from the frame itself, no timeslip mark, its time on the
    // output's timeline (a later input's continuing from the last frame of the
    // one before).
    // A frame stored below what was copied before it would point below the
    // output's first byte: it is placed at the start of its bytes instead.
    Entry o = f;
    const int64_t landed = outBegin + (at - spanBegin) - kChunk * dropped.ahead;
    o.position = uint64_t(landed < 0 ? outBegin : landed);
    o.size = f.size - uint32_t(kChunk) * uint32_t(dropped.inFrame) + carried;
    o.e7 = 0;
    o.playTime = part.input > 0 ? f.playTime - first.playTime + lastTimeBefore_ : f.playTime - skipped_;
    if (part.input == 0 && e_.entries.empty()) firstTime_ = o.playTime;
    const int numOut = int(e_.entries.size());
    if (job_.debug && numOut > 0 && numOut % kOutIndexBlock == 0)
      out_ += Format("%d Left previous buffer (top %d) - saving - Wrote %u entries\n", numOut, numOut,
                     unsigned(kOutIndexBlock));
    e_.entries.push_back(o);
    part.lastOut = numOut;
    ++part.kept;
    part.sectionStart = false;
    FrameKept(f.PESTimeStamp);
    return true;
  }

  // The section in hand: its first frame's time stamp and stored position,
  // whether it opened with a lead-in, whether the lead-in's video ahead of
  // the first frame is left out or is the frame's own; where its edges' audio
  // lies by PID (its chunks ending by the start's limit or beyond the end's
  // are left out, those behind it ending by the carry limit carried); its
  // last frame (-1 while not known), whether its end is scanned and where the
  // stream carried behind it ends; the latest time stamp of its frames and
  // the one below it (distances from the first's).
  struct SectionEdge {
    uint32_t firstPts = 0;
    int64_t frameAt = 0;
    bool leadIn = false, videoDropping = false, videoSettled = false;
    std::map<unsigned, int64_t> startLimit, endLimit, carryLimit;
    std::set<unsigned> startOpen;  // PIDs whose first kept PES the start's scan did not reach
    int last = -1;
    bool endScanned = false;
    int64_t carriedEnd = 0;
    bool haveLatest = false, haveBelow = false;
    int32_t latest = 0, below = 0;
  };

  // Where an edge's stream from `from` may be scanned to: not past frame
  // `last` (while the index counts it), kAudioReachBytes, the stream's whole
  // chunks.
  int64_t SearchEnd(const Part& part, const std::vector<Entry>& entries, const Slice& slice, int last, int64_t from,
                    bool* streamEnds) const {
    int64_t end = from + kAudioReachBytes;
    if (last < slice.counted) end = std::min(end, Down(int64_t(entries[size_t(last)].position) - part.offset));
    const Recording& rec = *job_.inputs[size_t(part.input)].rec;
    const int64_t size = Down(int64_t(std::min(StreamFileSize(rec), slice.streamBytes)));
    *streamEnds = size <= end;
    return std::min(size, end);
  }

  // The last frame of the section that frame `from` is in or starts: the
  // frame before the first cut from there, or the input's last where it ends
  // (unknown, -1, while the commands follow a recording that may grow).
  int SectionEndFrom(int from, const Slice& slice) const {
    for (int j = from; j < slice.counted; ++j)
      if (cutAt_(j)) return j - 1;
    return incremental_ ? -1 : slice.counted - 1;
  }

  // A section starts at frame i, its bytes at spanBegin: where its audio
  // starts, from the stream of its first kAudioReachFrames frames.
  void ScanSectionStart(const Part& part, const std::vector<Entry>& entries, int i, int64_t spanBegin, int64_t at,
                        const Slice& slice) {
    section_ = SectionEdge();
    section_.firstPts = entries[size_t(i)].PESTimeStamp;
    section_.frameAt = at;
    section_.leadIn = part.kept == 0;
    if (!edges_.Any()) return;
    const int64_t from = Up(spanBegin);
    bool streamEnds = false;
    const int64_t end = SearchEnd(part, entries, slice, i + kAudioReachFrames, from, &streamEnds);
    int64_t scanned = from;
    const std::map<unsigned, EdgePlace> places =
        edges_.Scan(*job_.inputs[size_t(part.input)].rec, i > 0 ? Edge::kStartAfterCut : Edge::kInputStart,
                    section_.firstPts, section_.firstPts, from, end, 0, streamEnds, &scanned);
    for (const auto& [pid, place] : places) {
      if (place.judged) section_.startLimit[pid] = std::min(place.limit, scanned);
      if (place.open) section_.startOpen.insert(pid);
    }
  }

  // Frame i, its bytes from spanBegin, lies kAudioReachFrames frames or fewer
  // before the section's last: where the section's audio ends, from the
  // stream from here through its end and behind it (up to the first frame
  // kept behind the cut, or the kAudioReachFrames-th).
  void ScanSectionEnd(const Part& part, const std::vector<Entry>& entries, int i, int64_t spanBegin,
                      const Slice& slice) {
    SectionEdge& s = section_;
    const int last = s.last;
    const bool beforeCut = last + 1 < slice.counted;
    for (int j = i; j <= last; ++j) FrameKept(entries[size_t(j)].PESTimeStamp);
    const Entry& lastFrame = entries[size_t(last)];
    const int64_t bytesEnd = Down(int64_t(lastFrame.position) - part.offset + int64_t(lastFrame.size)) + kChunk;
    int64_t from = Up(spanBegin);
    if (bytesEnd - from > kAudioReachBytes) from = Down(bytesEnd - kAudioReachBytes);
    s.carriedEnd = bytesEnd;
    if (from > bytesEnd) return;
    if (s.haveBelow) period_ = int32_t(uint32_t(s.latest) - uint32_t(s.below));
    if (!edges_.Any() || !s.haveLatest) return;
    const uint32_t lastPictureEnd = s.firstPts + uint32_t(s.latest) + uint32_t(period_);
    int stop = last + 1;
    while (stop < last + 1 + kAudioReachFrames && stop + 1 < slice.counted && cutAt_(stop)) ++stop;
    if (!beforeCut) stop = slice.counted;
    bool streamEnds = false;
    const int64_t end = SearchEnd(part, entries, slice, stop, bytesEnd, &streamEnds);
    int64_t scanned = from;
    const std::map<unsigned, EdgePlace> places =
        edges_.Scan(*job_.inputs[size_t(part.input)].rec, beforeCut ? Edge::kEndBeforeCut : Edge::kInputEnd,
                    lastPictureEnd, entries[size_t(i)].PESTimeStamp, from, end, bytesEnd, streamEnds, &scanned);
    for (const auto& [pid, place] : places) {
      if (!place.judged) continue;
      s.endLimit[pid] = place.limit;
      if (s.startOpen.count(pid)) continue;  // its own audio's start is not known: nothing carried
      s.carryLimit[pid] = std::min(place.limit, scanned);
      s.carriedEnd = std::max(s.carriedEnd, s.carryLimit[pid]);
    }
  }

  void FrameKept(uint32_t pts) {
    SectionEdge& s = section_;
    const int32_t at = int32_t(pts - s.firstPts);
    if (!s.haveLatest || at > s.latest) {
      if (s.haveLatest) s.below = s.latest, s.haveBelow = true;
      s.latest = at;
      s.haveLatest = true;
    } else if (at < s.latest && (!s.haveBelow || at > s.below)) {
      s.below = at;
      s.haveBelow = true;
    }
  }

  // Whether a whole chunk of the section's spans is left out at its edges:
  // a lead-in's video ahead of the first frame from the first picture that
  // is not the frame's own, and audio outside what its edges found.
  bool LeftOutAtEdge(const Recording& rec, int64_t c) {
    SectionEdge& s = section_;
    const unsigned pid = ChunkPidAt(rec, c);
    if (pid == edgeVideoPid_) {
      if (!s.leadIn || c + kChunk > s.frameAt) return false;
      const PesStart pes = ReadPes(rec, c);
      if (!s.videoSettled && pes.readable && pes.streamId >= 0xE0 && pes.streamId <= 0xEF) {
        s.videoSettled = pes.hasPts && pes.pts == s.firstPts;
        s.videoDropping = !s.videoSettled;
      }
      return s.videoDropping && !s.videoSettled;
    }
    auto start = s.startLimit.find(pid), end = s.endLimit.find(pid);
    return (start != s.startLimit.end() && c + kChunk <= start->second) ||
           (end != s.endLimit.end() && c + kChunk > end->second);
  }

  // After the section's last frame: the audio its end's scan found behind its
  // span is carried behind it, and nothing else. Returns the bytes carried.
  uint32_t CarryAudioBehind(Part& part) {
    SectionEdge& s = section_;
    const int64_t behind = Up(part.copiedEnd);
    if (s.carriedEnd <= behind) return 0;
    const int64_t bytesBefore = part.bytes;
    const Recording& rec = *job_.inputs[size_t(part.input)].rec;
    for (int64_t c = behind; c < s.carriedEnd; c += kChunk) {
      const unsigned pid = ChunkPidAt(rec, c);
      auto carry = s.carryLimit.find(pid);
      auto start = s.startLimit.find(pid);
      const int64_t from = start != s.startLimit.end() ? start->second : 0;
      if (carry != s.carryLimit.end() && c + kChunk > from && c + kChunk <= carry->second)
        part.bytes += Emit(part.input, uint64_t(c), uint64_t(kChunk));
    }
    part.copiedEnd = s.carriedEnd;
    return uint32_t(part.bytes - bytesBefore);
  }
  AudioEdges edges_;
  unsigned edgeVideoPid_ = 0;
  SectionEdge section_;
  int32_t period_ = 0;        // frame period of the input's earlier sections
  bool incremental_ = false;  // the input in hand is followed from standard input
  std::function<bool(int)> cutAt_;  // whether a frame is cut, as the copy stands

  // Chunks left out of a span: EPG chunks, and of those and the lead-in's
  // chunks the ones wholly ahead of the frame's stored position and the ones
  // from it on.
  struct Dropped {
    int epg = 0, ahead = 0, inFrame = 0;
  };

  // Whether the stream (as far as the slice sees it) holds the span [begin,
  // begin + length); when it does not, the line of the read that comes up
  // short, and nothing of the span reaches the output.
  bool SpanHeld(const Part& part, int i, const Slice& slice, int64_t begin, int64_t length) {
    const Recording& rec = *job_.inputs[size_t(part.input)].rec;
    const int64_t fileSize = int64_t(std::min(StreamFileSize(rec), slice.streamBytes));
    const int64_t gridStart = Up(begin);
    const int64_t firstPiece = gridStart < begin + length ? gridStart - begin : length;
    if (begin + firstPiece > fileSize) {
      out_ += Format("\nRead failure/EOF at frame %d skipping rest of file (endframe %d)\n", i, slice.end);
      return false;
    }
    int64_t at = begin + firstPiece, toWrite = length - firstPiece;
    for (int block = 0; toWrite > 0; ++block) {
      const int64_t blockLength = std::min(toWrite, kBlock);
      if (at + blockLength > fileSize) {
        if (!(firstPiece == 0 && block == 0))
          out_ += Format("\nRead failure/EOF within frame %d, readPosition %lld Fsize %lld, chunk %d, frameSize %lld, towrite %lld, skipping rest of file\n",
                         i, (long long)begin, (long long)fileSize, block * 1000, (long long)length, (long long)toWrite);
        return false;
      }
      at += blockLength;
      toWrite -= blockLength;
    }
    return true;
  }

  // One span [begin, begin + length) of the part's input, whose frame is
  // stored at `at`: the piece up to the chunk grid, then block by block whole
  // chunks, the EPG chunks dropped; with filterLeadIn, also the chunks ahead of
  // the frame that are of the video PID or come before their PID's first
  // payload unit start; and what the section's start leaves out.
  void CopySpan(Part& part, int64_t begin, int64_t length, int64_t frameAt, bool filterLeadIn, Dropped& dropped) {
    std::vector<bool> unitStarted(0x2000, false);
    const Recording& rec = *job_.inputs[size_t(part.input)].rec;
    const int64_t gridStart = Up(begin);
    const int64_t firstPiece = gridStart < begin + length ? gridStart - begin : length;
    part.bytes += Emit(part.input, uint64_t(begin), uint64_t(firstPiece));
    int64_t at = begin + firstPiece;
    int64_t toWrite = length - firstPiece;
    for (int block = 0; toWrite > 0; ++block) {
      const int64_t blockLength = std::min(toWrite, kBlock);
      for (int64_t c = at; c < at + blockLength; c += kChunk) {
        const int64_t w = std::min(kChunk, at + blockLength - c);
        const uint16_t pid = uint16_t((StreamByte(rec, uint64_t(c) + 5) & 0x1F) << 8 | StreamByte(rec, uint64_t(c) + 6));
        const bool ahead = c + kChunk <= frameAt;
        const bool epg = job_.stripEPG && w == kChunk && pid == fixture::kEpgPid;
        bool continues = false;
        if (filterLeadIn && ahead) {
          if (StreamByte(rec, uint64_t(c) + 5) & 0x40) unitStarted[pid] = true;
          continues = (pid == part.videoPid && pid != 0) || !unitStarted[pid];
        }
        const bool edge = w == kChunk && LeftOutAtEdge(rec, c);
        if (epg || continues || edge) {
          dropped.epg += epg;
          ++(ahead ? dropped.ahead : dropped.inFrame);
        } else {
          part.bytes += Emit(part.input, uint64_t(c), uint64_t(w));
        }
      }
      at += blockLength;
      toWrite -= blockLength;
    }
  }

  int64_t Emit(int input, uint64_t begin, uint64_t length) {
    if (length == 0) return 0;
    if (!e_.ts.empty()) {
      Piece& last = e_.ts.back();
      if (last.input == input && (input < 0 || last.begin + last.length == begin)) {
        last.length += length;
        e_.tsSize += length;
        return int64_t(length);
      }
    }
    e_.ts.push_back({input, begin, length});
    e_.tsSize += length;
    return int64_t(length);
  }

  void FinishOutput() {
    e_.ntsEntries = e_.entries;
    const uint32_t length = (lastTimeBefore_ - firstTime_) / 1000;
    WriteHeader(length);
    out_ += fixture::Summary(e_.entries.size(), epgDropped_, length, job_.outName);
    e_.chunksRemoved = epgDropped_;
    e_.length = length;
  }

  const Job& job_;
  Expected& e_;
  std::string& out_;
  Bytes header_ = Bytes(kMaxHeaderSize, 0), tempHeader_ = Bytes(kMaxHeaderSize, 0);
  size_t headerSize_ = 0;
  int bookmarkCount_ = 0;
  bool hdFirst_ = false, hdLast_ = false;
  size_t entrySize_ = 32;
  std::vector<Cut> cuts_;
  int64_t partsBefore_ = 0;      // output stream bytes of the inputs copied before
  uint32_t skipped_ = 0;         // play time the first input's timeline has left out
  uint32_t firstTime_ = 0;       // play time of the first input's first output entry
  uint32_t lastTimeBefore_ = 0;  // play time of the last entry of the inputs copied before
  int epgDropped_ = 0;
  size_t savedEntries_ = 0;      // output entries written before the last header rewrite
};

}  // namespace

Expected Expect(const Job& job) {
  Expected e;
  Run run(job, e);
  try {
    run.All();
  } catch (const Stop&) {
    run.Stopped();
  }
  return e;
}

Bytes Expected::TsBytes(const Job& job) const {
  Bytes bytes;
  bytes.reserve(tsSize);
  for (const Piece& p : ts) {
    if (p.input < 0) {
      bytes.insert(bytes.end(), p.length, 0);
      continue;
    }
    const Recording& rec = *job.inputs[size_t(p.input)].rec;
    for (uint64_t at = p.begin; at < p.begin + p.length; ++at) bytes.push_back(StreamByte(rec, at));
  }
  return bytes;
}

size_t SoundEntries(const std::vector<Entry>& entries, bool hd, bool tsr) {
  for (size_t k = 0; k < entries.size(); ++k) {
    const Bytes bytes = fixture::EncodeEntry(entries[k], hd);
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return k;
    if (tsr || k == 0) continue;
    // Positions as the program reads them: signed 64-bit numbers.
    const int64_t before = int64_t(entries[k - 1].position), here = int64_t(entries[k].position);
    const int64_t end = int64_t(uint64_t(before) + entries[k - 1].size);
    if (here <= before || here < (end < before ? INT64_MAX : end)) return k;
  }
  return entries.size();
}

int FrameFromTime(const std::vector<Entry>& entries, uint32_t tenths, std::string* line) {
  const int n = int(entries.size());
  const uint32_t firstTime = entries.at(0).playTime;
  int frame = n - 1;
  for (int i = 0; i < n; ++i) {
    if (entries[size_t(i)].playTime - firstTime >= tenths * 100u) {
      frame = i;
      break;
    }
  }
  if (line)
    *line += Format("cut at %.1f seconds = frame %u (%u)\n", double(float(tenths) / 10.0f), unsigned(frame),
                    entries[size_t(frame)].playTime);
  return frame;
}

// At each distance out tries the earlier side first, in the later; each takes
// any candidate at or before entry 0 on the earlier side. On the later side out
// takes any at or past the last entry, in only one past it (or the last entry
// when that is an I-frame), so a cut ending near the end runs to the end.
int AlignOut(const std::vector<Entry>& entries, int out, std::string* line, int cut) {
  const long long n = (long long)entries.size();
  for (long long a = 0;; ++a) {
    const long long down = (long long)out - a, up = (long long)out + a;
    if (down <= 0 || (down < n && IsI(entries[size_t(down)]))) {
      if (line) *line += Format("Adjusted cut %d.out down from %d to %d\n", cut, out, int(down));
      return int(down);
    }
    if (up >= n - 1 || IsI(entries[size_t(up)])) {
      if (line) *line += Format("Adjusted cut %d.out up from %d to %d\n", cut, out, int(up));
      return int(up);
    }
  }
}

std::string StoppedShort(int counted, uint32_t lastMs, const std::string& command) {
  uint32_t t = lastMs / 100;
  return Format("\nRecording stopped growing at frame %d (%u:%02u:%02u.%u): %s\n", counted, t / 36000,
                t % 36000 / 600, t % 600 / 10, t % 10, command.c_str());
}

int AlignIn(const std::vector<Entry>& entries, int in, std::string* line, int cut) {
  const long long n = (long long)entries.size();
  for (long long a = 0;; ++a) {
    const long long up = (long long)in + a, down = (long long)in - a;
    if (up >= n || (up >= 0 && IsI(entries[size_t(up)]))) {
      if (line) *line += Format("Adjusted cut %d.in up from %d to %d\n", cut, in, int(up));
      return int(up);
    }
    if (down <= 0 || (down < n && IsI(entries[size_t(down)]))) {
      if (line) *line += Format("Adjusted cut %d.in down from %d to %d\n", cut, in, int(down));
      return int(down);
    }
  }
}

std::vector<Cut> BookmarkCuts(const std::vector<Entry>& entries, const std::vector<uint32_t>& bookmarks) {
  // Kept: bookmark 0 to 1, 2 to 3, ...; an even count cuts to the end.
  std::vector<Cut> cuts;
  Cut c;
  c.out = 0;
  for (size_t k = 0; k < bookmarks.size(); k += 2) {
    c.in = FrameFromTime(entries, bookmarks[k] * 10);
    cuts.push_back(c);
    if (k + 1 == bookmarks.size()) break;
    c = Cut();
    c.out = FrameFromTime(entries, bookmarks[k + 1] * 10);
  }
  if (bookmarks.size() % 2 == 0) {
    c.in = int(entries.size());
    cuts.push_back(c);
  }
  return cuts;
}

std::string Normalize(const std::string& out) {
  static const std::regex kFetch(
      "-?[0-9]+ Exceeded buffer - fetching - Read -?[0-9]+ to -?[0-9]+ entries \\(seek = -?[0-9]+\\)\nread -?[0-9]+ frames\n");
  static const std::regex kBlockRead("Read -?[0-9]+ to -?[0-9]+ entries \\(seek = -?[0-9]+\\)\n");
  static const std::regex kSync(
      "(frame = [0-9]+, Chunk = [0-9]+, Offset = [0-9A-F]+ Span = [0-9A-F]+|[0-9]+ [0-9]+ [0-9]+ - [0-9a-f]+:[0-9a-f]+|"
      "found potential offset: [0-9a-f]+)");
  std::string text = std::regex_replace(out, kFetch, "");
  text = std::regex_replace(text, kBlockRead, "");
  std::istringstream lines(text);
  std::string result, line;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, kSync)) continue;
    result += line;
    if (!lines.eof()) result += "\n";
  }
  return result;
}

std::string CompareFiles(const Expected& e, const Job& job, const std::string& base, bool hd) {
  std::string diff;
  auto note = [&diff](const std::string& what, const std::string& d) {
    if (!d.empty()) diff += what + ": " + d + "\n";
  };
  if (!e.filesCreated) {
    for (const char* ext : {".ts", ".nts", ".hmt"})
      if (fixture::FileExists(base + ext)) diff += base + ext + " exists\n";
    return diff;
  }
  // A stream of the wrong size is not read: a faulty run may have written gigabytes.
  const uint64_t tsSize = fixture::FileSize(base + ".ts");
  if (tsSize != e.tsSize) diff += Format(".ts: expected %llu bytes, got %llu\n", (unsigned long long)e.tsSize,
                                         (unsigned long long)tsSize);
  fixture::RecordingFiles got;
  got.index = fixture::ReadFile(base + ".nts");
  got.entries = fixture::DecodeIndex(got.index, hd);
  got.header = fixture::ReadFile(base + ".hmt");
  if (tsSize == e.tsSize) got.stream = fixture::ReadFile(base + ".ts");
  if (tsSize == e.tsSize) note(".ts", fixture::FirstStreamDifference(e.TsBytes(job), got.stream));
  note(".nts", fixture::FirstDifference(e.ntsEntries, got.entries));
  note(".nts bytes", fixture::FirstDifference(fixture::EncodeIndex(e.ntsEntries, hd), got.index));
  note(".hmt", fixture::FirstDifference(e.hmt, got.header));
  return diff;
}

Job JobOf(const std::vector<Recording>& recordings) {
  Job job;
  for (size_t k = 0; k < recordings.size(); ++k) {
    Input input;
    input.name = "in" + std::to_string(k);
    input.rec = &recordings[k];
    job.inputs.push_back(input);
  }
  return job;
}

Job JobOf(const Recording& recording) {
  Job job;
  Input input;
  input.name = "in0";
  input.rec = &recording;
  job.inputs.push_back(input);
  return job;
}

}  // namespace model
