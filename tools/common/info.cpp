/*
 * Walks the arguments in order, and the first help or version word found decides what is printed;
 * later ones are not looked at.
 */
#include "info.h"

#include <cstdio>

#include "base.h"

bool PrintedToolInfo(int argc, char** argv, const char* name, const char* usage, const char* help) {
  for (int i = 1; i < argc; ++i) {
    if (SameWord(argv[i], "--version")) {
      printf("%s %s\n", name, TRIMWELL_VERSION);
      return true;
    }
    if (SameWord(argv[i], "-h") || SameWord(argv[i], "--help")) {
      printf("%s%s", usage, help);
      return true;
    }
  }
  return false;
}
