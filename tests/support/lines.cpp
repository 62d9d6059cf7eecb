/*
 * Builds the text a run is expected to print, from the header bytes and index entries the run
 * reads. Header reports first copy the file into a fixed-size zeroed image and then read fields
 * from it at set offsets; listings and summaries are put together from entry fields and counts.
 * Format does the printf work for nearly all of them. The rest supplies inputs and picks out
 * results: recording plans, command words and a line filter.
 */
#include "lines.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace fixture {

namespace {
constexpr size_t kHeaderImage = 40960;  // bytes of a header the program reads
constexpr int kMaxBookmarks = 32;
}  // namespace

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass over the same arguments needs its own copy,
  // taken before that call.
  va_list again;
  va_copy(again, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  if (n < int(sizeof small)) {
    text = small;
  } else {
    // n leaves out the terminating zero, so 511 characters still fit in small while 512 come here.
    // The extra byte gives vsnprintf room for the zero and is then cut off again.
    text.resize(size_t(n) + 1);
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(size_t(n));
  }
  va_end(again);
  return text;
}

const std::string kUsageLine =
    "Usage: -in infile [-in infile] [-out outfile] [-cut time1 time2] [-cutframes cutframe1 "
    "cutframe2]|[-cutBookMarks] [-noAlignCuts] [-addBookMark pos] [-dump] [-noStripEPG] [-TSR "
    "section] [-DebugOutput] [-stdin]\n";

namespace {
// Zero padding keeps the fixed field offsets readable for a short or empty file; missing fields
// read as 0.
Bytes Image(const Bytes& file) {
  Bytes image(file.begin(), file.begin() + long(std::min(file.size(), kHeaderImage)));
  image.resize(kHeaderImage, 0);
  return image;
}
}  // namespace

std::string HeaderLines(const Bytes& file) {
  const Bytes image = Image(file);
  const int count = Le16(image, hmt::kBookmarkCount);
  std::string out;
  for (int i = 0; i < count; ++i) {
    const uint32_t t = Le32(image, hmt::kBookmarks + 4 * size_t(i));
    if (t == 0) break;
    out += Format("Found bookmark at - %d\n", int(t));
    // Tested only after a line is printed: a count of 33 with a nonzero first bookmark gives one
    // bookmark line, then the note, and progLen follows on that same line. Stopping here also
    // keeps a large count from reading past the image.
    if (count > kMaxBookmarks) {
      out += "Exceeded max bookmarks";
      break;
    }
  }
  // Subtracted unsigned, then read as signed, so an end 10 s before the start gives -10. The count
  // printed below is the raw field, even when the loop stopped early.
  const int32_t length = int32_t(Le32(image, hmt::kEndTime) - Le32(image, hmt::kStartTime));
  return out + Format("progLen = %ds, %d bookmarks, HD = %d\n", length, count,
                      image[hmt::kHDFlag] == kHDMark ? 1 : 0);
}

std::string HeaderLines(const Recording& rec) { return HeaderLines(EncodeHeader(rec.header)); }

std::string HeaderDebugLines(const std::string& path, const Bytes& file, size_t bytesRead) {
  const Bytes image = Image(file);
  return Format("Read header %s (%d bytes)\n", path.c_str(), int(bytesRead)) +
         Format("PID=%04X\nAID=%04X\nPMTID=%04X\n", Le16(image, hmt::kVideoPID),
                Le16(image, hmt::kAudioPID), Le16(image, hmt::kPMTPID)) +
         Format("SID=%04X\nTSID=%04X\nONID=%04X\n", Le16(image, hmt::kSID), Le16(image, hmt::kTSID),
                Le16(image, hmt::kONID));
}

std::string HeaderDebugLines(const std::string& path, const Bytes& file) {
  return HeaderDebugLines(path, file, std::min(file.size(), kHeaderImage));
}

std::string ListingHeading(bool hd) {
  std::string text = "Idx\tType\tAddress\t\tFrame Size\tSeq cnt\tSeq offset\tTime stamp\tFlags\t";
  if (hd) text += " HeaderEndSize\tExt Dist";
  return text + "\n" + std::string(hd ? 139 : 112, '-') + "\n";
}

// Covers from up to but not including to, which must not exceed entries.size(). Rows keep their
// index in the whole list.
std::string ListingRows(const std::vector<Entry>& entries, size_t from, size_t to, bool hd) {
  std::string text;
  for (size_t i = from; i < to; ++i) {
    const Entry& e = entries[i];
    // Other types print as their number, such as 0 for a frame that is not I, P or B.
    const std::string type =
        e.type == kI ? "I" : e.type == kP ? "P" : e.type == kB ? "B" : std::to_string(e.type);
    text += Format("%zu:\t%s\t%012llX\t%08X\t%u\t%08X\t%u\t%08X\t", i, type.c_str(),
                   (unsigned long long)e.position, e.size, unsigned(e.picSeqCount),
                   e.seqHeaderOffset, e.playTime, e.e7);
    if (hd) text += Format("%u\t%u\t", e.headerEndSize, e.extDistance);
    text += "\n";
  }
  return text;
}

std::string ListingTotal(size_t entries) { return Format("Read %zu entries from nts\n", entries); }

std::string Listing(const std::vector<Entry>& entries, bool hd) {
  return ListingHeading(hd) + ListingRows(entries, 0, entries.size(), hd) + ListingTotal(entries.size());
}

std::string Summary(size_t entries, int chunksStripped, uint32_t lengthSeconds, const std::string& out) {
  // The 64-bit product avoids int overflow, and the division rounds down: 100 chunks are 19200
  // bytes, shown as 18k.
  return Format("Wrote %u entries to %s. Stripped %d packets (%dk) of EPG data\n", unsigned(entries),
                out.c_str(), chunksStripped, int(int64_t(chunksStripped) * int64_t(kChunkSize) / 1024)) +
         Format("New Program Length = %ds\n", int(lengthSeconds));
}

RegularPlan Plans::operator()(int frames) const {
  RegularPlan plan;
  plan.frames = frames;
  plan.epgEvery = epgEvery;
  plan.minFrameSize = minFrameSize;
  plan.maxFrameSize = maxFrameSize;
  return plan;
}

// The tag keeps the seed's low 8 bits, so seeds 1 and 257 share one. The tweak runs last and can
// override any field set before it.
RegularPlan Plans::operator()(int frames, uint32_t seed, const std::function<void(RegularPlan&)>& tweak) const {
  RegularPlan plan = (*this)(frames);
  plan.seed = seed;
  plan.streamTag = uint8_t(seed);
  if (tweak) tweak(plan);
  return plan;
}

std::vector<std::string> Cuts(int count) {
  std::vector<std::string> words;
  for (int i = 0; i < count; i++) words.insert(words.end(), {"-cutframes", "1", "2"});
  return words;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string LinesStarting(const std::string& text, const std::string& prefix) {
  std::string picked;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // Steps past the line feed so it stays with its line; a last line without one ends at the
    // text's end.
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, prefix.size(), prefix) == 0) picked += text.substr(at, end - at);
    at = end;
  }
  return picked;
}

}  // namespace fixture
