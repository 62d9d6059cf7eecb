// A reference model of the cutting job, written from what the recorder expects
// of a cut recording rather than from the program: given the input recordings,
// the cuts and the switches of one run, it works out what the run must print
// and the exact bytes of the output .ts, .nts and .hmt. Small helpers (time to
// frame, alignment, bookmark cuts) are exposed so that tests can state the
// frame numbers they expect. Never runs the program and never uses GoogleTest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"

namespace model {

using fixture::Bytes;
using fixture::Entry;
using fixture::Recording;

constexpr int64_t kChunk = 192;
constexpr int64_t kLeadIn = 6144;          // stream copied ahead of an input's first kept frame
constexpr int64_t kBlock = 192000;         // bytes per read of stream data
constexpr int kMaxAdjustment = 50;         // distances 0..49 tried when aligning a cut end
constexpr int kMaxBookMarks = 32;
constexpr int kOutIndexBlock = 4096;       // output entries per write of the .nts
constexpr size_t kMaxHeaderSize = 40960;

// One cut: entries [out, in) go; with seconds, both are tenths of a second.
struct Cut {
  int out = 0, in = 0;
  bool seconds = false;
  bool operator==(const Cut& o) const { return out == o.out && in == o.in && seconds == o.seconds; }
};

struct Input {
  std::string name;           // base name on the command line
  const Recording* rec = nullptr;
  int64_t offset = 0;         // what the timeslip sync finds, for an input whose entry 0 has e7
};

// One cutting job: what the command line says.
struct Job {
  std::vector<Input> inputs;
  std::string outName = "out";
  std::vector<Cut> cuts;                  // "-cut" (seconds) and "-cutframes", in order
  bool bookmarkCuts = false;              // "-cutBookMarks"
  std::vector<uint32_t> addBookmarks;     // "-addBookMark"
  bool align = true;                      // false: "-noAlignCuts"
  bool stripEPG = true;                   // false: "-noStripEPG"
  bool dump = false;                      // "-dump"
  bool debug = false;                     // "-DebugOutput"

  std::vector<std::string> Args() const;  // the command line (without the program)
};

// A job over the recordings, named in0, in1, ...; it points into them.
Job JobOf(const std::vector<Recording>& recordings);
Job JobOf(std::vector<Recording>&&) = delete;

// A stretch of the output stream: bytes [begin, begin + length) of input
// `input`'s .ts (by file offset), or zero bytes when input is -1.
struct Piece {
  int input;
  uint64_t begin, length;
};

// Where one kept frame's span landed in the output stream.
struct FrameCopy {
  int input, frame;
  uint64_t outBegin, outEnd;
};

struct Expected {
  int status = 0;
  std::string out;               // the whole standard output
  std::string outBeforeJob;      // the first header's lines, before any output file
  std::string outBeforeFinish;   // everything before the summary lines
  bool filesCreated = false;     // the three output files exist
  std::vector<Piece> ts;         // the output .ts
  uint64_t tsSize = 0;
  std::vector<Entry> entries;    // every output entry made
  std::vector<Entry> ntsEntries; // what the .nts holds (fewer after a failure)
  Bytes hmt;                     // the output .hmt as last written
  Bytes hmtBeforeFinish;         // the output .hmt before the job's final length
  std::vector<Cut> cutsForFirstInput;  // the cut list the copy of input 0 used
  std::vector<FrameCopy> copies;
  int chunksRemoved = 0;

  Bytes TsBytes(const Job& job) const;
};

// The whole run of job as the recorder's user would see it.
Expected Expect(const Job& job);

// Helpers, on one input's entries (N = entries.size()).
// First entry whose play time since entry 0's has reached tenths, or N - 1;
// line gets "cut at %.1f seconds = frame %u (%u)\n". N must not be 0.
int FrameFromTime(const std::vector<Entry>& entries, uint32_t tenths, std::string* line = nullptr);
// A cut end moved onto an I-frame: out prefers the earlier side, in the later.
// line gets the "-DebugOutput" line naming cut number `cut`.
int AlignOut(const std::vector<Entry>& entries, int out, std::string* line = nullptr, int cut = 0);
int AlignIn(const std::vector<Entry>& entries, int in, std::string* line = nullptr, int cut = 0);
// Cuts made from bookmarks (seconds): the stretches between pairs are kept.
std::vector<Cut> BookmarkCuts(const std::vector<Entry>& entries, const std::vector<uint32_t>& bookmarks);
// The "-dump" listing of an index.
std::string Listing(const std::vector<Entry>& entries, bool hd);

// The run's standard output less the lines whose content the model does not
// predict: the input window's fetch diagnostics and the timeslip sync's scan
// and match lines (its closing "Offset=%llx" line stays).
std::string Normalize(const std::string& out);

// Empty when the output files of base (inside dir) hold what e says; otherwise
// what differs. hd: the entry size of the output index.
std::string CompareFiles(const Expected& e, const Job& job, const std::string& base, bool hd);

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace model
