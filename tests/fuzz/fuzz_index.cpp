// Fuzz target: counting, listing and reading an index, and writing entries
// through the output index buffer. The input is
//   byte 0      bit 0: timeslip header ("-TSR"); bit 1: HD entries; bit 2:
//               list the index ("-dump"); bit 3: "-DebugOutput"; bit 4: before
//               the four requests the index shrinks to as many entries as the
//               first request's number (a writer cuts it under the job) and is
//               opened again, with an empty window, while the count in force
//               stays
//   bytes 1-8   four entry numbers to fetch (signed 16-bit; negative ones end
//               the run, as the index accessor must)
//   the rest    the .nts file
// Checked: the count follows the file size up to the first entry that is no
// frame (all zero bytes, or outside "-TSR" one not past the previous entry's
// position or inside the previous frame); the listing lists every entry the
// size holds; every entry fetched holds the file's bytes, and one the file
// does not hold reads as zero bytes; an entry below the count that the shrunk
// index no longer holds ends the run (never zero bytes); the entries written
// through the output buffer make a file equal to the input's counted entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "index.h"
#include "inputs.h"

namespace {

struct Context {
  const char* in;
  const char* out;
  bool tsr, hd, dump, debug, shrink;
  int requests[4];
  // Filled by the run.
  int counted = -1, listed = -1;
  std::vector<fuzz::Bytes> entries;  // every counted entry, fetched in order
  std::vector<fuzz::Bytes> fetched;  // the requests' entries, 64 bytes each
};

int ReadIndex(void* context) {
  Context& c = *static_cast<Context*>(context);
  g_bTSR = c.tsr;
  g_bDebugOutput = c.debug;
  if (c.hd) UseHDEntries();
  OpenInputIndex(c.in);
  c.counted = CountIndexFrames();
  if (c.dump) c.listed = ListIndexFrames();
  for (int i = 0; i < c.counted; i++) {
    const Frame* frame = GetFrameDataIn(i);
    c.entries.emplace_back(frame->bytes, frame->bytes + FrameDataSize());
  }
  FILE* out = fopen(c.out, "wb");
  fuzz::Require(out != nullptr, "can't create the output index");
  StartOutputIndex(out, c.out);
  for (const fuzz::Bytes& entry : c.entries)
    memcpy(NewFrameDataOut()->bytes, entry.data(), entry.size());
  FlushFrameDataOut();
  CloseOutputIndex();
  if (c.shrink && c.requests[0] < c.counted) {
    SetInputEntryCount(c.counted);
    long long entries = c.requests[0] < 0 ? 0 : c.requests[0];
    long long bytes = (c.tsr ? kNTSHeaderSizeTSR : 0) + entries * static_cast<long long>(FrameDataSize());
    fuzz::Require(truncate(c.in, bytes) == 0, "can't shrink the index");
    CloseInputIndex();
    OpenInputIndex(c.in);
  }
  for (int request : c.requests) {
    const Frame* frame = GetFrameDataIn(request);
    c.fetched.emplace_back(frame->bytes, frame->bytes + kFrameDataSizeHD);
  }
  return 0;
}

// The entries of the index file that the count takes, worked out here on its
// own: of the stored ones, those before the first of all zero bytes and,
// without tsr, before the first whose position (signed) is not past the
// previous entry's or lies before the previous one's end.
size_t SoundEntries(const fuzz::Bytes& file, size_t skip, size_t entrySize, bool tsr) {
  const size_t stored = file.size() < skip ? 0 : (file.size() - skip) / entrySize;
  auto le32 = [&](size_t at) {
    return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
           uint32_t(file[at + 3]) << 24;
  };
  int64_t lastPosition = 0, lastEnd = 0;
  for (size_t k = 0; k < stored; k++) {
    const size_t at = skip + k * entrySize;
    bool zero = true;
    for (size_t b = 0; b < entrySize; b++) zero = zero && file[at + b] == 0;
    if (zero) return k;
    const int64_t position = int64_t(uint64_t(le32(at + 8)) << 32 | le32(at + 12));
    if (!tsr && k > 0 && (position <= lastPosition || position < lastEnd)) return k;
    const int64_t end = int64_t(uint64_t(position) + le32(at + 20));
    lastPosition = position;
    lastEnd = end < position ? INT64_MAX : end;
  }
  return stored;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietStandardStreams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzinput::Reader r(data, size);
  const std::string in = fuzz::InScratch("in.nts");
  const std::string out = fuzz::InScratch("out.nts");
  Context c;
  c.in = in.c_str();
  c.out = out.c_str();
  uint8_t switches = r.U8();
  c.tsr = (switches & 1) != 0;
  c.hd = (switches & 2) != 0;
  c.dump = (switches & 4) != 0;
  c.debug = (switches & 8) != 0;
  c.shrink = (switches & 16) != 0;
  for (int& request : c.requests) request = r.I16();
  const fuzz::Bytes file = r.Rest();
  fuzz::WriteFile(in, file);

  int status = fuzz::Run(ReadIndex, &c);

  const size_t entrySize = c.hd ? 64 : 32;
  const size_t skip = c.tsr ? 1056 : 0;
  const size_t stored = file.size() < skip ? 0 : (file.size() - skip) / entrySize;
  const size_t expectedCount = SoundEntries(file, skip, entrySize, c.tsr);
  if (!c.shrink) {
    fuzz::Require(fuzz::ReadFile(in) == file, "input index changed");
  }
  fuzz::Require(c.counted == static_cast<int>(expectedCount), "count does not follow the sound entries");
  if (c.dump) fuzz::Require(c.listed == static_cast<int>(stored), "listing lists other entries");
  fuzz::Require(c.entries.size() == expectedCount, "not every counted entry was fetched");
  for (size_t i = 0; i < expectedCount; i++)
    fuzz::Require(memcmp(c.entries[i].data(), file.data() + skip + i * entrySize, entrySize) == 0,
                  "entry fetched differs from the file");
  // The entries the index file holds when the requests are served.
  const bool shrunk = c.shrink && c.requests[0] < c.counted;
  const size_t held = shrunk ? std::min(stored, size_t(c.requests[0] < 0 ? 0 : c.requests[0])) : stored;
  fuzz::Bytes written = fuzz::ReadFile(out);
  fuzz::Require(written.size() == expectedCount * entrySize &&
                    (expectedCount == 0 || memcmp(written.data(), file.data() + skip,
                                                  written.size()) == 0),
                "output index differs from the entries written");
  for (size_t k = 0; k < c.fetched.size(); k++) {
    int request = c.requests[k];
    if (static_cast<size_t>(request) < held) {
      fuzz::Require(memcmp(c.fetched[k].data(), file.data() + skip + size_t(request) * entrySize,
                           entrySize) == 0,
                    "entry requested differs from the file");
    } else {
      fuzz::Require(c.fetched[k] == fuzz::Bytes(64, 0), "entry past the end is not zero bytes");
    }
  }
  // The requests served: up to a negative one, or with a shrunk index up to
  // one that it no longer holds (unless the window still did).
  size_t before = 0;
  while (before < 4 && c.requests[before] >= 0) before++;
  if (c.shrink) {
    const size_t kept = static_cast<size_t>(c.requests[0] < 0 ? 0 : c.requests[0]);
    fuzz::Require(c.fetched.size() <= before, "requests served past a negative one");
    if (c.fetched.size() < 4) {
      const int stop = c.requests[c.fetched.size()];
      const bool lost = stop >= 0 && static_cast<size_t>(stop) >= kept &&
                        static_cast<size_t>(stop) < expectedCount;
      fuzz::Require(stop < 0 || lost, "entry the index still holds, or past the count, refused");
    }
    fuzz::Require(status == (c.fetched.size() == 4 ? 0 : 1), "a run that refused an entry ended well");
    return 0;
  }
  fuzz::Require(c.fetched.size() == before, "requests served past a negative one");
  fuzz::Require(status == (before < 4 ? 1 : 0), "negative entry number not refused");
  return 0;
}
