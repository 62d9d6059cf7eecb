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

// An unset PATH yields an empty list and so false. Empty entries are skipped rather than read as
// the current directory.
bool InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A trailing newline adds no empty last line: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// An empty field in the middle is kept, but nothing follows a trailing comma: "12," gives one
// field. Callers therefore check the size before they touch f[1].
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields;
}

// Turns away "N/A", which ffprobe prints for a missing time stamp, and signed numbers too, so
// callers can skip such lines before std::stoll would throw on them.
bool IsNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A chunk is a 4-byte prefix and a 188-byte transport packet, so the sync byte is chunk[4] and the
// 13-bit PID lies in the next two bytes: 0x41 0x00 gives 0x100, as the mask removes the flag bits.
unsigned ChunkPid(const uint8_t* chunk) { return (chunk[5] & 0x1Fu) << 8 | chunk[6]; }

}  // namespace

// Gives the absent programs separated by spaces, or an empty string when both can be run.
std::string MissingPrograms() {
  std::string missing;
  for (const char* program : {"ffmpeg", "ffprobe"}) {
    if (!InPath(program)) missing += std::string(missing.empty() ? "" : " ") + program;
  }
  return missing;
}

// Returns an empty string on success, otherwise ffmpeg's exit status and output as the reason.
// With packets188 the file lacks the 4-byte prefixes, so the helpers that step by 192 bytes cannot
// read it; LastPictureChunks takes either size.
std::string MakeStream(Kind kind, const std::string& path, bool packets188) {
  const std::string seconds = std::to_string(kSeconds);
  const std::string rate = std::to_string(kFramesPerSecond);
  // -nostdin and -y keep ffmpeg from waiting for an answer, for instance when the output file
  // already exists.
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  std::string size = kind == Kind::kHD ? "1280x720" : "720x576";
  // -t and -threads come after both inputs, which makes them options of the output: they limit the
  // length written and the encoder's threads, not the generators.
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

// Adds one chunk after every full group of `every` chunks and returns how many were added: with
// every = 3 and 7 chunks they follow chunks 2 and 5, and the result is 2. `every` is a divisor and
// must be positive.
int InsertEpgChunks(const std::string& in, const std::string& out, int every) {
  Bytes stream = fixture::ReadFile(in);
  Bytes result;
  result.reserve(stream.size() + stream.size() / every + 192);
  int added = 0;
  // Whole chunks only: an incomplete one at the end of the file is left out of the result.
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* chunk = stream.data() + k * 192;
    result.insert(result.end(), chunk, chunk + 192);
    if (k % every == size_t(every) - 1) {
      // The prefix of the chunk before it (its arrival time, near enough),
      // then a payload-unit start on PID 18 whose table is all stuffing.
      result.insert(result.end(), chunk, chunk + 4);
      // 0x40 0x12 is the unit-start flag with PID 18, 0x10 says payload without adaptation field,
      // and the low four bits are a continuity counter that wraps after 15. The last byte is the
      // pointer field. With the prefix and the stuffing this makes 4 + 5 + 183 = 192 bytes.
      uint8_t header[5] = {0x47, 0x40, 0x12, uint8_t(0x10 | (added & 15)), 0x00};
      result.insert(result.end(), header, header + 5);
      result.insert(result.end(), 183, 0xFF);
      ++added;
    }
  }
  fixture::WriteFile(out, result);
  return added;
}

// Chunks on other PIDs are copied byte for byte in their old order; an empty list copies every
// whole chunk.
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

// Packets come in file order, which is decoding order, not display order. One that lacks either
// time stamp is left out, so the result can be shorter than the number of packets.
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

// Needs two runs: ffmpeg decodes the file for its error output, then ffprobe lists the pictures of
// the first video stream. ran holds only if both exit with 0. ffmpeg may report damaged data and
// still exit with 0, so complaint has to be looked at separately.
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
    // Keeps lines with a usable PTS and a one-letter picture type, such as I, P or B.
    if (f.size() < 2 || !IsNumber(f[0]) || f[1].size() != 1) continue;
    d.pictures.push_back({std::stoll(f[0]), f[1][0]});
  }
  return d;
}

