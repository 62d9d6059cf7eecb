#include "base.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef TRIMWELL_FUZZ
#include <csetjmp>
#endif

bool g_bDebugOutput = false;
bool g_bTSR = false;

static Finisher s_finishers[kMaxFinishers];
static int s_finisherCount = 0;

void AddFinisher(Finisher finisher) {
  for (int k = 0; k < s_finisherCount; k++)
    if (s_finishers[k] == finisher) return;
  if (s_finisherCount < kMaxFinishers) s_finishers[s_finisherCount++] = finisher;
}

void ClearFinishers() { s_finisherCount = 0; }

// Each finisher is taken off the list before it runs, so that none runs twice
// however the run ends.
static void RunFinishers() {
  for (int k = 0; k < s_finisherCount;) {
    Finisher finisher = s_finishers[k];
    s_finishers[k++] = nullptr;
    if (finisher != nullptr) finisher();
  }
  s_finisherCount = 0;
}

#ifdef TRIMWELL_FUZZ
// Only the fuzz targets' copy of the program is built with TRIMWELL_FUZZ: there
// a fatal stop, after printing its line and running the finishers, jumps back
// to the target that armed this point instead of ending the process, so that
// the fuzzer goes on with the next input. The target closes the files the run
// left open.
jmp_buf g_fatalReturn;
#endif

// The finishers are running: the run is ending already.
static bool s_finishing = false;

void Fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  s_finishing = true;
  RunFinishers();
  s_finishing = false;
#ifdef TRIMWELL_FUZZ
  longjmp(g_fatalReturn, 1);
#else
  exit(1);
#endif
}

// The stopping signal that came last, 0 before any.
static volatile sig_atomic_t s_stopSignal = 0;

// The descriptors whose writes stop waiting at a stopping signal (-1: a free
// slot).
static volatile sig_atomic_t s_unblocked[kMaxUnblocked] = {-1, -1, -1, -1};

