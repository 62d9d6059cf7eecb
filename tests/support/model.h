// The reference model of the cutting job, written from the rules the recorder's
// user is given rather than from the program: given the input recordings, the
// cuts and the switches of one run (and, for a time-shift recording, what its
// section search and offset scan find; in incremental mode, the slices the
// commands asked for), it works out what the run must print and the exact
// bytes of the output .ts, .nts and .hmt. The rules it follows:
// - each kept frame brings its span of the stream: from its own position up to
//   the next frame's, or up to the chunk boundary above its end when the next
//   frame is cut, not counted yet, or there is none;
// - a section (the kept frames after a cut) starts on the chunk at or below its
//   first frame; an input's first section 6144 bytes (the lead-in) earlier
//   still, never before the file's start;
// - a span is copied as the piece up to the chunk grid and then whole chunks,
//   and a whole chunk of PID 18 is dropped unless "-noStripEPG" is given; the
//   entry's size loses the chunks dropped from its span;
// - a section's edges: a lead-in leaves out the pictures ahead of its first
//   frame; audio PES (by PTS) that play before a section's first picture or
//   past its last are left out, and those of its last pictures that lie
//   behind its end are carried behind it (its last entry's size counts them);
// - a later input's header must name the first's video and audio PIDs;
// - the output timeline steps across a cut by one stored frame distance; a
//   later input continues where the one before ended;
// - each input's part of the stream is padded with zero bytes to whole chunks;
// - about 80 progress marks per input (every 1500 frames in incremental
//   mode), the header rewritten at each "+";
// - a fatal condition prints its line and leaves the files as far as written.
// Small helpers (time to frame, alignment, bookmark cuts) are exposed so that
// tests can state the frame numbers they expect. Never runs the program and
// never uses GoogleTest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "lines.h"

namespace model {

using fixture::Bytes;
using fixture::Entry;
using fixture::Recording;

constexpr int64_t kChunk = 192;
constexpr int64_t kLeadIn = 6144;          // stream copied ahead of an input's first kept frame
constexpr int64_t kBlock = 192000;         // bytes per read of stream data
constexpr int kMaxBookMarks = 32;
constexpr int kOutIndexBlock = 4096;       // output entries per write of the .nts
constexpr size_t kMaxHeaderSize = 40960;

// One cut: entries [out, in) go; with seconds, both are tenths of a second.
// In incremental mode a cut that a command appends acts only on the frames
// copied from frame `from` on.
struct Cut {
  int out = 0, in = 0;
  bool seconds = false;
  int from = 0;
  bool operator==(const Cut& o) const { return out == o.out && in == o.in && seconds == o.seconds; }
};

// What "-TSR" finds in one input: where its section ends (the entries the job
// counts) and where it starts (the frames before it are cut, the cut joining
// the job's list), and the lines each search prints.
struct Section {
  int count = 0;
  int start = 0;
  std::string endLines;    // printed when the input's index is counted
  std::string startLines;  // printed once its section cut has joined the list
};

struct Input {
  std::string name;           // base name on the command line
  const Recording* rec = nullptr;
  // An input whose entry 0 has e7 set is brought into step with its stream
  // (without "-TSR"): the offset the scan finds is subtracted from every
  // stored position. scanLines: what the scan prints, when a test states it
  // (otherwise only its closing "Offset=%llx" line); syncFails: the scan
  // finds no match (its last line says why) and the run ends.
  int64_t offset = 0;
  std::string scanLines;
  bool syncFails = false;
  Section section;            // with "-TSR"
};

// One slice of incremental mode: the frames before `end` that the copy has
// not taken yet, while the index counted `counted` entries and the .ts held
// streamBytes bytes. A frame whose span the stream does not hold yet ends the
// slice (with the read failure's line); the next slice copies it again.
// note: what its command printed before the slice is copied (a command that
// waited for a recording which stopped short of its end says so).
constexpr uint64_t kWholeStream = UINT64_MAX;
struct Slice {
  int end;
  int counted;
  uint64_t streamBytes = kWholeStream;
  std::string note = {};
};

// The note of a command that waited in vain: the recording stopped growing
// with `counted` entries, the last at play time lastMs since the first.
std::string StoppedShort(int counted, uint32_t lastMs, const std::string& command);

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
  std::optional<int> tsr;                 // "-TSR": the section taken
  // "-stdin": the first input copied in these slices, each cut as it stands
  // once aligned (align false); empty: one copy of every entry.
  std::vector<Slice> slices;

  // The command line (without the program); incremental mode's commands come
  // on standard input and are not part of it.
  std::vector<std::string> Args() const;
};

// A job over the recordings, named in0, in1, ...; it points into them.
Job JobOf(const std::vector<Recording>& recordings);
Job JobOf(std::vector<Recording>&&) = delete;
Job JobOf(const Recording& recording);  // named in0
Job JobOf(Recording&&) = delete;

// A stretch of the output stream: bytes [begin, begin + length) of input
// `input`'s .ts (by file offset), or zero bytes when input is -1.
struct Piece {
  int input;
  uint64_t begin, length;
};

// Where one kept frame's span landed in the output stream, and where in its
// input's .ts the frame itself lies (its stored position less the offset).
struct FrameCopy {
  int input, frame;
  uint64_t outBegin, outEnd;
  uint64_t storedAt;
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
  std::vector<std::string> marks; // each input's progress marks
  uint32_t length = 0;           // the job's final length in seconds
  int chunksRemoved = 0;

  Bytes TsBytes(const Job& job) const;
};

// The whole run of job as the recorder's user would see it.
Expected Expect(const Job& job);

// The entries of an index that the job counts as its recording: those before
// the first entry of all zero bytes (as hd entries) and, without "-TSR" (tsr
// false), before the first whose position is not past the previous entry's or
// lies before the previous frame's end (position + size).
size_t SoundEntries(const std::vector<Entry>& entries, bool hd, bool tsr);

// Helpers, on one input's entries (N = entries.size()).
// First entry whose play time since entry 0's has reached tenths, or N - 1;
// line gets "cut at %.1f seconds = frame %u (%u)\n". N must not be 0.
int FrameFromTime(const std::vector<Entry>& entries, uint32_t tenths, std::string* line = nullptr);
// A cut end moved onto the nearest I-frame at any distance: out prefers the
// earlier side, in the later; in settles on the last entry only when it is an
// I-frame. line gets the "-DebugOutput" line naming cut number `cut`.
int AlignOut(const std::vector<Entry>& entries, int out, std::string* line = nullptr, int cut = 0);
int AlignIn(const std::vector<Entry>& entries, int in, std::string* line = nullptr, int cut = 0);
// Cuts made from bookmarks (seconds): the stretches between pairs are kept.
std::vector<Cut> BookmarkCuts(const std::vector<Entry>& entries, const std::vector<uint32_t>& bookmarks);

// The run's standard output less the lines whose content the model does not
// predict: the input window's fetch diagnostics and the timeslip sync's scan
// and match lines (its closing "Offset=%llx" line stays).
std::string Normalize(const std::string& out);

// Empty when the output files of base (inside dir) hold what e says; otherwise
// what differs. hd: the entry size of the output index.
std::string CompareFiles(const Expected& e, const Job& job, const std::string& base, bool hd);

}  // namespace model