// Reads the first programme's number and PMT PID and the PIDs of its first video and first audio
// stream. An id that is not found keeps its initial value, which callers recognise by its being
// negative.
StreamIds ProbeIds(const std::string& path) {
  StreamIds ids;
  std::map<std::string, std::string> typeOf;  // stream number -> codec type
  RunResult r = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                            "program=program_id,pmt_pid:stream=codec_type,id", "-of", "flat", path});
  for (const std::string& line : Lines(r.out)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // The flat format puts strings in quotes; they must go before the value is compared or
    // converted.
    if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
    // Base 0 accepts both notations that can occur here: "0x100" and "256" give the same PID.
    auto number = [&]() { return int(std::stol(value, nullptr, 0)); };
    if (key.find("programs.program.0.program_id") == 0) ids.programNumber = number();
    if (key.find("programs.program.0.pmt_pid") == 0) ids.pmtPid = number();
    // Streams of the first programme: "programs.program.0.streams.stream.N.id".
    std::string prefix = "programs.program.0.streams.stream.";
    if (key.find(prefix) == 0) {
      // For "programs.program.0.streams.stream.1.id" the rest is "1.id", which splits into stream
      // "1" and field "id".
      std::string rest = key.substr(prefix.size());
      std::string n = rest.substr(0, rest.find('.'));
      std::string field = rest.substr(rest.find('.') + 1);
      // Relies on ffprobe printing codec_type before id within a stream. An id that came first
      // would find an empty type and be passed over.
      if (field == "codec_type") typeOf[n] = value;
      if (field == "id") {
        if (typeOf[n] == "video" && ids.videoPid < 0) ids.videoPid = number();
        if (typeOf[n] == "audio" && ids.audioPid < 0) ids.audioPid = number();
      }
    }
  }
  return ids;
}

