// Real streams for the end-to-end tests: ffmpeg makes them, ffprobe judges.
#include "real_streams_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "runner.h"

namespace realstreams {

using fixture::Bytes;
using fixture::RunProgram;
using fixture::RunResult;

namespace {

bool InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields;
}

bool IsNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned ChunkPid(const uint8_t* chunk) { return (chunk[5] & 0x1Fu) << 8 | chunk[6]; }

}  // namespace

std::string MissingPrograms() {
  std::string missing;
  for (const char* program : {"ffmpeg", "ffprobe"}) {
    if (!InPath(program)) missing += std::string(missing.empty() ? "" : " ") + program;
  }
  return missing;
}

std::string MakeStream(Kind kind, const std::string& path, bool packets188) {
  const std::string seconds = std::to_string(kSeconds);
  const std::string rate = std::to_string(kFramesPerSecond);
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  std::string size = kind == Kind::kHD ? "1280x720" : "720x576";
  for (const std::string& word :
       {std::string("-f"), std::string("lavfi"), std::string("-i"), "testsrc2=size=" + size + ":rate=" + rate,
        std::string("-f"), std::string("lavfi"), std::string("-i"),
        std::string("sine=frequency=440:sample_rate=48000"), std::string("-t"), seconds,
        std::string("-threads"), std::string("1")}) {
    cmd.push_back(word);
  }
  std::vector<std::string> codec;
  switch (kind) {
    case Kind::kSD:
      codec = {"-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-b:v", "4M", "-c:a", "mp2", "-b:a", "192k"};
      break;
    case Kind::kHD:
      codec = {"-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-b:v", "3M",
               "-c:a", "aac", "-b:a", "128k"};
      break;
    case Kind::kMPEG4:
      codec = {"-c:v", "mpeg4", "-g", "12", "-b:v", "2M", "-c:a", "mp2"};
      break;
  }
  cmd.insert(cmd.end(), codec.begin(), codec.end());
  cmd.push_back("-f");
  cmd.push_back("mpegts");
  if (!packets188) {
    cmd.push_back("-mpegts_m2ts_mode");
    cmd.push_back("1");
  }
  cmd.push_back(path);
  RunResult r = RunProgram(cmd, "", "", 120000);
  if (r.status != 0) return "ffmpeg failed (" + std::to_string(r.status) + "): " + r.err + r.out;
  return "";
}

int InsertEpgChunks(const std::string& in, const std::string& out, int every) {
  Bytes stream = fixture::ReadFile(in);
  Bytes result;
  result.reserve(stream.size() + stream.size() / every + 192);
  int added = 0;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* chunk = stream.data() + k * 192;
    result.insert(result.end(), chunk, chunk + 192);
    if (k % every == size_t(every) - 1) {
      // The prefix of the chunk before it (its arrival time, near enough),
      // then a payload-unit start on PID 18 whose table is all stuffing.
      result.insert(result.end(), chunk, chunk + 4);
      uint8_t header[5] = {0x47, 0x40, 0x12, uint8_t(0x10 | (added & 15)), 0x00};
      result.insert(result.end(), header, header + 5);
      result.insert(result.end(), 183, 0xFF);
      ++added;
    }
  }
  fixture::WriteFile(out, result);
  return added;
}

void DropPids(const std::string& in, const std::string& out, const std::vector<unsigned>& pids) {
  Bytes stream = fixture::ReadFile(in);
  Bytes result;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* chunk = stream.data() + k * 192;
    if (std::find(pids.begin(), pids.end(), ChunkPid(chunk)) == pids.end()) {
      result.insert(result.end(), chunk, chunk + 192);
    }
  }
  fixture::WriteFile(out, result);
}

size_t CountPidChunks(const std::string& path, unsigned pid) {
  Bytes stream = fixture::ReadFile(path);
  size_t count = 0;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) count += ChunkPid(stream.data() + k * 192) == pid;
  return count;
}

std::vector<VideoPacket> ProbeVideoPackets(const std::string& path) {
  RunResult r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pts,dts", "-of", "csv=p=0", path});
  std::vector<VideoPacket> packets;
  for (const std::string& line : Lines(r.out)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2 || !IsNumber(f[0]) || !IsNumber(f[1])) continue;
    packets.push_back({std::stoll(f[0]), std::stoll(f[1])});
  }
  return packets;
}

Decoded Decode(const std::string& path) {
  Decoded d;
  RunResult full = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, "",
                              "", 120000);
  d.ran = full.status == 0;
  d.complaint = full.err;
  RunResult r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "frame=pts,pict_type", "-of", "csv=p=0", path},
                           "", "", 120000);
  if (r.status != 0) d.ran = false;
  for (const std::string& line : Lines(r.out)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2 || !IsNumber(f[0]) || f[1].size() != 1) continue;
    d.pictures.push_back({std::stoll(f[0]), f[1][0]});
  }
  return d;
}

