// The run-wide switches that every module reads, the one way a run ends in
// failure or on a stopping signal, the opening of a recording's files for
// reading, and the little-endian field codec. Never writes a file.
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

// Finishers a job may register at once: the door's two, the ring's, the
// copier's.
enum { kMaxFinishers = 4 };
// Descriptors a stopping signal may unblock at once: the output stream, its
// index and its header, and one to spare.
enum { kMaxUnblocked = 4 };
// Input files the checks before the outputs may keep open for the setups:
// the index, stream and header of every input.
enum { kMaxHeldFiles = 30 };

// What must still happen when a run ends early: each one leaves the job's
// files consistent and never ends the run itself.
typedef void (*Finisher)();

// Adds finisher to the run's list, once however often it is added. The list
// runs in the order of adding, which the job's set-up fixes: the door's first
// (removes the files the job created while none is handed over yet), the
// ring's (writes the bytes still waiting), the copier's (the stream cut to
// what it holds, the index and the header brought up to it), and for a job
// that replaces an earlier recording the door's last (removes the files it
// wrote beside it).
void AddFinisher(Finisher finisher);

// Empties the list: the job has ended and nothing is left to finish.
void ClearFinishers();

// Prints the formatted line on standard output, runs the finishers (each once,
// taken off the list first) and ends the process with status 1. Every fatal
// condition of the program goes through here, a stopping signal too. While
// the finishers run, StopIfSignalled does nothing: the run is ending already.
[[noreturn]] void Fatal(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// From now on SIGTERM, SIGINT and SIGHUP only note that the job is to stop
// (no restart of an interrupted call: a wait for standard input ends, and so
// does a write that waits for a reader), and make the writes of the
// descriptors named by UnblockAtStop return at once from then on.
void CatchStopSignals();

// Ends the run with "Stopped by SIGTERM\n" (SIGINT, SIGHUP) when such a
// signal came since CatchStopSignals, unless the finishers of a fatal stop
// are running; returns otherwise. Every loop that repeats a call a signal
// interrupted asks here first.
void StopIfSignalled();

// Whether a stopping signal came since CatchStopSignals.
bool StopSignalled();

// A stopping signal sets O_NONBLOCK on the file of descriptor fd (an output
// that may be a FIFO or a pipe nobody reads): a write waiting there ends, and
// no later write to it waits, so that the run ends within moments, its
// finishers included. A regular file's writes are the same either way. Up to
// kMaxUnblocked descriptors are named at once (more are passed over); a
// descriptor named after the signal came is unblocked at once.
void UnblockAtStop(int fd);

// Descriptor fd is closed (or no longer written): a stopping signal leaves its
// number alone.
void ForgetUnblock(int fd);

// Opens path read-only as one of an input recording's files: the file that
// HoldInputFile keeps under that name, rewound and handed over, or else a new
// one. Ends the run with "Not a regular file: %s\n" when it names anything
// but a regular file (a FIFO would block the job, a device would read for
// ever), before opening it where it can be told then, with "Can't open %s\n"
// when it can't be looked up, opened or looked at once open, and with "Read
// failure on %s\n" when a held file can't be rewound.
FILE* OpenInputFile(const char* path);

// Opens file base.extension as OpenInputFile does and keeps it until
// OpenInputFile asks for that name, so that a setup after the outputs were
// emptied can't fail to open it (no descriptor left, the file removed). base
// must stay valid until then. Ends the run as OpenInputFile, and with "Can't
// open %s\n" when kMaxHeldFiles are held.
void HoldInputFile(const char* base, const char* extension);

// Forgets the held files without closing them: for a run that starts afresh
// in the same process (the fuzz targets close what a run left open).
void ForgetHeldFiles();

// Has the kernel put the data of descriptor fd's file on the disk
// (fdatasync, made again when a signal interrupts it; a stopping signal ends
// the run there as StopIfSignalled does): true when that succeeded, or when
// the file is not a regular file and can't be synced at all (a device or a
// pipe, EINVAL or ENOTSUP); false when the sync of a regular file fails,
// whatever the error (EIO, ENOSPC, EROFS...), or when the file can't be
// looked at.
bool FileSynced(int fd);

// Flushes fh and syncs its file as FileSynced does: false when the flush or
// the sync failed.
bool SyncedToDisk(FILE* fh);

// Who has a file open for writing, as far as the kernel tells.
enum Writers { kNoWriters, kWriters, kWritersUnknown };

// Whether some process has the file of fd (open read-only) open for
// writing: the kernel refuses a read lease on it while one does. The lease
// is given up at once; a writer that opens the file meanwhile waits only for
// that moment, and the signal that would announce the lease's break (SIGIO)
// is ignored from the first call on. kWritersUnknown where no lease can be
// had: a file of another owner without the right to lease it, a file system
// without leases (network file systems).
Writers FileWriters(int fd);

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

// Bytes of the text ClockText makes, terminator included: at most
// "119304:38:49.5" (2^32 - 1 tenths).
enum { kClockTextSize = 16 };

// The time tenths (tenths of a second) as h:mm:ss.t, the form in which lengths
// and plan times are shown. Returns a file-static buffer that the next call
// overwrites.
const char* ClockText(uint32_t tenths);
