// Writes a large HD recording for the benchmark: NAME.ts, NAME.nts and
// NAME.hmt, streamed to disk so that gigabytes need no memory.
//
//   makerec NAME FRAMES SEED [tiny]
//
// The stream looks like a broadcast HD recording as the recorder stores it:
// 192-byte chunks (4-byte prefix, 188-byte packet), frames in a 12-frame GOP
// (I-frames about 120 KB, P about 50 KB, B about 20 KB, sizes jittered, never on
// the chunk grid), audio chunks between the video, and an EPG chunk (PID 18)
// every 200 to 400 chunks. Frames lie back to back after 64 chunks of stream
// (room for the lead-in); each index entry gives the frame's position, size,
// type and a 40 ms play time step. The header carries the HD mark.
//
// With "tiny" the frames are about 200 times smaller (I about 600 bytes, P
// about 250, B about 100): a recording of many small frames, whose cost lies
// in the index rather than in the stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunk = 192;
constexpr size_t kEntry = 64;
constexpr size_t kHeaderSize = 4096;
constexpr uint16_t kVideoPid = 0x100, kAudioPid = 0x101, kEpgPid = 18;
constexpr uint64_t kLeadChunks = 64;
constexpr uint32_t kFrameMs = 40;
constexpr uint32_t kFirstPlayTime = 100000;
constexpr char kGop[] = "IBBPBBPBBPBB";

// A small fast generator, so that the stream bytes are not all alike.
struct Random {
  uint64_t state;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  uint32_t Between(uint32_t low, uint32_t high) {
    return low + static_cast<uint32_t>(Next() % (high - low + 1));
  }
};

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

FILE* Create(const std::string& path) {
  FILE* fh = std::fopen(path.c_str(), "wb");
  if (fh == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return fh;
}

void Close(FILE* fh, const std::string& path) {
  if (std::fclose(fh) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// The stream, written chunk by chunk through a large buffer. Every chunk gets
// its PID when it is started: EPG at the set interval, audio now and then,
// video otherwise.
class StreamWriter {
 public:
  StreamWriter(const std::string& path, Random& random)
      : path_(path), fh_(Create(path)), random_(random), buffer_(kChunk * 8192) {
    nextEpg_ = random_.Between(200, 400);
  }
  uint64_t position() const { return chunks_ * kChunk + used_; }
  // Fills the stream up to byte `end` (a chunk is started where needed).
  void FillTo(uint64_t end) {
    while (position() < end) {
      if (used_ == 0) StartChunk();
      size_t take = static_cast<size_t>(std::min<uint64_t>(kChunk - used_, end - position()));
      used_ += take;
      if (used_ == kChunk) EndChunk();
    }
  }
  void Finish() {
    if (used_ != 0) FillTo(chunks_ * kChunk + kChunk);
    Flush();
    Close(fh_, path_);
  }

 private:
  void StartChunk() {
    uint8_t* c = &buffer_[fill_];
    for (size_t i = 0; i < kChunk; i += 8) {
      uint64_t word = random_.Next();
      std::memcpy(c + i, &word, sizeof word);
    }
    uint16_t pid = kVideoPid;
    if (chunks_ + 1 == nextEpg_) {
      pid = kEpgPid;
      nextEpg_ += random_.Between(200, 400);
    } else if (random_.Between(0, 9) == 0) {
      pid = kAudioPid;
    }
    Put32(c, static_cast<uint32_t>(chunks_));
    c[4] = 0x47;
    c[5] = static_cast<uint8_t>((pid >> 8) & 0x1F);
    c[6] = static_cast<uint8_t>(pid);
  }
  void EndChunk() {
    chunks_++;
    used_ = 0;
    fill_ += kChunk;
    if (fill_ == buffer_.size()) Flush();
  }
  void Flush() {
    if (fill_ != 0 && std::fwrite(buffer_.data(), 1, fill_, fh_) != fill_) {
      std::perror(path_.c_str());
      std::exit(1);
    }
    fill_ = 0;
  }

  std::string path_;
  FILE* fh_;
  Random& random_;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;      // bytes of buffer_ holding finished chunks
  uint64_t chunks_ = 0;  // chunks finished
  size_t used_ = 0;      // bytes taken of the chunk being filled
  uint64_t nextEpg_;
};

uint32_t FrameSize(char type, bool tiny, Random& random) {
  if (tiny) {
    switch (type) {
      case 'I': return random.Between(500, 700);
      case 'P': return random.Between(200, 300);
      default: return random.Between(75, 125);
    }
  }
  switch (type) {
    case 'I': return random.Between(100000, 140000);
    case 'P': return random.Between(40000, 60000);
    default: return random.Between(15000, 25000);
  }
}

uint8_t FrameType(char type) { return type == 'I' ? 1 : type == 'P' ? 2 : 3; }

void WriteEntry(FILE* nts, uint8_t type, uint64_t position, uint32_t size, int k) {
  uint8_t e[kEntry] = {};
  Put32(e + 0, static_cast<uint32_t>(type) << 24);
  e[5] = static_cast<uint8_t>(k);
  Put32(e + 8, static_cast<uint32_t>(position >> 32));
  Put32(e + 12, static_cast<uint32_t>(position));
  Put32(e + 16, 0x10000u + 3600u * static_cast<uint32_t>(k));
  Put32(e + 20, size);
  Put32(e + 24, kFirstPlayTime + kFrameMs * static_cast<uint32_t>(k));
  std::fwrite(e, 1, sizeof e, nts);
}

void WriteHeader(const std::string& path, int frames) {
  std::vector<uint8_t> h(kHeaderSize, 0);
  uint32_t start = 1000000;
  uint32_t length = static_cast<uint32_t>(frames) * kFrameMs / 1000;
  Put32(&h[640], start);
  Put32(&h[644], start + length);
  Put32(&h[648], length);
  const char title[] = "Benchmark recording";
  std::memcpy(&h[666], title, sizeof title);
  Put16(&h[1160], 0x2B66);
  Put16(&h[1162], 0x0402);
  Put16(&h[1164], 0x233A);
  Put16(&h[1166], 0x0064);
  Put16(&h[1168], kVideoPid);
  h[1176] = 2;  // HD
  Put16(&h[1180], kAudioPid);
  FILE* fh = Create(path);
  std::fwrite(h.data(), 1, h.size(), fh);
  Close(fh, path);
}

}  // namespace

int main(int argc, char** argv) {
  bool tiny = argc == 5 && std::strcmp(argv[4], "tiny") == 0;
  if (argc != 4 && !tiny) {
    std::fprintf(stderr, "usage: makerec NAME FRAMES SEED [tiny]\n");
    return 1;
  }
  std::string base = argv[1];
  int frames = std::atoi(argv[2]);
  Random random{0x9E3779B97F4A7C15ull ^ std::strtoull(argv[3], nullptr, 10)};
  StreamWriter ts(base + ".ts", random);
  FILE* nts = Create(base + ".nts");
  ts.FillTo(kLeadChunks * kChunk + random.Between(1, kChunk - 1));
  for (int k = 0; k < frames; k++) {
    char type = kGop[k % (sizeof kGop - 1)];
    uint32_t size = FrameSize(type, tiny, random);
    if (size % kChunk == 0) size++;
    WriteEntry(nts, FrameType(type), ts.position(), size, k);
    ts.FillTo(ts.position() + size);
  }
  ts.FillTo(ts.position() + kChunk);
  ts.Finish();
  Close(nts, base + ".nts");
  WriteHeader(base + ".hmt", frames);
  return 0;
}
