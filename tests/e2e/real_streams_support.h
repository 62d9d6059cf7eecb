// Real streams for the end-to-end tests of trimwell-import, trimwell-verify
// and trimwell: made by ffmpeg at test time, reshaped chunk by chunk (EPG
// chunks added, PIDs dropped), and judged by ffprobe. Never uses GoogleTest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"

namespace realstreams {

// The programs the tests need that are missing from PATH ("" when none is).
std::string MissingPrograms();

// The source streams: a few seconds of test picture and tone, written with
// 192-byte packets. SD: MPEG-2 720x576, 25 fps, GOP 12 with two B-frames, MPEG
// audio. HD: H.264 1280x720, 25 fps, GOP 50, AAC. packets188 writes the same
// as plain 188-byte packets. One thread, so that every machine makes the same
// bytes. Returns "" or ffmpeg's complaint.
enum class Kind { kSD, kHD, kMPEG4 };
std::string MakeStream(Kind kind, const std::string& path, bool packets188 = false);
constexpr int kSeconds = 8;
constexpr int kFramesPerSecond = 25;

// Copies a 192-byte chunk stream, adding one EPG chunk (PID 18, a stuffed
// payload unit) after every `every`-th chunk. Returns the chunks added.
int InsertEpgChunks(const std::string& in, const std::string& out, int every);
// Copies a 192-byte chunk stream without the chunks of the given PIDs.
void DropPids(const std::string& in, const std::string& out, const std::vector<unsigned>& pids);
// Chunks of a 192-byte chunk stream that carry pid.
size_t CountPidChunks(const std::string& path, unsigned pid);

// The video packets of a stream in stream order, as ffprobe reads them.
struct VideoPacket {
  int64_t pts = -1, dts = -1;
};
std::vector<VideoPacket> ProbeVideoPackets(const std::string& path);

// The pictures ffmpeg decodes from a stream, in display order, and whether
// the decoder ran to the end of the stream (errors in damaged pictures do not
// count against it).
struct Picture {
  int64_t pts = -1;
  char type = '?';
};
struct Decoded {
  bool ran = false;
  std::string complaint;
  std::vector<Picture> pictures;
};
Decoded Decode(const std::string& path);

// The PIDs and programme number ffprobe finds.
struct StreamIds {
  int programNumber = -1, pmtPid = -1, videoPid = -1, audioPid = -1;
};
StreamIds ProbeIds(const std::string& path);

// Whether the kept frames of a cut, as PTS lists, are what ffmpeg decodes.
// kept: the input entries that must be shown, by entry number; leadIns: the
// kept entries that open an input's part of the output, behind a lead-in.
// Frames of the GOP ahead of a lead-in's first kept frame may be shown as
// well (pieces of them are in the lead-in), and at the start of the output the
// pictures shown before the first kept I-frame may be missing (B-frames of an
// open GOP whose reference is gone). Returns "" or what differs.
std::string CompareShownFrames(const std::vector<fixture::Entry>& input, const std::vector<int>& kept,
                               const std::vector<int>& leadIns, const Decoded& decoded);

}  // namespace realstreams
