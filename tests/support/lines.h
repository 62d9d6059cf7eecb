// What the program prints, worked out from the files it reads: the usage
// line, a header's report, an index listing and a cutting job's summary; and
// the printf-into-a-string every suite states its expected lines with. Shared
// by the reference model and by the suites that check single lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace fixture {

// printf into a std::string, of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line printed for a command line without a word after the program name.
extern const std::string kUsageLine;

// The lines that reading a header file prints, the file read into an image
// of 40960 zero bytes (its bytes beyond that are not read): one line per
// bookmark up to the first zero one, the overflow note (without a line end)
// when the count exceeds 32, and the length line.
std::string HeaderLines(const Bytes& file);
// The same for a fixture recording's header file.
std::string HeaderLines(const Recording& rec);
// The lines "-DebugOutput" adds ahead of them for the header file at path, of
// which bytesRead bytes were read into image.
std::string HeaderDebugLines(const std::string& path, const Bytes& image, size_t bytesRead);
// The same for the header file itself, read into a fresh image.
std::string HeaderDebugLines(const std::string& path, const Bytes& file);

// The "-dump" listing: its heading, one row per entry (numbered from
// first), and the line that counts the entries.
std::string ListingHeading(bool hd);
std::string ListingRows(const std::vector<Entry>& entries, size_t from, size_t to, bool hd);
std::string ListingTotal(size_t entries);
std::string Listing(const std::vector<Entry>& entries, bool hd);

// The two lines that end a completed cutting job writing base `out`.
std::string Summary(size_t entries, int chunksStripped, uint32_t lengthSeconds,
                    const std::string& out = "out");

// Recording plans of one suite: every plan gets the same EPG spacing and
// frame sizes; with a seed, its chunks are tagged by the seed as well, so that
// the inputs of a join tell their chunks apart.
struct Plans {
  int epgEvery = 0;
  uint32_t minFrameSize = 500, maxFrameSize = 6000;

  RegularPlan operator()(int frames) const;
  RegularPlan operator()(int frames, uint32_t seed,
                         const std::function<void(RegularPlan&)>& tweak = {}) const;
};

// Command words: count frame cuts ("-cutframes 1 2" each), enough to fill or
// overflow the cut list; and one word list behind another.
std::vector<std::string> Cuts(int count);
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

// The lines of text (each with its line feed) that start with prefix.
std::string LinesStarting(const std::string& text, const std::string& prefix);

}  // namespace fixture
