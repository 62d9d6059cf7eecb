// The door of a cutting job: a recording's file names, the checks of the
// job's names (each fits its directory, no output is an input by any
// spelling), the output's lock, the three outputs opened, emptied and handed
// over, and at the end of a job that replaces an earlier recording the new
// files given its names. Never reads or writes a recording's bytes, and never
// opens an input.
//
// A job whose output names no recording yet writes its files under the
// output's names, so that a recording followed with -stdin can be watched as
// it grows. Where any of NAME.ts, NAME.nts and NAME.hmt is a regular file (an
// earlier recording), the job writes beside it, under NAME.ts.part,
// NAME.nts.part and NAME.hmt.part (names no recording has: every file of a
// recording ends in .ts, .nts or .hmt), and only the finished job renames them
// over the earlier files, the stream and the index before the header. A name
// that holds something other than a regular file (a device) is written where
// it is, never replaced.
//
// The output's lock is flock on the file named NAME.ts, which the job opens,
// or creates, first: no output file is created, emptied or removed before the
// job holds it and has seen that the name still gives the file it locked. A
// replacing job also locks the stream it writes beside and keeps that lock to
// its end, since its renames give that file the name NAME.ts.
#pragma once

#include "base.h"

// Bytes of directory entries read at a time when a name's spelling is looked
// up, and where the entry's length and name lie in each (the kernel's
// getdents64 record).
enum { kDirectoryBlock = 4096, kDirentLength = 16, kDirentName = 19 };

// The ending of the names a replacing job writes beside the earlier
// recording, and the bytes a name buffer needs for it: a name that fits
// kMaxPath with its extension also fits with the ending.
inline constexpr char kPartEnding[] = ".part";
enum { kMaxPartPath = kMaxPath + sizeof kPartEnding - 1 };

// One file name of a recording, built by its user and kept as long as it is
// needed: no name is shared through a buffer that the next name refills.
struct FilePath {
  char text[kMaxPartPath];
};

// base.extension. Base names are checked against kMaxBaseName when they are
// read, so every name fits; ends the run with "Name too long: %s\n" (the
// base name) should one not.
FilePath FileName(const char* base, const char* extension);

// Every file name of the job (the recording outName and the inputs
// recordings inNames) fits its directory, and no output file, nor a file a
// replacing job writes beside one, is one of the input files, or will be one:
// opening it would empty it. The names beside the outputs are held against
// their directory's limit only where an output file exists already (the job
// will write them). Reads the directories only. Ends the run, before
// anything is created, with "Name too long: %s\n" (a name longer than its
// file system takes) or "Output would overwrite input %s\n" (the same file,
// or the same entry spelt another way where the directory folds case, or the
// same name in the same directory when neither exists yet).
void CheckFileNames(const char* outName, const char (*inNames)[kMaxPath], int inputs);

// The cut list (cutList, "" for none) is an input, the file of "-saveCuts"
// (saveCuts, "" for none) an output: no output file of the recording outName
// ("" for none) may be the cut list, and the saved cuts' file must fit its
// directory and be no input file of the job nor the cut list. Reads the
// directories only. Ends the run, before anything is created, with "Name too
// long: %s\n" or "Output would overwrite input %s\n".
void CheckCutListNames(const char* cutList, const char* saveCuts, const char* outName,
                       const char (*inNames)[kMaxPath], int inputs);

// Takes the lock of the recording outName and opens its three files (those
// beside it when it replaces an earlier recording), created when missing,
// with the descriptor the staging ring needs kept free for it, before it
// empties any; adds the door's finisher, so that a refusal, or a stopping
// signal that came by then, removes only the files the job created, and only
// while it holds the lock. Then empties them and hands each over to the
// module that writes and closes it: the stream to the copier (EPG chunks
// dropped when stripEPG), the index to the index module, the header to the
// header module, which prepares and writes it at once. Their failure lines
// name the output's own files. A replacing job adds a second finisher, run
// after the copier's: when the job ends early, whatever the moment before its
// renames, the files it wrote beside the earlier recording are removed and
// the earlier recording is left as it was. Ends the run with "Can't open
// %s\n" (the file the door opens, or the descriptor it takes, failing),
// "Output in use: %s\n" (NAME.ts: another job holds the lock, or gave the
// name to another file while this one opened it) or "Stopped by SIGTERM\n"
// (SIGINT, SIGHUP).
void PrepareOutput(const char* outName, bool stripEPG);

// For a finished job whose three files are synced and closed (the stream may
// still be open): a replacing job's files beside the earlier recording take
// its names, the stream first, then the index, then the header; then the
// directory is synced, so that the names are on the disk before the job's
// last line. A failed rename ends the run with "Write failure on %s\n" (the
// output file's name): after the stream's rename the files not yet renamed
// stay under their names beside. A failed sync of the directory (one that
// can be synced at all) ends it with "Write failure on %s\n" (the
// directory).
void PutOutputInPlace();
