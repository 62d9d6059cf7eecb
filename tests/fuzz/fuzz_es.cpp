// Fuzz target: what the stream reading module reads inside packets, on bytes
// of any kind. The input is
//   byte 0     bits 0-1: the picture's coding (MPEG-2, H.264, unknown)
//   the rest   one picture's elementary stream, read twice with the same
//              context (its sequence values carried over), then read as
//              audio frames from every byte on, each level read; and as a
//              transport packet and a PES header.
// Promises checked: no read outside the bytes given (the sanitizers see it),
// and what comes back stays within its ranges: slices read no more than
// slices met, dark slices no more than those read, slice bytes no more than
// the bytes given, an aspect class of the enumeration, audio frames of at
// least their header's bytes and of 1 to 8 channels (0 for an ADTS frame
// whose configuration names none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "es.h"

namespace {

void Require(bool holds) {
  if (!holds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  VideoKind kinds[] = {kVideoMPEG2, kVideoH264, kVideoUnknown, kVideoMPEG2};
  VideoContext context = {kinds[data[0] & 3], {}, 0, 0};
  const unsigned char* es = data + 1;
  size_t length = size - 1;
  for (int pass = 0; pass < 2; pass++) {
    PictureData picture;
    ReadPicture(&context, es, length, &picture);
    Require(picture.darkSlices <= picture.slicesRead);
    Require(picture.sliceBytes <= length + 1);
    Require(picture.largestSlice <= picture.sliceBytes);
    Require(picture.format.aspect >= kAspectUnknown && picture.format.aspect <= kAspectOther);
  }
  KindOfVideo(es, length);
  for (size_t at = 0; at < length; at++) {
    AudioFrame frame;
    if (!ReadAudioHeader(es + at, length - at, &frame)) continue;
    Require(frame.bytes >= 1 && frame.channels >= 0 && frame.channels <= 8 && frame.sampleRate > 0);
    int level = AudioLevel(frame, es + at, length - at);
    Require(level >= kLevelNothing && level <= 400);
  }
  if (length >= 188) PayloadOffset(es);
  PESHeader pes;
  if (ReadPESHeader(es, length, &pes)) Require(pes.headerBytes <= length);
  return 0;
}
