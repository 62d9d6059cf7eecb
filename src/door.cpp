#include "door.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "copier.h"
#include "header.h"
#include "index.h"

FilePath FileName(const char* base, const char* extension) {
  FilePath path;
  if (snprintf(path.text, sizeof path.text, "%s.%s", base, extension) >= kMaxPath)
    Fatal("Name too long: %s\n", base);
  return path;
}

static bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory part of path (".", when it has none) into dir; returns its
// last part.
static const char* SplitPath(const char* path, char (&dir)[kMaxPath]) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(dir, sizeof dir, ".");
    return path;
  }
  snprintf(dir, sizeof dir, "%.*s", slash == path ? 1 : static_cast<int>(slash - path), path);
  return slash + 1;
}

// Whether directories dirA and dirB are one: the same file, or the same name
// where either can't be looked up.
static bool SameDirectory(const char* dirA, const char* dirB) {
  struct stat a, b;
  if (stat(dirA, &a) != 0 || stat(dirB, &b) != 0) return strcmp(dirA, dirB) == 0;
  return SameFile(a, b);
}

// Whether directory dir holds an entry spelt exactly name. A directory that
// can't be read holds none: a name it resolves is then taken for another
// spelling of an entry, and the job refuses rather than risk an input.
static bool Listed(const char* dir, const char* name) {
  static unsigned char entries[kDirectoryBlock];
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool found = false;
  long got;
  while (!found && (got = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got && !found;) {
      uint16_t length;
      memcpy(&length, entries + at + kDirentLength, sizeof length);
      found = strcmp(reinterpret_cast<const char*>(entries + at + kDirentName), name) == 0;
      at += length;
    }
  }
  close(fd);
  return found;
}

// Whether two existing files named nameA and nameB in directory dir are one
// entry under two spellings: names that differ only in case, one of which
// the directory does not list as it is spelt (it only resolves because the
// file system folds case, whatever inode numbers its driver reports).
static bool FoldedAlike(const char* dir, const char* nameA, const char* nameB) {
  if (strcmp(nameA, nameB) == 0 || strcasecmp(nameA, nameB) != 0) return false;
  return !Listed(dir, nameA) || !Listed(dir, nameB);
}

// Whether paths a and b name one file: the same file, or one entry spelt two
// ways, when both exist; the same name in the same directory when neither
// does yet.
static bool SameFileName(const char* a, const char* b) {
  struct stat fileA, fileB;
  bool existsA = stat(a, &fileA) == 0;
  bool existsB = stat(b, &fileB) == 0;
  if (existsA != existsB) return false;
  if (existsA && SameFile(fileA, fileB)) return true;
  char dirA[kMaxPath], dirB[kMaxPath];
  const char* nameA = SplitPath(a, dirA);
  const char* nameB = SplitPath(b, dirB);
  if (!SameDirectory(dirA, dirB)) return false;
  return existsA ? FoldedAlike(dirA, nameA, nameB) : strcmp(nameA, nameB) == 0;
}

// A recording's files, in the order the door opens a job's outputs.
static const char* const kExtensions[] = {"ts", "nts", "hmt"};

// Ends the run with "Name too long: %s\n" when the last part of path is
// longer than its directory's file system takes (a limit that can't be
// learnt is none): an output half created, or an input that only fails at
// its setup, would follow.
static void CheckNameFits(const char* path) {
  char dir[kMaxPath];
  const char* name = SplitPath(path, dir);
  long limit = pathconf(dir, _PC_NAME_MAX);
  if (limit > 0 && strlen(name) > static_cast<size_t>(limit)) Fatal("Name too long: %s\n", path);
}

void CheckFileNames(const char* outName, const char (*inNames)[kMaxPath], int inputs) {
  for (const char* outExtension : kExtensions) {
    FilePath out = FileName(outName, outExtension);
    CheckNameFits(out.text);
    for (int input = 0; input < inputs; input++) {
      for (const char* inExtension : kExtensions) {
        FilePath in = FileName(inNames[input], inExtension);
        CheckNameFits(in.text);
        if (SameFileName(in.text, out.text)) Fatal("Output would overwrite input %s\n", in.text);
      }
    }
  }
}

