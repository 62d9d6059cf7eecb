// The layouts of the fuzz targets' inputs, and what a run of the program gets
// from each: its command line, its standard input and its recordings. Shared by
// the fuzz targets, by the seed maker and by the end-to-end test that replays
// the inputs kept as regression cases against the real program. Header only,
// standard C++ and the test fixtures; no fuzzer, no GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace fuzzinput {

using Bytes = std::vector<uint8_t>;

// Little-endian reading of an input; bytes past its end read as 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() {
    uint16_t low = U8();
    return static_cast<uint16_t>(low | U8() << 8);
  }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  // Up to count bytes, fewer when the input ends first.
  Bytes Take(size_t count) {
    size_t n = count < size_ - at_ ? count : size_ - at_;
    Bytes bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }
  Bytes Rest() { return Take(size_ - at_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

inline void PutU16(Bytes& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// ---- job: a whole cutting job over one small fuzzed recording ----------------
//
//   byte 0   switches (JobSwitch)
//   byte 1   number of cuts, modulo 40 (so up to past the limit of 32)
//   byte 2   number of bookmarks to add, modulo 40
//   byte 3   the "-TSR" section, signed
//   5 bytes per cut: kind (bit 0: "-cut" in tenths, else "-cutframes"), out, in
//            (signed 16-bit each)
//   2 bytes per bookmark to add (unsigned)
//   2 bytes each: length of the .hmt, length of the .nts
//   the .hmt, the .nts, and the rest of the input is the .ts

enum JobSwitch : uint8_t {
  kJobNoAlignCuts = 0x01,
  kJobNoStripEPG = 0x02,
  kJobDump = 0x04,
  kJobCutBookMarks = 0x08,
  kJobTSR = 0x10,
  kJobJoin = 0x20,  // the recording joined behind itself
  kJobDebug = 0x40,
  // Alone, the breaks found cut and bookmarked (-cutBreaks -markBreaks);
  // with kJobJoin, the preview of the join ("-preview 1").
  kJobBreaksOrPreview = 0x80,
};

struct JobCut {
  bool seconds = false;
  int16_t out = 0, in = 0;
};

struct Job {
  uint8_t switches = 0;
  std::vector<JobCut> cuts;
  std::vector<uint16_t> bookmarks;
  int8_t tsrSection = 0;
  Bytes hmt, nts, ts;
};

inline Job DecodeJob(const uint8_t* data, size_t size) {
  Reader r(data, size);
  Job job;
  job.switches = r.U8();
  int cuts = r.U8() % 40;
  int bookmarks = r.U8() % 40;
  job.tsrSection = static_cast<int8_t>(r.U8());
  for (int i = 0; i < cuts; i++) {
    JobCut cut;
    cut.seconds = (r.U8() & 1) != 0;
    cut.out = r.I16();
    cut.in = r.I16();
    job.cuts.push_back(cut);
  }
  for (int i = 0; i < bookmarks; i++) job.bookmarks.push_back(r.U16());
  size_t hmtLength = r.U16();
  size_t ntsLength = r.U16();
  job.hmt = r.Take(hmtLength);
  job.nts = r.Take(ntsLength);
  job.ts = r.Rest();
  return job;
}

inline Bytes EncodeJob(const Job& job) {
  Bytes bytes = {job.switches, static_cast<uint8_t>(job.cuts.size()),
                 static_cast<uint8_t>(job.bookmarks.size()),
                 static_cast<uint8_t>(job.tsrSection)};
  for (const JobCut& cut : job.cuts) {
    bytes.push_back(cut.seconds ? 1 : 0);
    PutU16(bytes, static_cast<uint16_t>(cut.out));
    PutU16(bytes, static_cast<uint16_t>(cut.in));
  }
  for (uint16_t b : job.bookmarks) PutU16(bytes, b);
  PutU16(bytes, static_cast<uint16_t>(job.hmt.size()));
  PutU16(bytes, static_cast<uint16_t>(job.nts.size()));
  bytes.insert(bytes.end(), job.hmt.begin(), job.hmt.end());
  bytes.insert(bytes.end(), job.nts.begin(), job.nts.end());
  bytes.insert(bytes.end(), job.ts.begin(), job.ts.end());
  return bytes;
}

// The words after the program name for the job, its recording at base in and
// its output at base out.
inline std::vector<std::string> JobArgs(const Job& job, const std::string& in,
                                        const std::string& out) {
  std::vector<std::string> args = {"-in", in};
  if (job.switches & kJobJoin) args.insert(args.end(), {"-in", in});
  args.insert(args.end(), {"-out", out});
  if (job.switches & kJobNoAlignCuts) args.push_back("-noAlignCuts");
  if (job.switches & kJobNoStripEPG) args.push_back("-noStripEPG");
  if (job.switches & kJobDump) args.push_back("-dump");
  if (job.switches & kJobCutBookMarks) args.push_back("-cutBookMarks");
  if (job.switches & kJobDebug) args.push_back("-DebugOutput");
  bool joined = job.switches & kJobJoin;
  if ((job.switches & kJobBreaksOrPreview) && !joined)
    args.insert(args.end(), {"-cutBreaks", "-markBreaks"});
  if (job.switches & kJobTSR) args.insert(args.end(), {"-TSR", std::to_string(job.tsrSection)});
  if ((job.switches & kJobBreaksOrPreview) && joined) args.insert(args.end(), {"-preview", "1"});
  for (const JobCut& cut : job.cuts)
    args.insert(args.end(), {cut.seconds ? "-cut" : "-cutframes", std::to_string(cut.out),
                             std::to_string(cut.in)});
  for (uint16_t b : job.bookmarks) args.insert(args.end(), {"-addBookMark", std::to_string(b)});
  return args;
}

// ---- stdin: an incremental job over a fixed recording ------------------------
//
//   byte 0   switches (StdinSwitch)
//   the rest is the standard input, sent whole

enum StdinSwitch : uint8_t {
  kStdinNoAlignCuts = 0x01,
  kStdinDebug = 0x02,
  kStdinJoin = 0x04,       // a second input behind the one the commands drive
  kStdinDirectory = 0x08,  // standard input is a directory: its read fails
  kStdinNoStripEPG = 0x10,
  kStdinHD = 0x20,         // the HD recording instead of the SD one
};

struct StdinJob {
  uint8_t switches = 0;
  std::string text;
};

inline StdinJob DecodeStdin(const uint8_t* data, size_t size) {
  Reader r(data, size);
  StdinJob job;
  job.switches = r.U8();
  Bytes rest = r.Rest();
  job.text.assign(rest.begin(), rest.end());
  return job;
}

inline Bytes EncodeStdin(const StdinJob& job) {
  Bytes bytes = {job.switches};
  bytes.insert(bytes.end(), job.text.begin(), job.text.end());
  return bytes;
}

// The recording the commands drive: 300 frames of 40 ms (12 s), an I-frame
// every 12, an EPG chunk every 7.
inline fixture::Recording StdinRecording(bool hd) {
  fixture::RegularPlan plan;
  plan.frames = 300;
  plan.hd = hd;
  plan.minFrameSize = 200;
  plan.maxFrameSize = 700;
  plan.firstPosition = 1000;
  plan.epgEvery = 7;
  plan.bookmarks = {2, 6};
  return fixture::MakeRegular(plan);
}

// The words after the program name for the job, its recording at base in
// (given twice when joined) and its output at base out.
inline std::vector<std::string> StdinArgs(const StdinJob& job, const std::string& in,
                                          const std::string& out) {
  std::vector<std::string> args = {"-in", in};
  if (job.switches & kStdinJoin) args.insert(args.end(), {"-in", in});
  args.insert(args.end(), {"-out", out, "-stdin"});
  if (job.switches & kStdinNoAlignCuts) args.push_back("-noAlignCuts");
  if (job.switches & kStdinDebug) args.push_back("-DebugOutput");
  if (job.switches & kStdinNoStripEPG) args.push_back("-noStripEPG");
  return args;
}

// ---- options: any command line, in a directory of fixed recordings ----------
//
// The input is the words, each ended by a line feed (the last one need not
// be); at most kMaxOptionWords words are taken. A '/' in a word becomes '_'
// so that no name leaves the directory.

constexpr size_t kMaxOptionWords = 48;

inline std::vector<std::string> DecodeOptions(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < size && words.size() < kMaxOptionWords; i++) {
    char c = static_cast<char>(data[i]);
    if (c == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(c == '/' ? '_' : c == '\0' ? ' ' : c);
    }
  }
  if (!word.empty() && words.size() < kMaxOptionWords) words.push_back(word);
  return words;
}

inline Bytes EncodeOptions(const std::vector<std::string>& words) {
  Bytes bytes;
  for (const std::string& word : words) {
    bytes.insert(bytes.end(), word.begin(), word.end());
    bytes.push_back('\n');
  }
  return bytes;
}

// The recordings of the directory, by base name: "a" SD with bookmarks and
// EPG chunks, "h" HD, "s" a timeslip recording whose index is offset against
// its stream, "t" a timeslip recording with the timeslip header and three
// sections.
inline std::vector<std::pair<std::string, fixture::Recording>> OptionRecordings() {
  std::vector<std::pair<std::string, fixture::Recording>> recordings;
  fixture::RegularPlan a;
  a.frames = 120;
  a.minFrameSize = 200;
  a.maxFrameSize = 600;
  a.firstPosition = 500;
  a.epgEvery = 5;
  a.bookmarks = {1, 3, 4};
  recordings.emplace_back("a", fixture::MakeRegular(a));
  fixture::RegularPlan h = a;
  h.hd = true;
  h.seed = 2;
  h.frames = 100;
  h.bookmarks = {};
  recordings.emplace_back("h", fixture::MakeRegular(h));
  fixture::RegularPlan s = a;
  s.seed = 3;
  s.frames = 80;
  s.e7 = 1;
  s.storedShift = 0x12340;
  s.epgEvery = 0;
  s.bookmarks = {};
  recordings.emplace_back("s", fixture::MakeRegular(s));
  fixture::RegularPlan t = a;
  t.seed = 4;
  t.frames = 300;
  t.timeslipHeader = true;
  t.bookmarks = {};
  fixture::Recording tr = fixture::MakeRegular(t);
  for (size_t k = 100; k < tr.entries.size(); k++) tr.entries[k].PESTimeStamp += 500000;
  for (size_t k = 200; k < tr.entries.size(); k++) tr.entries[k].PESTimeStamp -= 900000;
  recordings.emplace_back("t", tr);
  return recordings;
}

// ---- cutlist: a cut list file over a fixed recording -------------------------
//
// One byte of switches, then the bytes of the list file.

enum : uint8_t { kListHD = 1, kListNoAlignCuts = 2, kListJoin = 4 };
// The PTS of the recording's first frame, from which a cue sheet counts: its
// frames' time stamps pass the 33-bit clock's wrap.
constexpr uint64_t kListFirstPts = 0x1FFFE0000ull;

struct ListJob {
  uint8_t switches = 0;
  Bytes list;
};

inline ListJob DecodeList(const uint8_t* data, size_t size) {
  Reader r(data, size);
  ListJob job;
  job.switches = r.U8();
  job.list = r.Rest();
  return job;
}

inline Bytes EncodeList(const ListJob& job) {
  Bytes bytes = {job.switches};
  bytes.insert(bytes.end(), job.list.begin(), job.list.end());
  return bytes;
}

// The recording the lists cut: 250 frames of 40 ms (10 s), an I-frame every
// 12, its first frame's chunk a video PES with kListFirstPts.
inline fixture::Recording ListRecording(bool hd) {
  fixture::RegularPlan plan;
  plan.frames = 250;
  plan.hd = hd;
  plan.minFrameSize = 200;
  plan.maxFrameSize = 500;
  plan.firstPosition = 800;
  plan.epgEvery = 9;
  fixture::Recording rec = fixture::MakeRegular(plan);
  fixture::SetChunkPts(rec.stream, size_t((rec.entries[0].position - rec.streamBase) / fixture::kChunkSize),
                       kListFirstPts);
  return rec;
}

// The words after the program name for a plan of the job over the recording
// at base in that reads the list and saves its cuts to saved.
inline std::vector<std::string> ListArgs(const ListJob& job, const std::string& in,
                                         const std::string& list, const std::string& saved) {
  std::vector<std::string> args = {"-in", in};
  if (job.switches & kListJoin) args.insert(args.end(), {"-in", in});
  args.insert(args.end(), {"-cutList", list, "-plan", "-saveCuts", saved});
  if (job.switches & kListNoAlignCuts) args.push_back("-noAlignCuts");
  return args;
}

}  // namespace fuzzinput
