// Compares SecondsText (src/base.cpp) with the host's printf("%.1f") of the
// single-precision quotient tenths / 10.0f, the way the "cut at ... seconds"
// line was printed before it went to integers: every value below 2^24 and a
// number of pseudo-random values from 2^24 up to 2^32 - 1. Prints the first
// difference and exits 1, or prints the count and exits 0.
//   seconds_check [FIRST_PART PARTS]    checks part FIRST_PART of PARTS
//                                       (every PARTS-th value), so that
//                                       several processes share the work
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base.h"

namespace {

enum : uint32_t { kExhaustiveLimit = 1u << 24, kRandomValues = 100000000 };

bool Same(uint32_t tenths) {
  char host[32];
  snprintf(host, sizeof host, "%.1f", static_cast<double>(static_cast<float>(tenths) / 10.0f));
  const char* ours = SecondsText(tenths);
  if (strcmp(host, ours) == 0) return true;
  printf("seconds_check: %u tenths: printf gives \"%s\", SecondsText \"%s\"\n", tenths, host, ours);
  return false;
}

// xorshift32: a fixed sequence, the same on every run.
uint32_t g_state = 2463534242u;
uint32_t Next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 17;
  g_state ^= g_state << 5;
  return g_state;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t part = 0, parts = 1;
  if (argc == 3) {
    part = static_cast<uint32_t>(strtoul(argv[1], nullptr, 10));
    parts = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
  }
  if (parts == 0 || part >= parts) {
    printf("Usage: seconds_check [FIRST_PART PARTS]\n");
    return 1;
  }
  uint64_t checked = 0;
  for (uint32_t t = part; t < kExhaustiveLimit; t += parts, checked++)
    if (!Same(t)) return 1;
  // The extremes, then the pseudo-random values.
  const uint32_t extremes[] = {kExhaustiveLimit, kExhaustiveLimit + 1, 0xfffffffeu, 0xffffffffu};
  for (uint32_t t : extremes) {
    if (part == 0 && !Same(t)) return 1;
  }
  for (uint32_t drawn = 0; drawn < kRandomValues;) {
    uint32_t t = Next();
    if (t < kExhaustiveLimit) continue;
    if (drawn++ % parts == part) {
      if (!Same(t)) return 1;
      checked++;
    }
  }
  printf("seconds_check: part %u of %u: %llu values as printf gives them\n", part, parts,
         static_cast<unsigned long long>(checked));
  return 0;
}
