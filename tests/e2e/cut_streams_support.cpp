// Real streams for the cut-edge tests: ffmpeg makes them, decodes them, and
// ffprobe lists their audio.
#include "cut_streams_support.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "runner.h"

namespace cutstreams {

using fixture::Bytes;
using fixture::RunProgram;
using fixture::RunResult;

namespace {

constexpr int kTicksPerSecond = 90000;
constexpr int kHearRate = 8000;  // samples a second the audio is heard at
// 80 samples, or 10 ms. At this length Goertzel bins lie 100 Hz apart, so the two tones to be told
// apart should differ by at least that much.
constexpr int kWindow = kHearRate / 100;

// An empty string means success; otherwise the text holds the exit status and what the program
// printed. The Make functions pass it on as their own result.
std::string Run(std::vector<std::string> cmd) {
  RunResult r = RunProgram(cmd, "", "", 180000);
  if (r.status != 0) return "ffmpeg failed (" + std::to_string(r.status) + "): " + r.err + r.out;
  return "";
}

std::vector<std::string> Ffmpeg() { return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"}; }

// A chunk is 192 bytes: a 4-byte prefix, then a transport packet. The 13-bit PID is the low five
// bits of the packet's byte 1 and all of byte 2, so 0x41 0x00 there gives 0x100.
unsigned ChunkPid(const uint8_t* chunk) { return (chunk[5] & 0x1Fu) << 8 | chunk[6]; }

// The power of frequency hz in a window of samples (Goertzel).
double Power(const int16_t* samples, int count, int hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / kHearRate);
  double s1 = 0, s2 = 0;
  for (int n = 0; n < count; ++n) {
    const double s0 = samples[n] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // This is the squared magnitude, not scaled by the window's length. A pure tone of amplitude A
  // over N samples gives about (A * N / 2) squared, which the threshold in Hear is built on.
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Signed distance on the 32-bit clock.
int32_t Ticks(uint32_t from, uint32_t to) { return int32_t(to - from); }

// The overlap of [a, a + la) and [b, b + lb) on the 32-bit clock, in ticks.
int64_t Overlap(uint32_t a, uint32_t la, uint32_t b, int64_t lb) {
  // Both ends are taken relative to b, so the clock may wrap between the spans as long as they lie
  // less than 2^31 ticks, about 6.6 hours, apart. With a = 100, la = 50, b = 120 and lb = 100 the
  // overlap runs from 0 to 30.
  const int64_t start = std::max<int64_t>(0, Ticks(b, a));
  const int64_t end = std::min<int64_t>(lb, int64_t(Ticks(b, a)) + la);
  // Spans that don't meet, and a gap of negative length, come out as 0.
  return std::max<int64_t>(0, end - start);
}

}  // namespace

// Three parts of o.seconds each: test card with the programme tone, colour bars with the advert
// tone, then the card again. With 10 seconds the advert runs from 10 to 20 of 30.
std::string MakeOwnerRecording(const Owner& o, const std::string& path) {
  const std::string d = std::to_string(o.seconds), rate = std::to_string(kFramesPerSecond);
  const std::string card = "testsrc=size=720x576:rate=" + rate + ":duration=" + d;
  const std::string bars = "smptebars=size=720x576:rate=" + rate + ":duration=" + d;
  auto tone = [&](int hz) { return "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000:duration=" + d; };
  std::vector<std::string> cmd = Ffmpeg();
  // The order matters: inputs 0 to 2 are the pictures and 3 to 5 the tones, and the filter graph
  // below pairs them by these numbers.
  for (const std::string& source : {card, bars, card, tone(o.programmeHz), tone(o.advertHz), tone(o.programmeHz)})
    cmd.insert(cmd.end(), {"-f", "lavfi", "-i", source});
  cmd.insert(cmd.end(), {"-filter_complex", "[0:v][3:a][1:v][4:a][2:v][5:a]concat=n=3:v=1:a=1[v][a]", "-map",
                         "[v]", "-map", "[a]", "-threads", "1", "-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-b:v",
                         "4M", "-c:a", "mp2", "-b:a", "192k"});
  // With a payload size of 0 the muxer doesn't gather several audio frames into one PES packet.
  if (o.oneFramePerPES) cmd.insert(cmd.end(), {"-pes_payload_size", "0"});
  cmd.insert(cmd.end(), {"-f", "mpegts", "-mpegts_m2ts_mode", "1", path});
  return Run(cmd);
}

// I-frames come at a fixed distance of 50 frames, because scene-change detection is off and the
// shortest and longest GOP are equal. The offset shifts all time stamps, so a stream can be made
// to start anywhere on the clock.
std::string MakeLowBitrate(const std::string& path, int seconds, int videoPid, int offsetSeconds) {
  const std::string rate = std::to_string(kFramesPerSecond);
  std::vector<std::string> cmd = Ffmpeg();
  cmd.insert(cmd.end(), {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=" + rate, "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-threads", "1",
                         "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-keyint_min", "50", "-sc_threshold",
                         "0", "-b:v", "50k", "-c:a", "mp2", "-b:a", "64k", "-output_ts_offset",
                         std::to_string(offsetSeconds)});
  // A PID of 0 leaves ffmpeg's own numbering; otherwise the audio takes the PID after the video's.
  if (videoPid != 0)
    cmd.insert(cmd.end(), {"-streamid", "0:" + std::to_string(videoPid), "-streamid", "1:" + std::to_string(videoPid + 1)});
  cmd.insert(cmd.end(), {"-f", "mpegts", "-mpegts_m2ts_mode", "1", path});
  return Run(cmd);
}

// Shifts one PID against the rest of the stream, later for positive chunks and earlier for
// negative. Whole 192-byte chunks are moved with their prefix unchanged, and bytes behind the last
// whole chunk are dropped.
void MoveChunksOfPid(const std::string& in, const std::string& out, unsigned pid, int chunks) {
  const Bytes stream = fixture::ReadFile(in);
  const size_t n = stream.size() / 192;
  // Each chunk of pid goes behind the others' chunk `place`: where it stood
  // among them, moved.
  std::vector<std::pair<int64_t, size_t>> moved;  // place, chunk
  std::vector<size_t> others;
  for (size_t k = 0; k < n; ++k) {
    if (ChunkPid(stream.data() + 192 * k) == pid) {
      // With 10 other chunks before it and chunks = 3, a chunk lands behind 13 others; with -20
      // the place would be negative and becomes 0, the start of the stream.
      moved.push_back({std::clamp<int64_t>(int64_t(others.size()) + chunks, 0, INT64_MAX), k});
    } else {
      others.push_back(k);
    }
  }
  // Several chunks can share a place, above all those clamped to 0. The sort is stable so that
  // they keep their order, which their continuity counters need.
  std::stable_sort(moved.begin(), moved.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes result;
  result.reserve(stream.size());
  size_t m = 0;
  auto put = [&](size_t k) { result.insert(result.end(), stream.begin() + 192 * k, stream.begin() + 192 * (k + 1)); };
  for (size_t o = 0; o < others.size(); ++o) {
    for (; m < moved.size() && moved[m].first <= int64_t(o); ++m) put(moved[m].second);
    put(others[o]);
  }
  // Places beyond the last of the others were never reached above, so these chunks close the
  // stream.
  for (; m < moved.size(); ++m) put(moved[m].second);
  fixture::WriteFile(out, result);
}

Heard Hear(const std::string& path, int programmeHz, int advertHz) {
  // Decodes the first audio stream to mono 16-bit little-endian samples on standard output, which
  // the loop below puts together from byte pairs.
  RunResult r = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
                            std::to_string(kHearRate), "-f", "s16le", "-"},
                           "", "", 120000);
  std::vector<int16_t> samples(r.out.size() / 2);
  for (size_t k = 0; k < samples.size(); ++k)
    samples[k] = int16_t(uint8_t(r.out[2 * k]) | uint8_t(r.out[2 * k + 1]) << 8);
  Heard h;
  char last = 0;
  int length = 0;
  // Only whole windows are judged, so less than 10 ms at the end goes uncounted.
  for (size_t w = 0; w + kWindow <= samples.size(); w += kWindow) {
    const double p = Power(&samples[w], kWindow, programmeHz), a = Power(&samples[w], kWindow, advertHz);
    double energy = 0;
    for (int n = 0; n < kWindow; ++n) energy += double(samples[w + size_t(n)]) * samples[w + size_t(n)];
    // A tone dominates a window when it holds most of the window's energy.
    const double loud = energy * kWindow / 4;
    // A window filled by one pure tone has power of about energy * kWindow / 2, so the threshold
    // is half of that. Silence has zero on both sides of the strict comparison and counts as
    // other.
    char c = p > loud && p > a ? 'p' : a > loud && a > p ? 'a' : '.';
    (c == 'p' ? h.programmeMs : c == 'a' ? h.advertMs : h.otherMs) += 10;
    // A run is written once the next window differs. Windows p, p, a give "p20 a10"; the last run
    // has no successor and is added after the loop.
    if (c != last && length > 0) h.runs += std::string(1, last) + std::to_string(length) + " ";
    length = c == last ? length + 10 : 10;
    last = c;
  }
  if (length > 0) h.runs += std::string(1, last) + std::to_string(length);
  return h;
}

// The PES starts with a PTS of pid in a 192-byte stream: their PTS.
static std::vector<uint32_t> PESTimes(const std::string& path, unsigned pid) {
  const Bytes ts = fixture::ReadFile(path);
  std::vector<uint32_t> times;
  for (size_t k = 0; k * 192 + 192 <= ts.size(); ++k) {
    const uint8_t* p = ts.data() + k * 192 + 4;
    // Only packets that start a PES (0x40) and carry a payload (0x10) can hold the header looked
    // for.
    if (ChunkPid(p - 4) != pid || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
    // An adaptation field, if there is one, puts the payload behind its length byte and as many
    // bytes as that says.
    size_t a = (p[3] & 0x20) ? 5 + p[4] : 4;
    // The header must lie whole in this packet: 9 fixed bytes and 5 of PTS. The start code 0, 0, 1
    // and the PTS flag are checked before the stamp is read.
    if (a + 14 > 188 || p[a] != 0 || p[a + 1] != 0 || p[a + 2] != 1 || !(p[a + 7] & 0x80)) continue;
    const uint8_t* t = p + a + 9;
    // The 33 bits are spread over five bytes with marker bits between. The cast drops the top one,
    // which leaves the 32-bit clock that Ticks measures on.
    times.push_back(uint32_t(uint64_t((t[0] >> 1) & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
                             uint64_t(t[3]) << 7 | uint64_t(t[4] >> 1)));
  }
  return times;
}

double LongestPESMs(const std::string& path, unsigned pid) {
  const std::vector<uint32_t> times = PESTimes(path, pid);
  int32_t longest = 0;
  // A PES is as long as the step to the next one's stamp, so the last isn't measured and fewer
  // than two give 0. Steps of 10800 ticks make 120 ms.
  for (size_t k = 0; k + 1 < times.size(); ++k) longest = std::max(longest, Ticks(times[k], times[k + 1]));
  return double(longest) * 1000 / kTicksPerSecond;
}

// The stamps come in stream order, which with B-frames isn't the order of display.
std::vector<uint32_t> VideoPESTimes(const std::string& path, unsigned pid) { return PESTimes(path, pid); }

int DecoderErrors(const std::string& path) {
  RunResult r = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, "", "", 120000);
  std::stringstream lines(r.err);
  std::string line;
  int count = 0;
  // ffmpeg's own muxer (the null output) complains of every time stamp that
  // steps back, as at any join of two recordings: no fault of the stream.
  while (std::getline(lines, line)) count += !line.empty() && line.find("to muxer") == std::string::npos;
  return count;
}

std::vector<AudioFrame> ProbeAudio(const std::string& path) {
  RunResult r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "packet=pts,duration", "-of", "csv=p=0", path},
                           "", "", 120000);
  std::vector<AudioFrame> frames;
  std::stringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long pts = 0, duration = 0;
    // Lines without two numbers, such as a packet with no time stamp, are passed over. The stamps
    // are cut to 32 bits to match the index entries.
    if (std::sscanf(line.c_str(), "%llu,%llu", &pts, &duration) == 2) frames.push_back({uint32_t(pts), uint32_t(duration)});
  }
  return frames;
}

