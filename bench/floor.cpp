// The floor of the whole-file job, for the benchmark's floor rows: the data
// movement that any program turning recording IN into OUT must do, and nothing
// else. The stream IN.ts is read into a buffer of the job's ring size, its EPG
// chunks are left out and the rest is written in loads of the job's size; the
// index IN.nts is read and written through a buffer of the job's index block
// (the job rewrites every entry, so the entries must pass through memory). No
// frame is looked at and no header is written.
//
//   floor [--care] [--direct] IN OUT
//
//   --care    the page cache looked after as the job does it (the job's own
//             src/pagecache, built into this program)
//   --direct  the output stream written with O_DIRECT, past the page cache:
//             each load gathered into an aligned buffer first, the last one
//             written through the page cache. This is the way the job does
//             not take (see docs/performance.md): it measures what it
//             would save in CPU and cost in time on a disk that seeks.
//
// Exits 1 with a line on standard error when a file can't be read or written.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../src/format.h"
#include "../src/index.h"
#include "../src/pagecache.h"
#include "../src/ring.h"

namespace {

unsigned char g_read[kRingSize];
alignas(4096) unsigned char g_load[kOutStreamBufferSize];
unsigned char g_index[kFrameBufferSize];
// The stretches of a read that go out, and how many bytes of the load wait.
iovec g_runs[kRingChunks];
size_t g_fill = 0;
bool g_care = false;
bool g_direct = false;
int g_out = -1;

[[noreturn]] void Fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "floor: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
  std::exit(1);
}

void WriteAll(int fd, const unsigned char* bytes, size_t length, const std::string& name) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("can't write", name);
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

// Writes the runs of one read: through the page cache in one call, or
// gathered into whole loads written past it.
void WriteRuns(int count, const std::string& name) {
  if (!g_direct) {
    for (int k = 0; k < count;) {
      ssize_t n = writev(g_out, g_runs + k, count - k);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("can't write", name);
      NoteOutputWritten(static_cast<size_t>(n));
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        size_t step = left < g_runs[k].iov_len ? left : g_runs[k].iov_len;
        g_runs[k].iov_base = static_cast<unsigned char*>(g_runs[k].iov_base) + step;
        g_runs[k].iov_len -= step;
        left -= step;
        if (g_runs[k].iov_len == 0) k++;
      }
    }
    return;
  }
  for (int k = 0; k < count; k++) {
    const unsigned char* from = static_cast<const unsigned char*>(g_runs[k].iov_base);
    for (size_t left = g_runs[k].iov_len; left > 0;) {
      size_t step = sizeof g_load - g_fill < left ? sizeof g_load - g_fill : left;
      std::memcpy(g_load + g_fill, from, step);
      g_fill += step;
      from += step;
      left -= step;
      if (g_fill == sizeof g_load) {
        WriteAll(g_out, g_load, g_fill, name);
        g_fill = 0;
      }
    }
  }
}

bool IsEPG(const unsigned char* chunk) {
  return ((chunk[kChunkPIDHigh] & kPIDHighMask) << 8 | chunk[kChunkPIDLow]) == kEPGPID;
}

void CopyStream(const std::string& in, const std::string& out) {
  int fd = open(in.c_str(), O_RDONLY);
  if (fd < 0) Fail("can't open", in);
  g_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (g_out < 0) Fail("can't create", out);
  if (g_direct && fcntl(g_out, F_SETFL, O_DIRECT) != 0) Fail("can't write past the page cache to", out);
  // Without --care every call of the page-cache module does nothing.
  StartCacheLimits(g_out, g_care);
  for (off_t at = 0;;) {
    ssize_t got = pread(fd, g_read, sizeof g_read, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("can't read", in);
    if (got == 0) break;
    NoteInputRead(fd, at, at + got);
    at += got;
    int count = 0;
    size_t chunks = static_cast<size_t>(got) / kTSChunkSize;
    for (size_t c = 0, start = 0; c <= chunks; c++) {
      if (c < chunks && !IsEPG(g_read + c * kTSChunkSize)) continue;
      if (c > start) g_runs[count++] = {g_read + start * kTSChunkSize, (c - start) * kTSChunkSize};
      start = c + 1;
    }
    WriteRuns(count, out);
  }
  if (g_direct && fcntl(g_out, F_SETFL, 0) != 0) Fail("can't write through the page cache to", out);
  WriteAll(g_out, g_load, g_fill, out);
  EndInputReads();
  EndOutputWrites();
  close(fd);
  if (close(g_out) != 0) Fail("can't write", out);
}

void CopyIndex(const std::string& in, const std::string& out) {
  int from = open(in.c_str(), O_RDONLY);
  if (from < 0) Fail("can't open", in);
  int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (to < 0) Fail("can't create", out);
  for (;;) {
    ssize_t got = read(from, g_index, sizeof g_index);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("can't read", in);
    if (got == 0) break;
    WriteAll(to, g_index, static_cast<size_t>(got), out);
  }
  close(from);
  if (close(to) != 0) Fail("can't write", out);
}

}  // namespace

int main(int argc, char** argv) {
  int a = 1;
  for (; a < argc && argv[a][0] == '-'; a++) {
    if (std::strcmp(argv[a], "--care") == 0) g_care = true;
    else if (std::strcmp(argv[a], "--direct") == 0) g_direct = true;
    else break;
  }
  if (argc - a != 2) {
    std::fprintf(stderr, "usage: floor [--care] [--direct] IN OUT\n");
    return 2;
  }
  std::string in = argv[a], out = argv[a + 1];
  CopyStream(in + ".ts", out + ".ts");
  CopyIndex(in + ".nts", out + ".nts");
  return 0;
}
