// Real streams for the tests of what a cut leaves at its edges: made by
// ffmpeg at test time as an owner or another encoder would make them (a test
// card with a programme's tone and an advert's, low bitrates with several
// pictures inside a lead-in, audio packed one frame a PES as broadcasts do,
// other PIDs), reshaped chunk by chunk (audio multiplexed further behind or
// ahead of its pictures), and heard and seen by decoding them with ffmpeg.
// Never uses GoogleTest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"

namespace cutstreams {

// Pictures a second in every stream made here.
constexpr int kFramesPerSecond = 25;

// An owner's recording: an SD test card (MPEG-2 720x576, GOP 12 with two
// B-frames, MPEG audio), a programme with a tone of programmeHz, an advert
// with one of advertHz over colour bars, the programme again; each part
// `seconds` long. oneFramePerPES: each audio frame a PES of its own, as
// broadcasts send it (ffmpeg otherwise packs about five, 120 ms). Written as
// 192-byte chunks; one thread, so that every machine makes the same bytes.
// Returns "" or ffmpeg's complaint.
struct Owner {
  int seconds = 4;
  int programmeHz = 440, advertHz = 1000;
  bool oneFramePerPES = true;
};
std::string MakeOwnerRecording(const Owner& owner, const std::string& path);

// A low-bitrate H.264 stream (320x240 at 50 kbit/s, GOP 50, MPEG audio at 64
// kbit/s): pictures of a few hundred bytes, so that a lead-in of 6144 bytes
// holds several of them. seconds long, its time stamps moved on by
// offsetSeconds; videoPid 0: ffmpeg's PIDs (video 0x1011, audio 0x1100),
// otherwise video on videoPid and audio on the PID after it.
std::string MakeLowBitrate(const std::string& path, int seconds, int videoPid = 0, int offsetSeconds = 0);

// Copies a 192-byte chunk stream with every chunk of pid moved by `chunks`
// places among the others: later (audio multiplexed further behind its
// pictures) or, negative, earlier (ahead of them).
void MoveChunksOfPid(const std::string& in, const std::string& out, unsigned pid, int chunks);

// The audio of a stream as decoded and heard: 10 ms windows of its first audio
// stream (decoded to 8 kHz mono, one window behind the other as a player
// plays them), each found to carry the programme's tone, the advert's, or
// neither (silent or another sound), by the power at the two frequencies.
struct Heard {
  int programmeMs = 0, advertMs = 0, otherMs = 0;
  std::string runs;  // each run of windows: 'p', 'a' or '.' and its length in ms
};
Heard Hear(const std::string& path, int programmeHz, int advertHz);

// The longest time a PES of pid plays (from its PTS to the next PES's of pid)
// in a 192-byte stream, in ms: what a cut edge can lose at most.
double LongestPESMs(const std::string& path, unsigned pid);

// The time stamps of the video PES of a 192-byte stream (low 32 bits).
std::vector<uint32_t> VideoPESTimes(const std::string& path, unsigned pid);

// The lines the decoder complains with while decoding the whole stream (not
// those of ffmpeg's muxer about time stamps that step back, as at a join).
int DecoderErrors(const std::string& path);

// The audio frames of a stream's first audio stream as ffprobe finds them:
// their PTS (low 32 bits, as the index holds time stamps) and duration.
struct AudioFrame {
  uint32_t pts = 0, duration = 0;
};
std::vector<AudioFrame> ProbeAudio(const std::string& path);

// What an output plays at its cuts, by time stamps: the output's entries
// form stretches of consecutive input entries, each showing from its first
// frame's PTS to its latest PTS plus one frame period; the input's audio
// frames that play within a stretch and are missing from the output are its
// kept sound lost; the output's audio frames that play where a cut removed
// pictures (between two stretches, or before the first and after the last
// when frames there were cut) are sound of a cut stretch. In milliseconds.
struct EdgeSound {
  int stretches = 0;
  double cutSoundMs = 0, keptLostMs = 0;
};
EdgeSound MeasureEdges(const std::vector<fixture::Entry>& input, const std::vector<AudioFrame>& inputAudio,
                       const std::vector<fixture::Entry>& output, const std::vector<AudioFrame>& outputAudio);

}  // namespace cutstreams