// An empty result means the output shows what it should. Each kept frame must appear exactly once
// and no other frame at all, apart from the tolerances around the lead-ins, which are indexes into
// input.
std::string CompareShownFrames(const std::vector<fixture::Entry>& input, const std::vector<int>& kept,
                               const std::vector<int>& leadIns, const Decoded& decoded) {
  // The index's PES time stamp is the low 32 bits of the frame's PTS.
  auto pts = [&](int entry) { return int64_t(input[size_t(entry)].PESTimeStamp); };
  // A multiset, so that a frame shown twice can be told from one shown once. The mask brings the
  // 33-bit PTS to the index's 32 bits: 0x100000005 is compared as 5.
  std::multiset<int64_t> shown;
  for (const Picture& p : decoded.pictures) shown.insert(p.pts & 0xFFFFFFFF);
  std::set<int64_t> want, mayAdd, mayLack;
  for (int e : kept) want.insert(pts(e));
  const int kGopAhead = 12;
  for (size_t s = 0; s < leadIns.size(); ++s) {
    // With a lead-in at entry 30, entries 18 to 29 may show up although they were cut, or appear
    // twice if they were kept.
    int start = leadIns[s];
    for (int e = std::max(0, start - kGopAhead); e < start; ++e) mayAdd.insert(pts(e));
    // At the first lead-in nothing precedes the start frame. Frames stored after it but displayed
    // before it may refer to the missing pictures, so a decoder can drop them. For start 30 these
    // are the entries among 31 to 41 with a smaller PTS.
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
  // Copied into a set so that an unwanted frame is reported once, however often it was shown.
  for (int64_t p : std::set<int64_t>(shown.begin(), shown.end())) {
    if (!want.count(p) && !mayAdd.count(p)) problems << "frame with PTS " << p << " shown but cut; ";
  }
  return problems.str();
}

// Same result convention as MakeStream. Zero or null in size, kbps, videoPid and audioPid selects
// a default.
std::string MakeClip(const Clip& clip, const std::string& path) {
  const std::string size = clip.size ? clip.size : clip.h264 ? "640x360" : "352x288";
  const std::string rate = std::to_string(kFramesPerSecond);
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                  "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate,
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
  if (clip.twoProgrammes) {
    // Inputs 0 and 1 are the first programme's picture and sound, 2 and 3 the second's. The order
    // of the -map options sets the output stream numbers 0 to 3, on which the -program and
    // -streamid options below depend.
    cmd.insert(cmd.end(), {"-f", "lavfi", "-i", "smptebars=size=" + size + ":rate=" + rate, "-f", "lavfi", "-i",
                           "sine=frequency=880:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-map", "2:v",
                           "-map", "3:a"});
  }
  cmd.insert(cmd.end(), {"-t", std::to_string(clip.seconds), "-threads", "1"});
  const std::string gop = std::to_string(clip.gop), bframes = std::to_string(clip.bframes);
  const std::string rateOr = clip.kbps ? std::to_string(clip.kbps) + "k" : "";
  if (clip.h264) {
    // Equal maximum and minimum key frame distances, with scene-cut detection off, put the key
    // frames at a fixed spacing of gop frames.
    cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "veryfast", "-g", gop, "-keyint_min", gop,
                           "-sc_threshold", "0", "-bf", bframes, "-b:v", clip.kbps ? rateOr : "1M", "-c:a", "aac",
                           "-b:a", clip.kbps ? "48k" : "96k"});
  } else {
    cmd.insert(cmd.end(), {"-c:v", "mpeg2video", "-g", gop, "-bf", bframes, "-b:v", clip.kbps ? rateOr : "1500k",
                           "-c:a", "mp2", "-b:a", "128k"});
    // ffmpeg's MPEG-2 encoder refuses closed GOPs while scene-change detection is active; the huge
    // threshold turns it off.
    if (clip.closedGops) cmd.insert(cmd.end(), {"-flags", "+cgop", "-sc_threshold", "1000000000"});
  }
  if (clip.twoProgrammes) {
    cmd.insert(cmd.end(), {"-program", "program_num=1:title=One:st=0:st=1", "-program",
                           "program_num=2:title=Two:st=2:st=3"});
  }
  // -streamid takes an output stream number and a PID, so 0 is the first video and 1 the first
  // audio. The streams of a second programme keep the PIDs that ffmpeg assigns.
  if (clip.videoPid) cmd.insert(cmd.end(), {"-streamid", "0:" + std::to_string(clip.videoPid)});
  if (clip.audioPid) cmd.insert(cmd.end(), {"-streamid", "1:" + std::to_string(clip.audioPid)});
  cmd.insert(cmd.end(), {"-output_ts_offset", std::to_string(clip.offsetSeconds), "-f", "mpegts"});
  // This mode writes the 4-byte prefix that the 192-byte helpers count on. A two-programme clip
  // goes without it.
  if (!clip.twoProgrammes) cmd.insert(cmd.end(), {"-mpegts_m2ts_mode", "1"});
  cmd.push_back(path);
  RunResult r = RunProgram(cmd, "", "", 120000);
  if (r.status != 0) return "ffmpeg failed (" + std::to_string(r.status) + "): " + r.err + r.out;
  return "";
}

