// Fuzz target: reading a recording header and preparing it as the output
// header. The input is
//   byte 0     bookmarks to add, modulo 40 (so up to past the limit of 32)
//   byte 1     bit 0: EPG kept ("-noStripEPG"); bit 1: "-DebugOutput"
//   bytes 2-3  the length written with the final header, in seconds
//   the rest   the .hmt file
// The header is read, the bookmarks added, the image prepared and written
// twice (length 0, then the length), and the written file read back. The
// written file is checked against the header preparation worked out here
// from the input: every byte outside the fields the preparation edits passes
// unchanged, and the file has the input's size (at most 40960 bytes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"
#include "header.h"
#include "inputs.h"

namespace {

struct Context {
  const char* in;
  const char* out;
  int addCount;
  bool keepEPG, debug;
  uint32_t length;
};

uint32_t Le32(const fuzz::Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
void PutLe32(fuzz::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
void PutLe16(fuzz::Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

uint32_t AddedBookmark(int i) { return 7 + 100 * static_cast<uint32_t>(i); }

int PrepareHeader(void* context) {
  const Context& c = *static_cast<Context*>(context);
  g_bDebugOutput = c.debug;
  ReadFirstHeader(c.in);
  for (int i = 0; i < c.addCount; i++) QueueBookMark(AddedBookmark(i));
  AddNewBookMarks();
  char name[kMaxPath];
  snprintf(name, sizeof name, "%s.hmt", c.out);
  FILE* fh = fopen(name, "wb");
  fuzz::Require(fh != nullptr, "can't create the output header");
  StartOutputHeader(fh, name);
  initHeader(c.keepEPG ? kShrunkKept : kShrunkStripped);
  WriteHeader(0);
  WriteHeader(c.length);
  CloseOutputHeader();
  // Read back as a first header: into g_header, which the check compares.
  ReadFirstHeader(c.out);
  return 0;
}

// The output header that the preparation must make of the input header file.
// Empty when the bookmarks to add exceed the table.
bool ExpectedHeader(const fuzz::Bytes& file, const Context& c, fuzz::Bytes* expected) {
  fuzz::Bytes image(kMaxHeaderSize, 0);
  size_t size = file.size() < image.size() ? file.size() : image.size();
  if (size > 0) memcpy(image.data(), file.data(), size);
  int count = image[664] | image[665] << 8;
  if (c.addCount > 0) {
    if (count + c.addCount > kMaxBookMarks) return false;
    for (int i = 0; i < c.addCount; i++) PutLe32(image, 796 + 4 * (count + i), AddedBookmark(i));
    PutLe16(image, 664, static_cast<uint16_t>(count + c.addCount));
  }
  image[1853] = c.keepEPG ? 'e' : 'E';
  PutLe32(image, 660, 0);
  // No bookmark counted until the copier carries one.
  PutLe16(image, 664, 0);
  image[652] |= 2;
  image[654] |= 2;
  if (image[666] == 0) {
    bool hd = image[1176] == 2;
    size_t source = hd ? 1303 : 1305, length = hd ? 48 : 46, i = 0;
    for (; i < length && image[source + i] != 0; i++) image[666 + i] = image[source + i];
    for (; i < length; i++) image[666 + i] = 0;
  }
  PutLe32(image, 644, Le32(image, 640) + c.length);
  PutLe32(image, 648, c.length);
  expected->assign(image.begin(), image.begin() + static_cast<long>(size));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietStandardStreams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzinput::Reader r(data, size);
  const std::string in = fuzz::InScratch("in");
  const std::string out = fuzz::InScratch("out");
  Context c = {in.c_str(), out.c_str(), 0, false, false, 0};
  c.addCount = r.U8() % 40;
  uint8_t switches = r.U8();
  c.keepEPG = (switches & 1) != 0;
  c.debug = (switches & 2) != 0;
  c.length = r.U16();
  const fuzz::Bytes file = r.Rest();
  fuzz::WriteFile(in + ".hmt", file);
  remove((out + ".hmt").c_str());

  int status = fuzz::Run(PrepareHeader, &c);

  fuzz::Require(fuzz::ReadFile(in + ".hmt") == file, "input header changed");
  fuzz::Bytes expected;
  if (!ExpectedHeader(file, c, &expected)) {
    fuzz::Require(status == 1, "more bookmarks than the table holds were accepted");
    fuzz::Require(!fuzz::FileExists(out + ".hmt"), "output header made despite the refusal");
    return 0;
  }
  fuzz::Require(status == 0, "header preparation failed");
  fuzz::Require(fuzz::ReadFile(out + ".hmt") == expected, "output header differs from its preparation");
  fuzz::Require(expected.empty() || memcmp(g_header, expected.data(), expected.size()) == 0,
                "output header reads back differently");
  return 0;
}
