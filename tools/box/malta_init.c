/* The first process of the Malta boot test (scripts/box/malta): runs the
   cutting jobs listed in /jobs with the box file /trimwell in /work, one
   line of words a job, each job's standard output going to job-N.out; then
   prints the SHA-256 of every file in /work (inputs, outputs and the jobs'
   output text) on the console and powers the machine off. Every line it
   prints for the host starts with "box: ". Built like a box file (box
   flags, box musl), so it runs on the same CPUs; built for the host too
   (scripts/box/malta checks its digests against sha256sum there). */
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kMaxLine = 1024, kMaxWords = 64, kMaxFiles = 256, kMaxName = 256, kBlock = 65536 };

/* --- SHA-256 ------------------------------------------------------------- */

static const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

struct Sha256 {
  uint32_t h[8];
  unsigned char block[64];
  unsigned fill;
  uint64_t bytes;
};

static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void Compress(struct Sha256* s) {
  uint32_t w[64], a, b, c, d, e, f, g, h;
  int i;
  for (i = 0; i < 16; i++)
    w[i] = (uint32_t)s->block[4 * i] << 24 | (uint32_t)s->block[4 * i + 1] << 16 |
           (uint32_t)s->block[4 * i + 2] << 8 | s->block[4 * i + 3];
  for (i = 16; i < 64; i++) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
  e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
  for (i = 0; i < 64; i++) {
    uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d;
  s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}

static void Start(struct Sha256* s) {
  static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, kInitial, sizeof kInitial);
  s->fill = 0;
  s->bytes = 0;
}

static void Add(struct Sha256* s, const unsigned char* p, size_t n) {
  s->bytes += n;
  while (n--) {
    s->block[s->fill++] = *p++;
    if (s->fill == 64) {
      Compress(s);
      s->fill = 0;
    }
  }
}

static void Finish(struct Sha256* s, char hex[65]) {
  uint64_t bits = s->bytes * 8;
  unsigned char pad = 0x80, length[8];
  int i;
  Add(s, &pad, 1);
  pad = 0;
  while (s->fill != 56) Add(s, &pad, 1);
  for (i = 0; i < 8; i++) length[i] = (unsigned char)(bits >> (56 - 8 * i));
  Add(s, length, 8);
  for (i = 0; i < 32; i++) sprintf(hex + 2 * i, "%02x", (unsigned)(s->h[i / 4] >> (24 - 8 * (i % 4))) & 0xff);
}

/* --- The jobs -------------------------------------------------------------- */

static unsigned char g_data[kBlock];

/* The digest of a whole file; 0 when it cannot be read to its end. */
static int FileDigest(const char* name, char hex[65]) {
  struct Sha256 s;
  ssize_t got;
  int fd = open(name, O_RDONLY);
  if (fd < 0) return 0;
  Start(&s);
  while ((got = read(fd, g_data, sizeof g_data)) > 0) Add(&s, g_data, (size_t)got);
  close(fd);
  if (got < 0) return 0;
  Finish(&s, hex);
  return 1;
}

static void RunJob(int number, char* line, const char* program) {
  char* words[kMaxWords + 2];
  char out[32];
  int count = 1, status = 0;
  pid_t child;
  words[0] = (char*)"trimwell";
  for (char* w = strtok(line, " \n"); w && count <= kMaxWords; w = strtok(NULL, " \n")) words[count++] = w;
  words[count] = NULL;
  snprintf(out, sizeof out, "job-%d.out", number);
  child = fork();
  if (child == 0) {
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    execv(program, words);
    _exit(127);
  }
  if (child < 0 || waitpid(child, &status, 0) != child) {
    printf("box: job %d could not run\n", number);
    return;
  }
  printf("box: job %d status %d\n", number, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

static int CompareNames(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

static void PrintDigests(void) {
  static char names[kMaxFiles][kMaxName];
  int count = 0, i;
  struct dirent* e;
  DIR* dir = opendir(".");
  if (!dir) {
    printf("box: cannot list the work directory\n");
    return;
  }
  while ((e = readdir(dir)) != NULL && count < kMaxFiles) {
    struct stat st;
    if (stat(e->d_name, &st) == 0 && S_ISREG(st.st_mode) && strlen(e->d_name) < kMaxName)
      strcpy(names[count++], e->d_name);
  }
  closedir(dir);
  qsort(names, (size_t)count, kMaxName, CompareNames);
  for (i = 0; i < count; i++) {
    char hex[65];
    if (FileDigest(names[i], hex))
      printf("box: %s  %s\n", hex, names[i]);
    else
      printf("box: unreadable  %s\n", names[i]);
  }
}

/* As the first process: the console on devtmpfs, the jobs, power off. Run
   by hand (for the host check): malta_init JOBS PROGRAM in the work
   directory, no console set up and no power off. */
int main(int argc, char** argv) {
  const char* jobs = "/jobs";
  const char* program = "/trimwell";
  char line[kMaxLine];
  int number = 0;
  FILE* list;
  int first = getpid() == 1;
  if (first) {
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    int fd = open("/dev/console", O_RDWR);
    if (fd >= 0) {
      dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
      if (fd > 2) close(fd);
    }
    if (chdir("/work") != 0) printf("box: no /work\n");
  } else if (argc == 3) {
    jobs = argv[1];
    program = argv[2];
  } else {
    printf("Usage: malta_init JOBS PROGRAM (or as the first process)\n");
    return 1;
  }
  setvbuf(stdout, NULL, _IONBF, 0);
  printf("box: start\n");
  list = fopen(jobs, "r");
  if (!list) printf("box: no job list %s\n", jobs);
  while (list && fgets(line, sizeof line, list)) RunJob(++number, line, program);
  if (list) fclose(list);
  PrintDigests();
  printf("box: done\n");
  if (first) {
    sync();
    reboot(RB_POWER_OFF);
  }
  return 0;
}
