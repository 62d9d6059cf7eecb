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

// ---- streams made for the clean-cut table ----------------------------------

// A short clip of test picture and tone. MPEG-2 352x288 with MPEG audio, or
// H.264 640x360 with AAC; 25 fps; a GOP of `gop` frames with `bframes`
// B-frames (ffmpeg's MPEG-2 GOPs are open, x264's closed); every time stamp
// moved on by offsetSeconds, so that clips joined one behind the other never
// share a PTS. twoProgrammes: a second programme of colour bars and another
// tone, as programme 2, in 188-byte packets (a 192-byte stream can hold only one).
struct Clip {
  bool h264 = false;
  int seconds = 8;
  int gop = 12;
  int bframes = 2;
  int offsetSeconds = 0;
  bool twoProgrammes = false;
  bool closedGops = false;  // MPEG-2: every GOP closed
  // Optional: the picture size ("WxH"), the video bitrate in kbit/s, the
  // video and audio PIDs (0: ffmpeg's own 0x1011 and 0x1100).
  const char* size = nullptr;
  int kbps = 0;
  unsigned videoPid = 0, audioPid = 0;
};
std::string MakeClip(const Clip& clip, const std::string& path);

// The pictures ffmpeg decodes from a stream (programme 0: the first video
// stream; otherwise that programme's video), in the order the decoder gives
// them: the low 32 bits of each one's PTS, as the index holds them, and a
// checksum of its pixels.
struct Shown {
  int64_t pts = -1;
  std::string checksum;
};
std::vector<Shown> DecodeChecksums(const std::string& path, int programme = 0);

// Chunk surgery on 192-byte streams: chunks [from, to) alone; one EPG chunk
// (a stuffed payload unit on PID 18) put in ahead of each chunk named; the
// chunks of the given PIDs left out ahead of chunk `before`.
void KeepChunks(const std::string& in, const std::string& out, size_t from, size_t to);
void InsertEpgChunksBefore(const std::string& in, const std::string& out, std::vector<size_t> chunks);
void DropPidsBefore(const std::string& in, const std::string& out, const std::vector<unsigned>& pids,
                    size_t before);

// ---- streams as other muxers and encoders write them -------------------------
//
// ffmpeg repeats its tables and sequence headers before every key frame and
// gives every picture a PES packet of its own; recordings from elsewhere do
// not. Each kind below is a clip (see MakeClip, 192-byte packets) reshaped
// after ffmpeg wrote it; each returns "" or why it could not be made.

// The programme tables once: every PAT and PMT after the first of each left
// out; and the video's sequence headers (MPEG-2: with their extensions) or
// parameter sets (H.264: SPS and PPS) in its first access unit only.
std::string MakeTablesOnce(const Clip& clip, const std::string& path);
// A low bitrate, as small broadcasters and web segments have it: H.264
// 320x180 at 60 kbit/s, GOP 50 without B-frames, so that a P-frame takes a
// few hundred bytes and several lie within 6 KiB of an I-frame.
std::string MakeLowBitrate(const std::string& path, int offsetSeconds = 0);
// Pictures straddling PES packets: the video re-packed into PES packets of
// esBytes of elementary stream each (lengths given), each with the time stamps
// of the first picture that begins in it, so that most pictures begin inside
// a PES packet that an earlier picture's end opens.
std::string MakeStraddling(const Clip& clip, const std::string& path, size_t esBytes);
// Two recordings of different programmes: the clip with the video and audio
// PIDs given (as MakeClip with videoPid and audioPid set).
std::string MakeWithPids(Clip clip, const std::string& path, unsigned videoPid, unsigned audioPid);

// The pieces the kinds are made of, on 192-byte streams.
// One PES packet of the video: its time stamps (-1: none) and its bytes.
struct VideoPes {
  int64_t pts = -1, dts = -1;
  std::vector<uint8_t> es;
};
std::vector<VideoPes> ReadVideo(const std::string& path, unsigned videoPid);
// The stream with its video replaced by these PES packets (their lengths
// given when giveLengths), packed in order into the places of the stream's
// video packets (each place's PCR kept), spare places left out and packets
// beyond the last place put at the end; continuity counts from 0.
void WriteVideo(const std::string& in, const std::string& out, unsigned videoPid,
                const std::vector<VideoPes>& pes, bool giveLengths);
// Every PAT and PMT packet after the first of each left out.
void KeepFirstTables(const std::string& in, const std::string& out, unsigned pmtPid);
// The sequence headers or parameter sets of every access unit after the first
// that has them left out.
void KeepFirstSequenceHeader(const std::string& in, const std::string& out, unsigned videoPid, bool h264);

// The packets of the video PID from the last one that starts a PES packet on
// (packetSize: 192 or 188): the last picture of an ffmpeg stream, whose end
// does not show in it.
size_t LastPictureChunks(const std::string& path, unsigned videoPid, size_t packetSize = 192);

// The first PAT section of a 192-byte stream: the programmes it names (number
// and PMT PID) and whether its CRC holds. Empty when there is none.
struct Pat {
  std::vector<std::pair<int, int>> programmes;
  bool crcHolds = false;
};
Pat ReadPat(const std::string& path);
// The PIDs a 192-byte stream carries, each once.
std::vector<unsigned> PidsOf(const std::string& path);

}  // namespace realstreams