// Programme 0 takes the file's first video stream, any other value the first video of the
// programme with that number. The showinfo filter logs at info level on stderr, hence -v info and
// r.err below. -copyts keeps the file's own time stamps, so the results can be compared between
// files.
std::vector<Shown> DecodeChecksums(const std::string& path, int programme) {
  std::string map = programme ? "0:p:" + std::to_string(programme) + ":v:0" : "0:v:0";
  RunResult r = RunProgram({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-v", "info", "-copyts", "-i", path,
                            "-map", map, "-vf", "showinfo", "-f", "null", "-"},
                           "", "", 120000);
  std::vector<Shown> shown;
  for (const std::string& line : Lines(r.err)) {
    size_t at = line.find(" pts:"), sum = line.find(" checksum:");
    // showinfo also logs lines that describe no frame; asking for both values sorts them out.
    if (line.find("Parsed_showinfo") == std::string::npos || at == std::string::npos || sum == std::string::npos) {
      continue;
    }
    Shown s;
    // The 5 is the length of " pts:"; std::stoll skips the padding blanks behind it. Only the low
    // 32 bits are kept, as in CompareShownFrames.
    s.pts = std::stoll(line.substr(at + 5)) & 0xFFFFFFFF;
    s.checksum = line.substr(sum + 10, line.find(' ', sum + 10) - sum - 10);
    shown.push_back(s);
  }
  return shown;
}

// Keeps chunks from `from` up to but not including `to`: 2 and 5 keep bytes 384 to 959. `to` is
// cut to the file's whole chunks, and `from` must not lie beyond that.
void KeepChunks(const std::string& in, const std::string& out, size_t from, size_t to) {
  Bytes stream = fixture::ReadFile(in);
  to = std::min(to, stream.size() / 192);
  fixture::WriteFile(out, Bytes(stream.begin() + from * 192, stream.begin() + to * 192));
}

// The positions count the input's chunks, not those of the growing output. {5, 5, 2} puts one
// chunk before chunk 2 and two before chunk 5; positions past the end add nothing.
void InsertEpgChunksBefore(const std::string& in, const std::string& out, std::vector<size_t> chunks) {
  std::sort(chunks.begin(), chunks.end());
  Bytes stream = fixture::ReadFile(in);
  Bytes result;
  size_t next = 0;
  int added = 0;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* chunk = stream.data() + k * 192;
    // One pass is enough because both the positions and k ascend. The loop, rather than a single
    // test, serves repeated positions.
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

// `before` counts chunks of all PIDs, not just those listed. From that chunk on everything is
// copied.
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

// Evaluates the first packet on PID 0 that starts a section and has no adaptation field. If there
// is none, or its section does not fit into the packet, the Pat comes back as constructed.
Pat ReadPat(const std::string& path) {
  Bytes stream = fixture::ReadFile(path);
  Pat pat;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* p = stream.data() + k * 192 + 4;
    if (ChunkPid(p - 4) != 0 || !(p[1] & 0x40) || (p[3] & 0x30) != 0x10) continue;
    // p[4] is the pointer field: the number of bytes between it and the start of the section.
    const uint8_t* s = p + 5 + p[4];
    // The 12-bit length field counts what follows it, so its own three leading bytes are added.
    // The smallest valid section is 12 bytes: 8 of header and 4 of CRC.
    size_t length = 3 + ((s[1] & 0x0F) << 8 | s[2]);
    if (s + length > p + 188 || length < 12) return pat;
    // The CRC runs over the section including its stored checksum, which leaves 0 when the two
    // agree.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
      crc ^= uint32_t(s[i]) << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    pat.crcHolds = crc == 0;
    // Entries of four bytes lie between the header and the CRC: a length of 20 gives those at 8
    // and 12. The bytes 00 01 F0 00 mean programme 1 with its PMT on PID 0x1000.
    for (size_t i = 8; i + 4 <= length - 4; i += 4) {
      pat.programmes.push_back({s[i] << 8 | s[i + 1], (s[i + 2] & 0x1F) << 8 | s[i + 3]});
    }
    return pat;
  }
  return pat;
}

// Each PID is listed once, in ascending order.
std::vector<unsigned> PidsOf(const std::string& path) {
  Bytes stream = fixture::ReadFile(path);
  std::set<unsigned> pids;
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) pids.insert(ChunkPid(stream.data() + k * 192));
  return std::vector<unsigned>(pids.begin(), pids.end());
}

// ---- streams as other muxers and encoders write them -------------------------

