// A stand-in for the recorder's live recording, for the write-stall row of
// the benchmark: writes FILE at a steady RATE bytes per second, in blocks of
// 256 chunks, until it is sent SIGTERM or SIGINT, and then prints how long the
// longest write call took (the stall a recording would have suffered), the
// 99th percentile of the write times, and the number of writes.
//
//   recwriter FILE RATE
//
// Each block is due at a fixed moment on the monotonic clock; a write that
// comes back late is followed at once by the next one, as a recorder drains
// its capture buffer.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBlock = 256 * 192;
volatile sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void SleepUntil(int64_t when) {
  timespec t{static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR && !g_stop) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: recwriter FILE RATE\n");
    return 2;
  }
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  double rate = std::atof(argv[2]);
  int64_t interval = static_cast<int64_t>(1e9 * kBlock / rate);
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  static unsigned char block[kBlock];
  std::memset(block, 0x47, sizeof block);
  std::vector<int64_t> took;
  took.reserve(1 << 16);
  for (int64_t due = Now(); !g_stop; due += interval) {
    SleepUntil(due);
    if (g_stop) break;
    int64_t start = Now();
    if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) {
      std::perror("write");
      return 1;
    }
    took.push_back(Now() - start);
  }
  close(fd);
  if (took.empty()) return 0;
  std::sort(took.begin(), took.end());
  double p99 = took[took.size() * 99 / 100] / 1e6;
  std::printf("%.2f %.2f %zu\n", took.back() / 1e6, p99, took.size());
  return 0;
}
