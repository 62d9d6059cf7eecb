/* The 64-bit integer routines the compiler calls on 32-bit MIPS, for the
   box files: division (__udivdi3, __umoddi3, __divdi3, __moddi3) and shifts
   by a variable count (__ashldi3, __lshrdi3, __ashrdi3, which -Os calls
   instead of inlining). Debian's
   libgcc for MIPS is built for release 2 and hard floating point; these are
   compiled with the box flags like everything else in a box file. Shift and
   subtract, one quotient bit a step after skipping the leading zeros: the
   program divides stream positions a few times per cut, never in a loop that
   matters. Division by zero returns an all-ones quotient and the dividend as
   remainder, which no caller relies on (the program never divides by zero).

   tools/box/int64_check.c compares every routine with the host's own
   operators over a table of edge cases and pseudo-random operands. */
#include <stdint.h>

/* A 64-bit value as its two 32-bit halves: the shifts work on these, so that
   they need no 64-bit shift themselves. */
static uint32_t High(uint64_t v) { return (uint32_t)(v >> 32); }
static uint32_t Low(uint64_t v) { return (uint32_t)v; }
static uint64_t Join(uint32_t high, uint32_t low) { return ((uint64_t)high << 32) | low; }

/* Counts of 64 and more are undefined in C; here they give the count modulo 64
   (only the low six bits are read), as the compiler's own inline shifts do. */
uint64_t __ashldi3(uint64_t v, int count) {
  unsigned c = (unsigned)count & 63;
  if (c == 0) return v;
  if (c >= 32) return Join(Low(v) << (c - 32), 0);
  return Join((High(v) << c) | (Low(v) >> (32 - c)), Low(v) << c);
}

uint64_t __lshrdi3(uint64_t v, int count) {
  unsigned c = (unsigned)count & 63;
  if (c == 0) return v;
  if (c >= 32) return Join(0, High(v) >> (c - 32));
  return Join(High(v) >> c, (Low(v) >> c) | (High(v) << (32 - c)));
}

int64_t __ashrdi3(int64_t v, int count) {
  unsigned c = (unsigned)count & 63;
  int32_t high = (int32_t)High((uint64_t)v);
  if (c == 0) return v;
  if (c >= 32) return (int64_t)Join((uint32_t)(high >> 31), (uint32_t)(high >> (c - 32)));
  return (int64_t)Join((uint32_t)(high >> c), (Low((uint64_t)v) >> c) | ((uint32_t)high << (32 - c)));
}

static uint64_t DivMod(uint64_t n, uint64_t d, uint64_t* remainder) {
  uint64_t q = 0, r = 0;
  int bits = 64;
  if (d == 0) {
    *remainder = n;
    return ~(uint64_t)0;
  }
  if (n < d) {
    *remainder = n;
    return 0;
  }
  /* Shifts by one place only: a variable 64-bit shift would be another
     support routine. */
  while (!(n >> 63)) {
    n <<= 1;
    bits--;
  }
  for (; bits > 0; bits--) {
    r = (r << 1) | (n >> 63);
    n <<= 1;
    q <<= 1;
    if (r >= d) {
      r -= d;
      q |= 1;
    }
  }
  *remainder = r;
  return q;
}

uint64_t __udivdi3(uint64_t n, uint64_t d) {
  uint64_t r;
  return DivMod(n, d, &r);
}

uint64_t __umoddi3(uint64_t n, uint64_t d) {
  uint64_t r;
  DivMod(n, d, &r);
  return r;
}

static uint64_t Magnitude(int64_t v) { return v < 0 ? -(uint64_t)v : (uint64_t)v; }

/* Truncating division: the quotient's sign is the operands' signs combined,
   the remainder's that of the dividend. */
int64_t __divdi3(int64_t n, int64_t d) {
  uint64_t r, q = DivMod(Magnitude(n), Magnitude(d), &r);
  return (int64_t)((n < 0) != (d < 0) ? -q : q);
}

int64_t __moddi3(int64_t n, int64_t d) {
  uint64_t r;
  DivMod(Magnitude(n), Magnitude(d), &r);
  return (int64_t)(n < 0 ? -r : r);
}