namespace {

// Takes the packet at its sync byte, unlike ChunkPid, which wants the chunk with its prefix.
bool StartsUnit(const uint8_t* pkt) { return (pkt[1] & 0x40) != 0; }

// Offset of a packet's payload (188 when it has none).
size_t PayloadAt(const uint8_t* pkt) {
  if (!(pkt[3] & 0x10)) return 188;
  // pkt[4] does not count itself: an adaptation field of length 7 puts the payload at 12. Capping
  // the result at 188 keeps a caller's range from running backwards.
  size_t at = (pkt[3] & 0x20) ? 5 + pkt[4] : 4;
  return at < 188 ? at : 188;
}

// Spreads 33 bits over five bytes as groups of 3, 15 and 15, each closed by a marker bit of 1.
// Marker 2 and t = 90000 give 21 00 05 BF 21 in hex, which ReadTimeStamp turns back into 90000.
void PutTimeStamp(Bytes& b, unsigned marker, int64_t t) {
  b.push_back(uint8_t(marker << 4 | ((t >> 29) & 0x0E) | 1));
  b.push_back(uint8_t(t >> 22));
  b.push_back(uint8_t(((t >> 14) & 0xFE) | 1));
  b.push_back(uint8_t(t >> 7));
  b.push_back(uint8_t(((t << 1) & 0xFE) | 1));
}

int64_t ReadTimeStamp(const uint8_t* p) {
  return int64_t(p[0] >> 1 & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 | int64_t(p[3]) << 7 |
         int64_t(p[4] >> 1);
}

// A whole PES packet of video: header, time stamps, elementary stream.
Bytes PesBytes(const VideoPes& pes, bool giveLength) {
  // The length in bytes 4 and 5 starts as 0, which leaves the packet's size open; a transport
  // stream allows that for video. Without a PTS the header stays at these 9 bytes, and a DTS alone
  // is not written.
  Bytes b = {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
  if (pes.pts >= 0) {
    b[7] = pes.dts >= 0 ? 0xC0 : 0x80;
    b[8] = pes.dts >= 0 ? 10 : 5;
    PutTimeStamp(b, pes.dts >= 0 ? 3 : 2, pes.pts);
    if (pes.dts >= 0) PutTimeStamp(b, 1, pes.dts);
  }
  b.insert(b.end(), pes.es.begin(), pes.es.end());
  // The length field counts the bytes behind it, so the first six are left out. A packet too long
  // for 16 bits keeps the 0.
  size_t length = b.size() - 6;
  if (giveLength && length <= 0xFFFF) {
    b[4] = uint8_t(length >> 8);
    b[5] = uint8_t(length);
  }
  return b;
}

// Where the start codes of an elementary stream lie (at their first zero),
// with the byte behind each prefix.
struct StartCode {
  size_t at;
  uint8_t code;
};
std::vector<StartCode> StartCodes(const Bytes& es) {
  std::vector<StartCode> codes;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      // For 00 00 00 01 67 at offset 10 the prefix matches at 11, and the entry becomes offset 10
      // with code 0x67. Taking the extra zero along means that cutting at `at` leaves no stray
      // byte behind.
      size_t at = i > 0 && es[i - 1] == 0 ? i - 1 : i;  // a four-byte start code
      codes.push_back({at, es[i + 3]});
      i += 2;
    }
  }
  return codes;
}

// The bytes of one access unit without its sequence header and extensions
// (MPEG-2) or its SPS and PPS (H.264); found tells whether it had them.
Bytes WithoutHeaders(const Bytes& es, bool h264, bool* found) {
  std::vector<StartCode> codes = StartCodes(es);
  Bytes out;
  size_t copied = 0;
  bool inHeader = false;
  *found = false;
  for (const StartCode& c : codes) {
    // An extension (0xB5) counts as a header only right behind a sequence header; the one that
    // follows a picture header must stay. For the codes B3 B5 B8 00 B5 just the first two are
    // removed. The H.264 mask drops the bits above the NAL type, so 0x67 and 0x27 are both an SPS.
    bool header = h264 ? ((c.code & 0x1F) == 7 || (c.code & 0x1F) == 8) : c.code == 0xB3 || (inHeader && c.code == 0xB5);
    // `copied` marks where the current kept stretch began. It is written out when a header begins,
    // and a new stretch starts at the first code that is not a header.
    if (header && !inHeader) out.insert(out.end(), es.begin() + long(copied), es.begin() + long(c.at));
    if (!header && inHeader) copied = c.at;
    inHeader = header;
    *found |= header;
  }
  if (!inHeader) out.insert(out.end(), es.begin() + long(copied), es.end());
  return out;
}

}  // namespace

