/* Runs a command as on a kernel without the newer calls the program only
   tries: splice, tee, vmsplice, sync_file_range and copy_file_range answer
   ENOSYS (a seccomp filter), as they do on a 2.6 kernel before 2.6.17. Under
   qemu-user the emulated program's calls go to this machine's kernel, so the
   box file meets the refusal an old recorder's kernel gives
   (scripts/box/emulate with BOX_OLD_KERNEL set).
     enosys COMMAND [ARGS...]                                            */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define REFUSE(nr) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), \
                   BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS)

int main(int argc, char** argv) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      REFUSE(SYS_splice),
      REFUSE(SYS_tee),
      REFUSE(SYS_vmsplice),
      REFUSE(SYS_sync_file_range),
      REFUSE(SYS_copy_file_range),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (argc < 2) {
    printf("Usage: enosys COMMAND [ARGS...]\n");
    return 1;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("enosys: seccomp");
    return 1;
  }
  execvp(argv[1], argv + 1);
  perror("enosys: exec");
  return 127;
}