void CheckCutListNames(const char* cutList, const char* saveCuts, const char* outName,
                       const char (*inNames)[kMaxPath], int inputs) {
  bool list = cutList[0] != '\0';
  for (const char* extension : kExtensions)
    if (list && outName[0] != '\0' && SameFileName(cutList, FileName(outName, extension).text))
      Fatal("Output would overwrite input %s\n", cutList);
  if (saveCuts[0] == '\0') return;
  CheckNameFits(saveCuts);
  if (list && SameFileName(cutList, saveCuts)) Fatal("Output would overwrite input %s\n", cutList);
  for (int input = 0; input < inputs; input++) {
    for (const char* extension : kExtensions) {
      FilePath in = FileName(inNames[input], extension);
      if (SameFileName(in.text, saveCuts)) Fatal("Output would overwrite input %s\n", in.text);
    }
  }
}

// The three output files at the door: their names, descriptors, and whether
// this job created each one. Until they are emptied, a refusal removes the
// created ones and leaves the others as they were.
enum { kOutTS, kOutNts, kOutHmt, kOutFiles };
struct Door {
  FilePath name[kOutFiles];
  int fd[kOutFiles];
  bool created[kOutFiles];
  bool emptied;
};
static Door s_door;

// The door's finisher: a job refused before its outputs were emptied leaves
// no file of its own behind.
static void RemoveCreatedOutputs() {
  if (s_door.emptied) return;
  for (int k = 0; k < kOutFiles; k++)
    if (s_door.created[k]) unlink(s_door.name[k].text);
}

// Opens output file k for writing (the stream also for reading), created
// when missing, without emptying it. Ends the run with "Can't open %s\n".
static void OpenOutputFile(int k) {
  const char* path = s_door.name[k].text;
  int access = k == kOutTS ? O_RDWR : O_WRONLY;
  int fd = open(path, access | O_CREAT | O_EXCL, 0666);
  s_door.created[k] = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open(path, access);
  if (fd < 0) Fatal("Can't open %s\n", path);
  s_door.fd[k] = fd;
}

// Takes this job's lock on the output stream: a second job for the same
// output stops with "Output in use: %s\n" and changes nothing. Only a
// regular file is locked (a device is not), and a file system without locks
// gives none.
static void LockStream() {
  int fd = s_door.fd[kOutTS];
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    Fatal("Output in use: %s\n", s_door.name[kOutTS].text);
}

// Empties the regular output files (a device is left as it is) and hands
// each over as a stream. Ends the run with "Can't open %s\n".
static FILE* EmptiedOutput(int k, const char* mode) {
  int fd = s_door.fd[k];
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  FILE* fh = nullptr;
  if (!regular || ftruncate(fd, 0) == 0) fh = fdopen(fd, mode);
  if (fh == nullptr) Fatal("Can't open %s\n", s_door.name[k].text);
  return fh;
}

void PrepareOutput(const char* outName, bool stripEPG) {
  s_door = Door{};
  AddFinisher(RemoveCreatedOutputs);
  for (int k = 0; k < kOutFiles; k++) {
    s_door.name[k] = FileName(outName, kExtensions[k]);
    OpenOutputFile(k);
  }
  LockStream();
  int ringSpare = dup(s_door.fd[kOutTS]);
  if (ringSpare < 0) Fatal("Can't open %s\n", s_door.name[kOutTS].text);
  // A job stopped before it began leaves the earlier output as it was.
  StopIfSignalled();
  FILE* fhTSOut = EmptiedOutput(kOutTS, "wb+");
  FILE* fhOutNts = EmptiedOutput(kOutNts, "wb");
  FILE* fhOutHMT = EmptiedOutput(kOutHmt, "wb");
  s_door.emptied = true;
  close(ringSpare);
  StartOutput(fhTSOut, s_door.name[kOutTS].text, stripEPG);
  // Index files move in whole blocks of entries; a stream buffer of their own
  // would only split each block into more calls.
  setvbuf(fhOutNts, nullptr, _IONBF, 0);
  StartOutputIndex(fhOutNts, s_door.name[kOutNts].text);
  StartOutputHeader(fhOutHMT, s_door.name[kOutHmt].text);
  initHeader(stripEPG ? kShrunkStripped : kShrunkKept);
  WriteHeader(0);
}