// Collects payload from one unit start to the next, so each result is one PES packet in file
// order. Video payload before the first unit start is ignored, as its header is missing.
std::vector<VideoPes> ReadVideo(const std::string& path, unsigned videoPid) {
  Bytes stream = fixture::ReadFile(path);
  std::vector<VideoPes> pes;
  Bytes current;
  bool have = false;
  auto finish = [&]() {
    if (!have || current.size() < 9) return;
    VideoPes p;
    // Byte 8 gives the length of the optional header part behind the 9 fixed bytes. The two flag
    // bits are 2 for a PTS alone and 3 for PTS and DTS, the DTS lying five bytes after the PTS.
    size_t header = 9 + current[8];
    unsigned flags = current[7] >> 6;
    if (flags >= 2) p.pts = ReadTimeStamp(&current[9]);
    if (flags == 3) p.dts = ReadTimeStamp(&current[14]);
    p.es.assign(current.begin() + long(std::min(header, current.size())), current.end());
    pes.push_back(p);
  };
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* pkt = stream.data() + k * 192 + 4;
    if (ChunkPid(pkt - 4) != videoPid) continue;
    if (StartsUnit(pkt)) {
      finish();
      current.clear();
      have = true;
    }
    if (have) current.insert(current.end(), pkt + PayloadAt(pkt), pkt + 188);
  }
  // No further unit start closes the last PES packet, so it is finished here.
  finish();
  return pes;
}