EdgeSound MeasureEdges(const std::vector<fixture::Entry>& input, const std::vector<AudioFrame>& inputAudio,
                       const std::vector<fixture::Entry>& output, const std::vector<AudioFrame>& outputAudio) {
  // Frames are recognised by PTS alone, so the input's stamps must be unique and the output must
  // have kept them; a stamp the input lacks makes at() below throw.
  std::map<uint32_t, size_t> entryOf;
  for (size_t k = 0; k < input.size(); ++k) entryOf[input[k].PESTimeStamp] = k;
  // The stretches: [first frame's PTS, latest PTS + period), and the entries.
  struct Stretch {
    uint32_t from;
    int64_t length;
    size_t first, last;
  };
  std::vector<Stretch> stretches;
  for (size_t k = 0; k < output.size();) {
    const size_t first = entryOf.at(output[k].PESTimeStamp);
    size_t n = k, e = first;
    std::set<int32_t> shown;
    // Walks input and output side by side until the next output frame isn't the next input frame:
    // that is where a cut was made. The first step matches by construction, so the outer loop
    // always advances.
    while (n < output.size() && e < input.size() && output[n].PESTimeStamp == input[e].PESTimeStamp) {
      shown.insert(Ticks(input[first].PESTimeStamp, input[e].PESTimeStamp));
      ++n, ++e;
    }
    // The set sorts the offsets, as entries aren't in display order. Offsets 0, 3600 and 7200 give
    // latest 7200 and period 3600, so the stretch lasts 10800 ticks, the last frame included.
    const int32_t latest = *shown.rbegin();
    const int32_t period = shown.size() > 1 ? latest - *std::next(shown.rbegin()) : kTicksPerSecond / kFramesPerSecond;
    stretches.push_back({input[first].PESTimeStamp, int64_t(latest) + period, first, e - 1});
    k = n;
  }
  EdgeSound sound;
  sound.stretches = int(stretches.size());
  int64_t lost = 0, cut = 0;
  for (const Stretch& s : stretches) {
    int64_t want = 0, have = 0;
    for (const AudioFrame& a : inputAudio) want += Overlap(a.pts, a.duration, s.from, s.length);
    for (const AudioFrame& a : outputAudio) have += Overlap(a.pts, a.duration, s.from, s.length);
    // Clamped for each stretch, so that extra sound in one can't hide a loss in another.
    lost += std::max<int64_t>(0, want - have);
  }
  // The cut stretches: between stretches, and at the ends where frames were cut.
  std::vector<std::pair<uint32_t, int64_t>> gaps;
  for (size_t s = 0; s + 1 < stretches.size(); ++s) {
    const uint32_t end = stretches[s].from + uint32_t(stretches[s].length);
    gaps.push_back({end, Ticks(end, stretches[s + 1].from)});
  }
  // Frames cut ahead of the first stretch leave no pair of stretches to lie between, so this gap
  // is measured from the input's first frame.
  if (!stretches.empty() && stretches.front().first > 0)
    gaps.push_back({input.front().PESTimeStamp, Ticks(input.front().PESTimeStamp, stretches.front().from)});
  if (!stretches.empty() && stretches.back().last + 1 < input.size()) {
    const uint32_t end = stretches.back().from + uint32_t(stretches.back().length);
    // The last entry's stamp is where that frame starts, so one frame period is added to take in
    // its sound.
    gaps.push_back({end, Ticks(end, input.back().PESTimeStamp) + kTicksPerSecond / kFramesPerSecond});
  }
  for (const auto& [from, length] : gaps)
    for (const AudioFrame& a : outputAudio) cut += Overlap(a.pts, a.duration, from, length);
  sound.cutSoundMs = double(cut) * 1000 / kTicksPerSecond;
  sound.keptLostMs = double(lost) * 1000 / kTicksPerSecond;
  return sound;
}

}  // namespace cutstreams