// Only calls that are safe in a signal handler: the flag, and the file status
// flags of the descriptors to unblock.
static void NoteStopSignal(int signal) {
  int saved = errno;
  s_stopSignal = signal;
  for (int k = 0; k < kMaxUnblocked; k++) {
    int fd = s_unblocked[k];
    if (fd < 0) continue;
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  errno = saved;
}

struct StopSignal {
  int number;
  const char* name;
};
static const StopSignal kStopSignals[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

void CatchStopSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  for (const StopSignal& stop : kStopSignals) sigaction(stop.number, &action, nullptr);
}

bool StopSignalled() { return s_stopSignal != 0; }

void UnblockAtStop(int fd) {
  if (fd < 0) return;
  for (int k = 0; k < kMaxUnblocked; k++)
    if (s_unblocked[k] == fd) return;
  for (int k = 0; k < kMaxUnblocked; k++) {
    if (s_unblocked[k] >= 0) continue;
    s_unblocked[k] = fd;
    // A signal that came before the descriptor was named unblocks it too.
    if (s_stopSignal != 0) {
      int flags = fcntl(fd, F_GETFL);
      if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    return;
  }
}

void ForgetUnblock(int fd) {
  for (int k = 0; k < kMaxUnblocked; k++)
    if (s_unblocked[k] == fd) s_unblocked[k] = -1;
}

void StopIfSignalled() {
  int signal = s_stopSignal;
  if (signal == 0 || s_finishing) return;
  for (const StopSignal& stop : kStopSignals)
    if (stop.number == signal) Fatal("Stopped by %s\n", stop.name);
}

static bool IsRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

// The files HoldInputFile keeps, by base name and extension.
struct HeldFile {
  const char* base;
  const char* extension;
  FILE* fh;
};
static HeldFile s_held[kMaxHeldFiles];
static int s_heldCount = 0;

static bool NamesHeld(const HeldFile& held, const char* path) {
  size_t length = strlen(held.base);
  return strncmp(path, held.base, length) == 0 && path[length] == '.' &&
         strcmp(path + length + 1, held.extension) == 0;
}

// The held file named path, taken off the list and rewound; null when none is.
static FILE* TakeHeldFile(const char* path) {
  for (int k = 0; k < s_heldCount; k++) {
    if (!NamesHeld(s_held[k], path)) continue;
    FILE* fh = s_held[k].fh;
    s_held[k] = s_held[--s_heldCount];
    // Back at the start, or the reads would begin where the checks left it.
    if (fseeko(fh, 0, SEEK_SET) != 0) Fatal("Read failure on %s\n", path);
    clearerr(fh);
    return fh;
  }
  return nullptr;
}

FILE* OpenInputFile(const char* path) {
  FILE* held = TakeHeldFile(path);
  if (held != nullptr) return held;
  // A name that can't be looked up is not opened: it might name a FIFO, whose
  // open would wait for a writer.
  struct stat st;
  if (stat(path, &st) != 0) Fatal("Can't open %s\n", path);
  if (!IsRegular(st)) Fatal("Not a regular file: %s\n", path);
  FILE* fh = fopen(path, "rb");
  if (fh == nullptr) Fatal("Can't open %s\n", path);
  // Looked at again once open: the name may have been given to another file
  // in between.
  bool looked = fstat(fileno(fh), &st) == 0;
  if (!looked || !IsRegular(st)) {
    fclose(fh);
    if (!looked) Fatal("Can't open %s\n", path);
    Fatal("Not a regular file: %s\n", path);
  }
  return fh;
}

void HoldInputFile(const char* base, const char* extension) {
  char path[kMaxPath];
  snprintf(path, sizeof path, "%s.%s", base, extension);
  if (s_heldCount == kMaxHeldFiles) Fatal("Can't open %s\n", path);
  FILE* fh = OpenInputFile(path);
  s_held[s_heldCount++] = {base, extension, fh};
}

void ForgetHeldFiles() { s_heldCount = 0; }

// The errors of a sync that say the file can't be synced at all.
static bool CantSync(int error) {
  return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

bool FileSynced(int fd) {
  int result;
  // An interrupted sync has not happened yet: it is made again, unless the
  // interruption was a stopping signal.
  while ((result = fdatasync(fd)) != 0 && errno == EINTR) StopIfSignalled();
  if (result == 0) return true;
  int error = errno;
  // A regular file that fails a sync has lost data, whatever the error (a
  // file system that remounts read-only on an error gives EROFS).
  struct stat st;
  if (fstat(fd, &st) != 0 || IsRegular(st)) return false;
  return CantSync(error);
}

bool SyncedToDisk(FILE* fh) {
  if (fflush(fh) != 0) return false;
  return FileSynced(fileno(fh));
}

Writers FileWriters(int fd) {
  static bool s_breakSignalIgnored = false;
  if (!s_breakSignalIgnored) {
    signal(SIGIO, SIG_IGN);
    s_breakSignalIgnored = true;
  }
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return kNoWriters;
  }
  return errno == EAGAIN ? kWriters : kWritersUnknown;
}

void Debug(const char* format, ...) {
  if (!g_bDebugOutput) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

uint16_t GetLE16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t GetLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void PutLE16(unsigned char* p, uint16_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

void PutLE32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

static bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// A value read stops growing one past INT_MAX: enough to clamp either way,
// and no overflow however many digits come. In 32 bits, which the recorder's
// CPU multiplies without help.
static const uint32_t kNumberCap = static_cast<uint32_t>(INT_MAX) + 1;

// value * factor + add (add below factor), or kNumberCap when that would pass
// it.
static uint32_t Grown(uint32_t value, uint32_t factor, uint32_t add) {
  if (value > kNumberCap / factor) return kNumberCap;
  uint32_t grown = value * factor + add;
  return grown > kNumberCap ? kNumberCap : grown;
}

// Leading white space and one sign; false for a minus that is not allowed.
static bool ReadSign(const char** text, bool allowNegative, bool* negative) {
  while (IsBlank(**text)) ++*text;
  *negative = **text == '-';
  if (**text == '+' || **text == '-') ++*text;
  return allowNegative || !*negative;
}

// The digits at *text (at most maxDigits of them, 0 for any number) into
// *value, capped at kNumberCap; returns how many there were.
static int ReadDigits(const char** text, int maxDigits, uint32_t* value) {
  int count = 0;
  *value = 0;
  for (; **text >= '0' && **text <= '9' && (maxDigits == 0 || count < maxDigits); ++*text, count++)
    *value = Grown(*value, 10, static_cast<uint32_t>(**text - '0'));
  return count;
}

static int Clamped(uint32_t value, bool negative) {
  if (negative) return value >= kNumberCap ? INT_MIN : -static_cast<int>(value);
  return value >= kNumberCap ? INT_MAX : static_cast<int>(value);
}

// A number, or with timeForm a time word too (see ReadTime).
static bool ReadValue(const char* text, bool allowNegative, bool timeForm, bool inSeconds, int* value) {
  bool negative;
  uint32_t seconds, field;
  if (!ReadSign(&text, allowNegative, &negative)) return false;
  if (ReadDigits(&text, 0, &seconds) == 0) return false;
  int colons = 0;
  for (; timeForm && *text == ':' && colons < 2; colons++) {
    text++;
    // Minutes and seconds after a colon both run to 59.
    if (ReadDigits(&text, 2, &field) != 2 || field >= kSecondsPerMinute) return false;
    seconds = Grown(seconds, kSecondsPerMinute, field);
  }
  uint32_t tenth = 0;
  if (colons > 0 && *text == '.') {
    text++;
    if (ReadDigits(&text, 1, &tenth) != 1) return false;
    while (*text >= '0' && *text <= '9') text++;
  }
  if (*text != '\0') return false;
  uint32_t result = colons == 0 || inSeconds ? seconds : Grown(seconds, kTenthsPerSecond, tenth);
  *value = Clamped(result, negative);
  return true;
}

bool ReadInteger(const char* text, bool allowNegative, int* value) {
  return ReadValue(text, allowNegative, false, false, value);
}

bool ReadTime(const char* text, bool allowNegative, bool inSeconds, int* value) {
  return ReadValue(text, allowNegative, true, inSeconds, value);
}

bool SameWord(const char* word, const char* name) {
  return strcasecmp(word, name) == 0;
}

// Seconds text: the single-precision steps in integers. A float holds 24
// significant bits; each step rounds to nearest, ties to even, as the FPU and
// printf do.
enum { kFloatBits = 24 };

static int BitLength(uint64_t v) {
  int bits = 0;
  for (; v != 0; v >>= 1) bits++;
  return bits;
}

// num / den rounded to the nearest integer, ties to even.
static uint64_t RoundedQuotient(uint64_t num, uint64_t den) {
  uint64_t q = num / den, twiceRest = 2 * (num % den);
  if (twiceRest > den || (twiceRest == den && (q & 1))) q++;
  return q;
}

// The float nearest to v, as an integer (up to 2^32).
static uint64_t NearestFloat(uint32_t v) {
  int shift = BitLength(v) - kFloatBits;
  if (shift <= 0) return v;
  uint64_t unit = uint64_t{1} << shift;
  return RoundedQuotient(v, unit) * unit;
}

const char* SecondsText(uint32_t tenths) {
  static char text[kSecondsTextSize];
  uint64_t f = NearestFloat(tenths);
  // The quotient f / 10 as mantissa * 2^exponent with a 24-bit mantissa
  // (from 2^23 on; rounding may carry it to 2^24, which is still exact).
  uint64_t scaledTenths = 0;
  if (f != 0) {
    int exponent = BitLength(f) - 4 - kFloatBits;
    uint64_t mantissa;
    for (;;) {
      uint64_t num = exponent < 0 ? f << -exponent : f;
      uint64_t den = exponent < 0 ? 10 : uint64_t{10} << exponent;
      if (num / den >= uint64_t{1} << kFloatBits) {
        exponent++;
      } else if (num / den < uint64_t{1} << (kFloatBits - 1)) {
        exponent--;
      } else {
        mantissa = RoundedQuotient(num, den);
        break;
      }
    }
    // The quotient times ten, rounded to a whole number of tenths.
    scaledTenths = exponent >= 0 ? (mantissa * 10) << exponent
                                 : RoundedQuotient(mantissa * 10, uint64_t{1} << -exponent);
  }
  // At most 4294967360: 2^32 - 1 tenths round to the float 2^32, whose tenth
  // rounds to 429496736 seconds, so the whole seconds fit 32 bits.
  uint32_t whole = static_cast<uint32_t>(scaledTenths / 10);
  snprintf(text, sizeof text, "%u.%u", whole, static_cast<unsigned>(scaledTenths % 10));
  return text;
}

const char* ClockText(uint32_t tenths) {
  static char text[kClockTextSize];
  uint32_t seconds = tenths / kTenthsPerSecond;
  uint32_t minutes = seconds / kSecondsPerMinute;
  snprintf(text, sizeof text, "%u:%02u:%02u.%u", minutes / kMinutesPerHour, minutes % kMinutesPerHour,
           seconds % kSecondsPerMinute, tenths % kTenthsPerSecond);
  return text;
}