// Cuts the PES packets into transport packets and puts them where the old video packets were,
// leaving the other PIDs untouched. With 5 old places, 3 new packets take the first three and the
// other two vanish; 7 new packets fill all five and two go to the end of the file.
void WriteVideo(const std::string& in, const std::string& out, unsigned videoPid, const std::vector<VideoPes>& pes,
                bool giveLengths) {
  Bytes stream = fixture::ReadFile(in);
  const size_t chunks = stream.size() / 192;
  std::vector<size_t> places;
  for (size_t k = 0; k < chunks; ++k) {
    if (ChunkPid(stream.data() + k * 192) == videoPid) places.push_back(k);
  }
  // The new video packets, each with the place it goes to (chunks: at the end).
  std::vector<std::pair<size_t, Bytes>> packets;
  size_t next = 0;
  unsigned cc = 0;
  for (const VideoPes& p : pes) {
    Bytes unit = PesBytes(p, giveLengths);
    size_t done = 0;
    bool first = true;
    while (done < unit.size()) {
      size_t place = next < places.size() ? places[next] : chunks;
      ++next;
      // A packet beyond the old places borrows the prefix of the file's last chunk.
      const uint8_t* old = place < chunks ? stream.data() + place * 192 : stream.data() + (chunks - 1) * 192;
      Bytes chunk(old, old + 4);
      chunk.resize(192, 0xFF);
      uint8_t* pkt = chunk.data() + 4;
      // The place's PCR stays where it was.
      Bytes field;
      const uint8_t* o = old + 4;
      // A PCR needs a field of at least 7 bytes: one of flags and six of clock. The flags are then
      // reduced to the PCR bit, because none of the field's other optional parts are copied.
      if (place < chunks && (o[3] & 0x20) && o[4] >= 7 && (o[5] & 0x10)) field.assign(o + 5, o + 12);
      if (!field.empty()) field[0] = 0x10;
      // 184 bytes fit without an adaptation field, 176 beside a PCR, which costs a length byte and
      // the 7 copied ones.
      size_t room = 184 - (field.empty() ? 0 : 1 + field.size());
      size_t n = std::min(room, unit.size() - done);
      // Whatever the payload leaves free must become adaptation field, as PES data cannot be
      // padded behind. For a last piece of 100 bytes the field takes 84: length byte 83, a flags
      // byte of 0 and 82 bytes of 0xFF, with the payload at offset 88.
      size_t fieldBytes = 184 - n;
      pkt[0] = 0x47;
      pkt[1] = uint8_t((first ? 0x40 : 0) | videoPid >> 8);
      pkt[2] = uint8_t(videoPid);
      pkt[3] = uint8_t((fieldBytes ? 0x30 : 0x10) | (cc++ & 15));
      if (fieldBytes) {
        pkt[4] = uint8_t(fieldBytes - 1);
        if (!field.empty()) {
          // A field of a single byte is just its length, 0. It has no flags byte, and pkt[5]
          // already belongs to the payload.
          std::copy(field.begin(), field.end(), pkt + 5);
        } else if (fieldBytes > 1) {
          pkt[5] = 0;
        }
      }
      std::copy(unit.begin() + long(done), unit.begin() + long(done + n), pkt + 4 + fieldBytes);
      done += n;
      first = false;
      packets.push_back({place, chunk});
    }
  }
  Bytes result;
  size_t taken = 0;
  std::set<size_t> placesUsed;
  // Packets were handed out to the places in ascending order, so `taken` below stays in step with
  // the used places.
  for (size_t i = 0; i < std::min(next, places.size()); ++i) placesUsed.insert(places[i]);
  for (size_t k = 0; k < chunks; ++k) {
    const uint8_t* chunk = stream.data() + k * 192;
    if (ChunkPid(chunk) != videoPid) {
      result.insert(result.end(), chunk, chunk + 192);
    } else if (placesUsed.count(k)) {
      result.insert(result.end(), packets[taken].second.begin(), packets[taken].second.end());
      ++taken;
    }
  }
  for (; taken < packets.size(); ++taken) {
    result.insert(result.end(), packets[taken].second.begin(), packets[taken].second.end());
  }
  fixture::WriteFile(out, result);
}

// Goes by packets, not by whole tables: of PID 0 and of pmtPid one packet each survives, so each
// table has to fit into one packet.
void KeepFirstTables(const std::string& in, const std::string& out, unsigned pmtPid) {
  Bytes stream = fixture::ReadFile(in);
  Bytes result;
  bool seen[2] = {false, false};
  for (size_t k = 0; k * 192 + 192 <= stream.size(); ++k) {
    const uint8_t* chunk = stream.data() + k * 192;
    unsigned pid = ChunkPid(chunk);
    if (pid == 0 || pid == pmtPid) {
      bool& first = seen[pid == 0 ? 0 : 1];
      if (first) continue;
      first = true;
    }
    result.insert(result.end(), chunk, chunk + 192);
  }
  fixture::WriteFile(out, result);
}

// The first PES packet that contains such headers keeps all of them; later ones lose theirs. The
// stream gets shorter, and WriteVideo drops the places it no longer needs.
void KeepFirstSequenceHeader(const std::string& in, const std::string& out, unsigned videoPid, bool h264) {
  std::vector<VideoPes> pes = ReadVideo(in, videoPid);
  bool kept = false;
  for (VideoPes& p : pes) {
    bool found = false;
    Bytes stripped = WithoutHeaders(p.es, h264, &found);
    if (found && kept) p.es = stripped;
    kept |= found;
  }
  WriteVideo(in, out, videoPid, pes, false);
}

