// The run-wide switches that every module reads, the one way a run ends in
// failure, the opening of a recording's files for reading, and the
// little-endian field codec. Never writes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// Recordings pass 4 GiB: every stream position is 64-bit, on the recorder's
// 32-bit CPU too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// Bytes in every file name buffer: a base name, an extension of up to four
// characters (".nts", ".hmt") and the terminator.
enum { kMaxPath = 512 };
// Longest base name that fits a name buffer with its extension.
enum { kMaxBaseName = kMaxPath - 5 };

// Print the diagnostic lines of every module ("-DebugOutput"). Set by the
// option scan, read everywhere.
extern bool g_bDebugOutput;
// The inputs are timeslip recordings: their indexes start with the timeslip
// header and one section of each is taken ("-TSR"). Set by the option scan.
extern bool g_bTSR;

// Prints the formatted line on standard output and ends the process with
// status 1, closing, deleting and undoing nothing. Every fatal condition of the
// program goes through here.
[[noreturn]] void Fatal(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Opens path read-only as one of an input recording's files. Ends the run with
// "Not a regular file: %s\n" when it names anything but a regular file (a
// FIFO would block the job, a device would read for ever), before opening it
// where it can be told then, and with "Can't open %s\n" when it can't be opened.
FILE* OpenInputFile(const char* path);

// Prints the formatted text on standard output only with "-DebugOutput".
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Little-endian fields of the .hmt and .nts files, decoded byte by byte so that
// a big-endian CPU reads them the same.
uint16_t GetLE16(const unsigned char* p);
uint32_t GetLE32(const unsigned char* p);
void PutLE16(unsigned char* p, uint16_t value);
void PutLE32(unsigned char* p, uint32_t value);

// Reads a decimal number leniently, as options and commands carry them:
// leading white space and one sign, then digits up to the first other
// character; 0 when no digit comes first. A value beyond the int range is
// clamped to INT_MAX or INT_MIN.
int ReadNumber(const char* text);

// True when word equals name as a whole word, without regard to case.
bool SameWord(const char* word, const char* name);

// Bytes of the text SecondsText makes, terminator included: at most
// "429496736.0".
enum { kSecondsTextSize = 16 };

// The time tenths (tenths of a second) as seconds with one decimal, exactly
// as printf("%.1f") prints the single-precision quotient tenths / 10.0f (the
// quotient's 24-bit rounding shows from 2^24 tenths on: 4294967295 gives
// "429496736.0"). Integer arithmetic only, so that the recorder's build
// carries no floating point. Returns a file-static buffer that the next call
// overwrites.
const char* SecondsText(uint32_t tenths);
