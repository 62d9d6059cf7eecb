// Runs a command and writes to FILE the CPU it used, user and system seconds
// to the microsecond, and its peak resident memory in KiB: what GNU time's
// "%U %S %M" gives, but GNU time prints hundredths of a second, and the jobs
// on the recording of tiny frames take only a few of them.
//
//   cputime FILE COMMAND [ARG...]
//
// The command's standard input and output are this program's. Exits with the
// command's status; 127 when it can't be started, 2 on a wrong call.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cputime FILE COMMAND [ARG...]\n");
    return 2;
  }
  pid_t child = fork();
  if (child < 0) {
    std::perror("cputime: fork");
    return 127;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror("cputime: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("cputime: wait");
    return 127;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("cputime: can't write the figures");
    return 127;
  }
  std::fprintf(out, "%ld.%06ld %ld.%06ld %ld\n", static_cast<long>(usage.ru_utime.tv_sec),
               static_cast<long>(usage.ru_utime.tv_usec), static_cast<long>(usage.ru_stime.tv_sec),
               static_cast<long>(usage.ru_stime.tv_usec), usage.ru_maxrss);
  if (std::fclose(out) != 0) return 127;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