StreamIds ProbeIds(const std::string& path) {
  StreamIds ids;
  std::map<std::string, std::string> typeOf;  // stream number -> codec type
  RunResult r = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                            "program=program_id,pmt_pid:stream=codec_type,id", "-of", "flat", path});
  for (const std::string& line : Lines(r.out)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
    auto number = [&]() { return int(std::stol(value, nullptr, 0)); };
    if (key.find("programs.program.0.program_id") == 0) ids.programNumber = number();
    if (key.find("programs.program.0.pmt_pid") == 0) ids.pmtPid = number();
    // Streams of the first programme: "programs.program.0.streams.stream.N.id".
    std::string prefix = "programs.program.0.streams.stream.";
    if (key.find(prefix) == 0) {
      std::string rest = key.substr(prefix.size());
      std::string n = rest.substr(0, rest.find('.'));
      std::string field = rest.substr(rest.find('.') + 1);
      if (field == "codec_type") typeOf[n] = value;
      if (field == "id") {
        if (typeOf[n] == "video" && ids.videoPid < 0) ids.videoPid = number();
        if (typeOf[n] == "audio" && ids.audioPid < 0) ids.audioPid = number();
      }
    }
  }
  return ids;
}

std::string CompareShownFrames(const std::vector<fixture::Entry>& input, const std::vector<int>& kept,
                               const std::vector<int>& leadIns, const Decoded& decoded) {
  // The index's PES time stamp is the low 32 bits of the frame's PTS.
  auto pts = [&](int entry) { return int64_t(input[size_t(entry)].PESTimeStamp); };
  std::multiset<int64_t> shown;
  for (const Picture& p : decoded.pictures) shown.insert(p.pts & 0xFFFFFFFF);
  std::set<int64_t> want, mayAdd, mayLack;
  for (int e : kept) want.insert(pts(e));
  const int kGopAhead = 12;
  for (size_t s = 0; s < leadIns.size(); ++s) {
    int start = leadIns[s];
    for (int e = std::max(0, start - kGopAhead); e < start; ++e) mayAdd.insert(pts(e));
    if (s == 0) {
      for (int e = start + 1; e < std::min(int(input.size()), start + kGopAhead); ++e) {
        if (pts(e) < pts(start)) mayLack.insert(pts(e));
      }
    }
  }
  std::ostringstream problems;
  for (int64_t p : want) {
    size_t n = shown.count(p);
    if (n == 0 && !mayLack.count(p)) problems << "kept frame with PTS " << p << " not shown; ";
    if (n > 1 && !mayAdd.count(p)) problems << "PTS " << p << " shown " << n << " times; ";
  }
  for (int64_t p : std::set<int64_t>(shown.begin(), shown.end())) {
    if (!want.count(p) && !mayAdd.count(p)) problems << "frame with PTS " << p << " shown but cut; ";
  }
  return problems.str();
}

std::string MakeClip(const Clip& clip, const std::string& path) {
  const std::string size = clip.h264 ? "640x360" : "352x288";
  const std::string rate = std::to_string(kFramesPerSecond);
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                  "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate,
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
  if (clip.twoProgrammes) {
    cmd.insert(cmd.end(), {"-f", "lavfi", "-i", "smptebars=size=" + size + ":rate=" + rate, "-f", "lavfi", "-i",
                           "sine=frequency=880:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-map", "2:v",
                           "-map", "3:a"});
  }
  cmd.insert(cmd.end(), {"-t", std::to_string(clip.seconds), "-threads", "1"});
  const std::string gop = std::to_string(clip.gop), bframes = std::to_string(clip.bframes);
  if (clip.h264) {
    cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "veryfast", "-g", gop, "-keyint_min", gop,
                           "-sc_threshold", "0", "-bf", bframes, "-b:v", "1M", "-c:a", "aac", "-b:a", "96k"});
  } else {
    cmd.insert(cmd.end(), {"-c:v", "mpeg2video", "-g", gop, "-bf", bframes, "-b:v", "1500k", "-c:a", "mp2",
                           "-b:a", "128k"});
    if (clip.closedGops) cmd.insert(cmd.end(), {"-flags", "+cgop", "-sc_threshold", "1000000000"});
  }
  if (clip.twoProgrammes) {
    cmd.insert(cmd.end(), {"-program", "program_num=1:title=One:st=0:st=1", "-program",
                           "program_num=2:title=Two:st=2:st=3"});
  }
  cmd.insert(cmd.end(), {"-output_ts_offset", std::to_string(clip.offsetSeconds), "-f", "mpegts"});
  if (!clip.twoProgrammes) cmd.insert(cmd.end(), {"-mpegts_m2ts_mode", "1"});
  cmd.push_back(path);
  RunResult r = RunProgram(cmd, "", "", 120000);
  if (r.status != 0) return "ffmpeg failed (" + std::to_string(r.status) + "): " + r.err + r.out;
  return "";
}