// Counts the video packets from the last unit start to the end of the file: start, more, more,
// start, more gives 2. This matches a picture as long as each has its own PES packet. Without
// video packets the result is 0.
size_t LastPictureChunks(const std::string& path, unsigned videoPid, size_t packetSize) {
  Bytes stream = fixture::ReadFile(path);
  const size_t sync = packetSize == 192 ? 4 : 0;
  size_t count = 0;
  for (size_t k = 0; k * packetSize + packetSize <= stream.size(); ++k) {
    const uint8_t* pkt = stream.data() + k * packetSize + sync;
    if (((pkt[1] & 0x1Fu) << 8 | pkt[2]) != videoPid) continue;
    count = StartsUnit(pkt) ? 1 : count + 1;
  }
  return count;
}

// Works through path.ffmpeg and path.once and leaves both files in place. The ids come from the
// raw file, before the repeated tables are removed.
std::string MakeTablesOnce(const Clip& clip, const std::string& path) {
  std::string raw = path + ".ffmpeg";
  std::string why = MakeClip(clip, raw);
  if (!why.empty()) return why;
  StreamIds ids = ProbeIds(raw);
  if (ids.pmtPid < 0 || ids.videoPid < 0) return "no programme in " + raw;
  KeepFirstTables(raw, path + ".once", unsigned(ids.pmtPid));
  KeepFirstSequenceHeader(path + ".once", path, unsigned(ids.videoPid), clip.h264);
  return "";
}

std::string MakeLowBitrate(const std::string& path, int offsetSeconds) {
  Clip clip;
  clip.h264 = true;
  clip.seconds = 4;
  clip.gop = 50;
  clip.bframes = 0;
  clip.size = "320x180";
  // A nonzero kbps also makes MakeClip lower the audio bit rate from 96k to 48k.
  clip.kbps = 60;
  clip.offsetSeconds = offsetSeconds;
  return MakeClip(clip, path);
}

// Cuts the video into PES packets of esBytes each, regardless of where pictures begin. esBytes
// must be above 0, or the loop would not advance. Up to 65522 bytes leave room for a 16-bit length
// even with both time stamps.
std::string MakeStraddling(const Clip& clip, const std::string& path, size_t esBytes) {
  std::string raw = path + ".ffmpeg";
  std::string why = MakeClip(clip, raw);
  if (!why.empty()) return why;
  StreamIds ids = ProbeIds(raw);
  if (ids.videoPid < 0) return "no video in " + raw;
  std::vector<VideoPes> pictures = ReadVideo(raw, unsigned(ids.videoPid));
  // The elementary stream as one, with where each picture's PES began.
  Bytes es;
  // Holds pointers into `pictures`, which must therefore stay unchanged until the loop below is
  // done.
  std::vector<std::pair<size_t, const VideoPes*>> starts;
  for (const VideoPes& p : pictures) {
    starts.push_back({es.size(), &p});
    es.insert(es.end(), p.es.begin(), p.es.end());
  }
  std::vector<VideoPes> packed;
  size_t next = 0;
  for (size_t from = 0; from < es.size(); from += esBytes) {
    size_t to = std::min(es.size(), from + esBytes);
    VideoPes p;
    while (next < starts.size() && starts[next].first < from) ++next;
    // A packet carries the time stamps of the first picture that begins in it, or none. With
    // pictures at 0, 1000 and 4000 and esBytes 2000, the first packet has those of picture 0, the
    // second has none and the third has those of the picture at 4000.
    if (next < starts.size() && starts[next].first < to) {
      p.pts = starts[next].second->pts;
      p.dts = starts[next].second->dts;
    }
    p.es.assign(es.begin() + long(from), es.begin() + long(to));
    packed.push_back(p);
  }
  WriteVideo(raw, path, unsigned(ids.videoPid), packed, true);
  return "";
}

// The clip is passed by value, so the caller's copy keeps its PIDs. A PID of 0 leaves the choice
// to ffmpeg.
std::string MakeWithPids(Clip clip, const std::string& path, unsigned videoPid, unsigned audioPid) {
  clip.videoPid = videoPid;
  clip.audioPid = audioPid;
  return MakeClip(clip, path);
}

}  // namespace realstreams
