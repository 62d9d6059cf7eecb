/* Table test of the box's 64-bit integer routines (int64.c): built for the
   host, where the operators are the host's own, and for the box, where every
   / and % and every shift by a variable count below becomes a call to those
   routines, it prints one line
   per edge case and a digest of a million pseudo-random cases. The two
   outputs must be identical (scripts/stages/45-box compares them). */
#include <stdint.h>
#include <stdio.h>

static const uint64_t kEdges[] = {
    0, 1, 2, 3, 7, 9, 10, 188, 192, 1000, 0x7fffffff, 0x80000000, 0xffffffff,
    0x100000000ull, 0x100000001ull, 0x123456789abcdefull, 0x7fffffffffffffffull,
    0x8000000000000000ull, 0x8000000000000001ull, 0xfffffffffffffffeull, 0xffffffffffffffffull};
enum { kEdgeCount = sizeof kEdges / sizeof kEdges[0], kRandomCases = 1000000 };

static uint64_t g_state = 0x9e3779b97f4a7c15ull;

/* xorshift64*, with the divisor's width drawn too so that small divisors are common. */
static uint64_t Next(void) {
  g_state ^= g_state >> 12;
  g_state ^= g_state << 25;
  g_state ^= g_state >> 27;
  return g_state * 2685821657736338717ull;
}

static uint64_t g_digest = 1469598103934665603ull;

static void Mix(uint64_t v) {
  int i;
  for (i = 0; i < 8; i++) {
    g_digest ^= (v >> (8 * i)) & 0xff;
    g_digest *= 1099511628211ull;
  }
}

/* Signed cases leave out INT64_MIN / -1, which overflows. */
static int SignedDefined(int64_t n, int64_t d) { return d != 0 && !(n == INT64_MIN && d == -1); }

static void Case(uint64_t n, uint64_t d, int print) {
  int64_t sn = (int64_t)n, sd = (int64_t)d;
  uint64_t uq = 0, ur = 0;
  int64_t sq = 0, sr = 0;
  if (d != 0) {
    uq = n / d;
    ur = n % d;
  }
  if (SignedDefined(sn, sd)) {
    sq = sn / sd;
    sr = sn % sd;
  }
  /* The divisor's low six bits as a shift count. */
  int count = (int)(d & 63);
  uint64_t left = n << count, right = n >> count;
  int64_t arithmetic = sn >> count;
  Mix(uq);
  Mix(ur);
  Mix((uint64_t)sq);
  Mix((uint64_t)sr);
  Mix(left);
  Mix(right);
  Mix((uint64_t)arithmetic);
  if (print)
    printf("%016llx %016llx: %016llx %016llx %016llx %016llx %016llx %016llx %016llx\n",
           (unsigned long long)n, (unsigned long long)d, (unsigned long long)uq,
           (unsigned long long)ur, (unsigned long long)sq, (unsigned long long)sr,
           (unsigned long long)left, (unsigned long long)right, (unsigned long long)arithmetic);
}

int main(void) {
  int i, j;
  for (i = 0; i < kEdgeCount; i++)
    for (j = 0; j < kEdgeCount; j++) Case(kEdges[i], kEdges[j], 1);
  for (i = 0; i < kRandomCases; i++) {
    uint64_t n = Next() >> (Next() % 64), d = Next() >> (Next() % 64);
    Case(n, d, 0);
  }
  printf("digest of %d random cases: %016llx\n", kRandomCases, (unsigned long long)g_digest);
  return 0;
}