std::vector<Shown> DecodeChecksums(const std::string& path, int programme) {
  std::string map = programme ? "0:p:" + std::to_string(programme) + ":v:0" : "0:v:0";
  RunResult r = RunProgram({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-v", "info", "-copyts", "-i", path,
                            "-map", map, "-vf", "showinfo", "-f", "null", "-"},
                           "", "", 120000);
  std::vector<Shown> shown;
  for (const std::string& line : Lines(r.err)) {
    size_t at = line.find(" pts:"), sum = line.find(" checksum:");
    if (line.find("Parsed_showinfo") == std::string::npos || at == std::string::npos || sum == std::string::npos) {
      continue;
    }
    Shown s;
    s.pts = std::stoll(line.substr(at + 5)) & 0xFFFFFFFF;
    s.checksum = line.substr(sum + 10, line.find(' ', sum + 10) - sum - 10);
    shown.push_back(s);
  }
  return shown;
}

void KeepChunks(const std::string& in, const std::string& out, size_t from, size_t to) {
  Bytes stream = fixture::ReadFile(in);
  to = std::min(to, stream.size() / 192);
  fixture::WriteFile(out, Bytes(stream.begin() + from * 192, stream.begin() + to * 192));
}

void InsertEpgChunksBefore(const std::string& in, const std::string& out, std::vector<size_t> chunks) {
  std::sort(chunks.begin(), chunks.end());
  Bytes stream = fixture::ReadFile(in);
  Bytes result;
  size_t next = 0;
  int added = 0;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* chunk = stream.data() + k * 192;
    for (; next < chunks.size() && chunks[next] == k; ++next, ++added) {
      result.insert(result.end(), chunk, chunk + 4);
      uint8_t header[5] = {0x47, 0x40, 0x12, uint8_t(0x10 | (added & 15)), 0x00};
      result.insert(result.end(), header, header + 5);
      result.insert(result.end(), 183, 0xFF);
    }
    result.insert(result.end(), chunk, chunk + 192);
  }
  fixture::WriteFile(out, result);
}

void DropPidsBefore(const std::string& in, const std::string& out, const std::vector<unsigned>& pids,
                    size_t before) {
  Bytes stream = fixture::ReadFile(in);
  Bytes result;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* chunk = stream.data() + k * 192;
    if (k < before && std::find(pids.begin(), pids.end(), ChunkPid(chunk)) != pids.end()) continue;
    result.insert(result.end(), chunk, chunk + 192);
  }
  fixture::WriteFile(out, result);
}

Pat ReadPat(const std::string& path) {
  Bytes stream = fixture::ReadFile(path);
  Pat pat;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* p = stream.data() + k * 192 + 4;
    if (ChunkPid(p - 4) != 0 || !(p[1] & 0x40) || (p[3] & 0x30) != 0x10) continue;
    const uint8_t* s = p + 5 + p[4];
    size_t length = 3 + ((s[1] & 0x0F) << 8 | s[2]);
    if (s + length > p + 188 || length < 12) return pat;
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
      crc ^= uint32_t(s[i]) << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    pat.crcHolds = crc == 0;
    for (size_t i = 8; i + 4 <= length - 4; i += 4) {
      pat.programmes.push_back({s[i] << 8 | s[i + 1], (s[i + 2] & 0x1F) << 8 | s[i + 3]});
    }
    return pat;
  }
  return pat;
}

std::vector<unsigned> PidsOf(const std::string& path) {
  Bytes stream = fixture::ReadFile(path);
  std::set<unsigned> pids;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) pids.insert(ChunkPid(stream.data() + k * 192));
  return std::vector<unsigned>(pids.begin(), pids.end());
}

size_t LastPictureChunks(const std::string& path, unsigned videoPid, size_t packetSize) {
  Bytes stream = fixture::ReadFile(path);
  const size_t sync = packetSize == 192 ? 4 : 0;
  size_t count = 0;
  for (size_t k = 0; k * packetSize + packetSize <= stream.size(); ++k) {
    const uint8_t* pkt = stream.data() + k * packetSize + sync;
    if (((pkt[1] & 0x1Fu) << 8 | pkt[2]) != videoPid) continue;
    count = (pkt[1] & 0x40) ? 1 : count + 1;
  }
  return count;
}

}  // namespace realstreams
