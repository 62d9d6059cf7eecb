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

// Tenths of a second per second: bookmarks and header times count seconds,
// cut times tenths.
enum { kTenthsPerSecond = 10 };
// The steps of a time written H:MM:SS.
enum { kSecondsPerMinute = 60, kMinutesPerHour = 60 };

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

// Reads text as a whole decimal integer: leading white space, one sign (a
// minus only where allowNegative says a negative value means something), then
// digits and nothing after them. Returns false, leaving *value alone, for any
// other text. A value beyond the int range is clamped to INT_MAX or INT_MIN.
bool ReadInteger(const char* text, bool allowNegative, int* value);

// Reads text as a time: a whole number as ReadInteger reads it, in the unit the
// caller gives it (tenths of a second for cuts, seconds for bookmarks), or
// M:SS or H:MM:SS with an optional fraction (1:00.5), the seconds and minutes
// after a colon two digits below 60 and the leading field of any size. A colon
// form gives tenths of a second (the fraction's first digit, the rest dropped),
// or whole seconds when inSeconds. Returns false, leaving *value alone, for
// any other text; the result is clamped to the int range.
bool ReadTime(const char* text, bool allowNegative, bool inSeconds, int* value);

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
