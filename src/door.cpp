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

// Whether path names an existing file, its status then in *st. Ends the run
// with "Can't open %s\n" when that can't be told (a disk error, no right to
// look): a check that took such a name for a missing file could let an
// output be an input.
static bool LookedUp(const char* path, struct stat* st) {
  if (stat(path, st) == 0) return true;
  // A name longer than its file system takes names nothing.
  if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
  Fatal("Can't open %s\n", path);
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
// where either does not exist.
static bool SameDirectory(const char* dirA, const char* dirB) {
  struct stat a, b;
  if (!LookedUp(dirA, &a) || !LookedUp(dirB, &b)) return strcmp(dirA, dirB) == 0;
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
  // Block after block: a directory of many recordings holds more entries
  // than one read gives. A failed read ends the search unfound.
  while (!found && (got = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got && !found;) {
      uint16_t length;
      memcpy(&length, entries + at + kDirentLength, sizeof length);
      found = strcmp(reinterpret_cast<const char*>(entries + at + kDirentName), name) == 0;
      at += length;
    }
  }
  // Only read: its close changes nothing the job writes or reports.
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
  bool existsA = LookedUp(a, &fileA);
  bool existsB = LookedUp(b, &fileB);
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
enum { kOutTS, kOutNts, kOutHmt, kOutFiles };

// The name beside name, where a replacing job writes that file.
static FilePath PartName(const FilePath& name) {
  FilePath part;
  snprintf(part.text, sizeof part.text, "%s%s", name.text, kPartEnding);
  return part;
}

// Whether path names a regular file, and whether it names anything else.
static bool RegularFileNamed(const char* path) {
  struct stat st;
  return LookedUp(path, &st) && S_ISREG(st.st_mode);
}
static bool OtherFileNamed(const char* path) {
  struct stat st;
  return LookedUp(path, &st) && !S_ISREG(st.st_mode);
}

// Whether the recording base is under its names: any of its three files a
// regular file. A job for it replaces it.
static bool RecordingNamed(const char* base) {
  for (const char* extension : kExtensions)
    if (RegularFileNamed(FileName(base, extension).text)) return true;
  return false;
}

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
  bool replacing = RecordingNamed(outName);
  for (const char* outExtension : kExtensions) {
    FilePath out = FileName(outName, outExtension);
    FilePath part = PartName(out);
    CheckNameFits(out.text);
    if (replacing) CheckNameFits(part.text);
    for (int input = 0; input < inputs; input++) {
      for (const char* inExtension : kExtensions) {
        FilePath in = FileName(inNames[input], inExtension);
        CheckNameFits(in.text);
        if (SameFileName(in.text, out.text)) Fatal("Output would overwrite input %s\n", in.text);
        if (SameFileName(in.text, part.text)) Fatal("Output would overwrite input %s\n", in.text);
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

// The door's state: the output's names and those beside them, which of
// them the job writes, their descriptors until they are handed over, and
// what the job holds and has made. Set by PrepareOutput, read by the door's
// finishers and PutOutputInPlace.
struct Door {
  FilePath name[kOutFiles];
  FilePath part[kOutFiles];
  bool replacing;            // an earlier recording is under the names
  bool beside[kOutFiles];    // file k is written under part[k], renamed at the end
  int fd[kOutFiles];         // file k as it is written, until it is a stream; -1
  bool created[kOutFiles];   // name[k] was created by this job
  int nameFd;                // NAME.ts while the door holds it open; -1
  struct stat nameFile;      // the file NAME.ts gave when its lock was taken
  bool heldName;             // the lock of NAME.ts was taken (or there is none)
  bool heldBeside;           // a replacing job holds the stream beside (or there is no lock)
  bool createdBeside;        // it created that stream, while it held NAME.ts
  int besideLock;            // its own descriptor on the stream beside; -1
  bool handedOver;           // the files are emptied and handed over
  bool renamed;              // a rename was made: nothing is removed any more
};
static Door s_door;

// The file k is written to.
static const char* Written(int k) {
  return s_door.beside[k] ? s_door.part[k].text : s_door.name[k].text;
}

// Removes the files a replacing job wrote beside the earlier recording, and
// the empty NAME.ts it made for its lock where that recording had no
// stream; the stream beside goes last, since its lock keeps another job from
// the names meanwhile. A stream beside that the job created while it held
// NAME.ts is its own even before its lock is taken: no other job had it.
// Nothing once a rename was made: the files still beside then hold the rest
// of the new recording.
static void RemoveBeside() {
  Door& d = s_door;
  if (d.renamed) return;
  if (d.heldBeside) {
    if (d.beside[kOutNts]) unlink(d.part[kOutNts].text);
    if (d.beside[kOutHmt]) unlink(d.part[kOutHmt].text);
  }
  struct stat now;
  if (d.heldName && d.created[kOutTS] && stat(d.name[kOutTS].text, &now) == 0 &&
      SameFile(now, d.nameFile))
    unlink(d.name[kOutTS].text);
  if ((d.heldBeside || d.createdBeside) && d.beside[kOutTS]) unlink(d.part[kOutTS].text);
}

// Removes the files a job that found no earlier recording created under the
// output's names, NAME.ts (whose lock it holds) last.
static void RemoveCreated() {
  Door& d = s_door;
  if (!d.heldName) return;
  for (int k = kOutFiles - 1; k >= 0; k--)
    if (d.created[k]) unlink(d.name[k].text);
}

// Closes the descriptors the door still holds itself, the lock of the
// stream beside among them.
static void CloseDoorFiles() {
  Door& d = s_door;
  for (int& fd : d.fd) {
    if (fd >= 0 && fd != d.nameFd) close(fd);
    fd = -1;
  }
  if (d.nameFd >= 0) close(d.nameFd);
  d.nameFd = -1;
  if (d.besideLock >= 0) close(d.besideLock);
  d.besideLock = -1;
}

// The door's first finisher: a job refused or stopped at the door leaves no
// file of its own behind. Once the files are handed over, a job that found
// no earlier recording leaves what it wrote, and a replacing job's files
// wait for RemoveUnfinishedReplacement.
static void RemoveRefusedOutputs() {
  if (s_door.handedOver) return;
  if (s_door.replacing) {
    RemoveBeside();
  } else {
    RemoveCreated();
  }
  CloseDoorFiles();
}

// The door's last finisher, after the copier's has ended the files beside:
// a replacing job that ends early leaves the earlier recording as it was.
static void RemoveUnfinishedReplacement() {
  RemoveBeside();
  CloseDoorFiles();
}

// Opens path for writing as output file k (the stream also for reading),
// created when missing, without emptying it; sets *created when this call
// created it. Ends the run with "Can't open %s\n".
static int OpenOutputFile(const char* path, int k, bool* created) {
  int access = k == kOutTS ? O_RDWR : O_WRONLY;
  int fd = open(path, access | O_CREAT | O_EXCL, 0666);
  *created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open(path, access);
  if (fd < 0) Fatal("Can't open %s\n", path);
  return fd;
}

// Whether the file open on fd (named path) is a regular file. Ends the run
// with "Can't open %s\n" when that can't be told.
static bool RegularFile(int fd, const char* path) {
  struct stat st;
  if (fstat(fd, &st) != 0) Fatal("Can't open %s\n", path);
  return S_ISREG(st.st_mode);
}

// Takes the lock of the file open on fd (named path): another job holding
// it ends the run with "Output in use: %s\n" (NAME.ts). A file system
// without locks gives none, and the job goes on. Ends the run with "Can't
// open %s\n" when the lock fails otherwise.
static void Lock(int fd, const char* path) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK) Fatal("Output in use: %s\n", s_door.name[kOutTS].text);
  if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return;
  Fatal("Can't open %s\n", path);
}

// Whether path still names the file open on fd, whose status goes into
// *st: a job that finished while this one opened it may have given the name
// to its own file. Ends the run with "Can't open %s\n" when that can't be
// told.
static bool StillNamed(const char* path, int fd, struct stat* st) {
  struct stat named;
  if (fstat(fd, st) != 0) Fatal("Can't open %s\n", path);
  return LookedUp(path, &named) && SameFile(*st, named);
}

// Opens NAME.ts (created when missing) and takes the output's lock on it;
// then decides whether the job replaces an earlier recording, and which of
// its files it writes beside. The lock of a file another job has just given
// the name to is no lock on the output: "Output in use: %s\n".
static void TakeNameLock() {
  Door& d = s_door;
  const char* path = d.name[kOutTS].text;
  d.nameFd = OpenOutputFile(path, kOutTS, &d.created[kOutTS]);
  d.fd[kOutTS] = d.nameFd;
  bool regular = RegularFile(d.nameFd, path);
  if (regular) {
    Lock(d.nameFd, path);
    if (!StillNamed(path, d.nameFd, &d.nameFile)) Fatal("Output in use: %s\n", path);
  }
  d.heldName = true;
  d.replacing = (regular && !d.created[kOutTS]) || RegularFileNamed(d.name[kOutNts].text) ||
                RegularFileNamed(d.name[kOutHmt].text);
  d.beside[kOutTS] = d.replacing && regular;
  for (int k = kOutNts; k < kOutFiles; k++)
    d.beside[k] = d.replacing && !OtherFileNamed(d.name[k].text);
}

// A replacing job opens the stream beside (a leftover of a job killed before
// its renames is taken over), locks it, keeps a descriptor of its own for
// that lock and looks again that both names give the files it locked; then
// lets NAME.ts go, whose file stays as it is until the renames. Ends the
// run as TakeNameLock.
static void TakeBesideLock() {
  Door& d = s_door;
  if (!d.replacing) return;
  if (!d.beside[kOutTS]) {
    // A device for a stream: nothing to lock, the files beside are the job's.
    d.heldBeside = true;
    return;
  }
  const char* path = d.part[kOutTS].text;
  int fd = OpenOutputFile(path, kOutTS, &d.createdBeside);
  d.fd[kOutTS] = fd;
  Lock(fd, path);
  struct stat beside, stream;
  if (!StillNamed(path, fd, &beside) || !StillNamed(d.name[kOutTS].text, d.nameFd, &stream))
    Fatal("Output in use: %s\n", d.name[kOutTS].text);
  d.heldBeside = true;
  d.besideLock = dup(fd);
  if (d.besideLock < 0) Fatal("Can't open %s\n", path);
  int nameFd = d.nameFd;
  d.nameFd = -1;
  if (close(nameFd) != 0) Fatal("Can't open %s\n", d.name[kOutTS].text);
}

// Output file k's descriptor as a stream of the C library, made before any
// file is emptied. Ends the run with "Can't open %s\n".
static FILE* Stream(int k, const char* mode) {
  FILE* fh = fdopen(s_door.fd[k], mode);
  if (fh == nullptr) Fatal("Can't open %s\n", Written(k));
  s_door.fd[k] = -1;
  return fh;
}

// Empties output file k where it is a regular file (a device is left as it
// is). Ends the run with "Can't open %s\n".
static void Empty(FILE* fh, int k) {
  int fd = fileno(fh);
  if (RegularFile(fd, Written(k)) && ftruncate(fd, 0) != 0) Fatal("Can't open %s\n", Written(k));
}

void PrepareOutput(const char* outName, bool stripEPG) {
  Door& d = s_door;
  d = Door{};
  for (int k = 0; k < kOutFiles; k++) {
    d.name[k] = FileName(outName, kExtensions[k]);
    d.part[k] = PartName(d.name[k]);
    d.fd[k] = -1;
  }
  d.nameFd = -1;
  d.besideLock = -1;
  AddFinisher(RemoveRefusedOutputs);
  TakeNameLock();
  TakeBesideLock();
  for (int k = kOutNts; k < kOutFiles; k++) d.fd[k] = OpenOutputFile(Written(k), k, &d.created[k]);
  int ringSpare = dup(d.fd[kOutTS]);
  if (ringSpare < 0) Fatal("Can't open %s\n", Written(kOutTS));
  // A job stopped at the door leaves no file of its own.
  StopIfSignalled();
  FILE* fhTSOut = Stream(kOutTS, "wb+");
  FILE* fhOutNts = Stream(kOutNts, "wb");
  FILE* fhOutHMT = Stream(kOutHmt, "wb");
  d.nameFd = -1;
  Empty(fhTSOut, kOutTS);
  Empty(fhOutNts, kOutNts);
  Empty(fhOutHMT, kOutHmt);
  if (close(ringSpare) != 0) Fatal("Can't open %s\n", Written(kOutTS));
  // Handed over once the copier has its stream: a ring that can't start
  // leaves no file of the job's, as a refusal at the door.
  StartOutput(fhTSOut, d.name[kOutTS].text, stripEPG);
  d.handedOver = true;
  if (d.replacing) AddFinisher(RemoveUnfinishedReplacement);
  // Index files move in whole blocks of entries; a stream buffer of their own
  // would only split each block into more calls.
  setvbuf(fhOutNts, nullptr, _IONBF, 0);
  StartOutputIndex(fhOutNts, d.name[kOutNts].text);
  StartOutputHeader(fhOutHMT, d.name[kOutHmt].text);
  initHeader(stripEPG ? kShrunkStripped : kShrunkKept);
  WriteHeader(0);
}

// Syncs the directory of the output's names. One that can't be opened for
// reading (no right to read it) or can't be synced at all is passed over.
// Ends the run with "Write failure on %s\n" (the directory).
static void SyncDirectory() {
  char dir[kMaxPath];
  SplitPath(s_door.name[kOutTS].text, dir);
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0 && errno == EACCES) return;
  if (fd < 0) Fatal("Write failure on %s\n", dir);
  bool synced = fsync(fd) == 0 || errno == EINVAL;
  // Only read: its close changes nothing the job writes or reports.
  close(fd);
  if (!synced) Fatal("Write failure on %s\n", dir);
}

void PutOutputInPlace() {
  Door& d = s_door;
  for (int k = 0; k < kOutFiles; k++) {
    if (!d.beside[k]) continue;
    if (rename(d.part[k].text, d.name[k].text) != 0) Fatal("Write failure on %s\n", d.name[k].text);
    d.renamed = true;
  }
  // Renamed: another job may take the output now. The lock's descriptor
  // never wrote a byte; its close changes nothing.
  if (d.besideLock >= 0) close(d.besideLock);
  d.besideLock = -1;
  SyncDirectory();
}
