// The door of a cutting job: a recording's file names, the checks of the
// job's names (each fits its directory, no output is an input by any
// spelling), and the three outputs opened, locked, emptied and handed over.
// Never reads or writes a recording's bytes, and never opens an input.
#pragma once

#include "base.h"

// Bytes of directory entries read at a time when a name's spelling is looked
// up, and where the entry's length and name lie in each (the kernel's
// getdents64 record).
enum { kDirectoryBlock = 4096, kDirentLength = 16, kDirentName = 19 };

// One file name of a recording, built by its user and kept as long as it is
// needed: no name is shared through a buffer that the next name refills.
struct FilePath {
  char text[kMaxPath];
};

// base.extension. Base names are checked against kMaxBaseName when they are
// read, so every name fits; ends the run with "Name too long: %s\n" (the
// base name) should one not.
FilePath FileName(const char* base, const char* extension);

// Every file name of the job (the recording outName and the inputs
// recordings inNames) fits its directory, and no output file is one of the
// input files, or will be one: opening it would empty it. Reads the
// directories only. Ends the run, before anything is created, with "Name too
// long: %s\n" (a name longer than its file system takes) or "Output would
// overwrite input %s\n" (the same file, or the same entry spelt another way
// where the directory folds case, or the same name in the same directory
// when neither exists yet).
void CheckFileNames(const char* outName, const char (*inNames)[kMaxPath], int inputs);

// The cut list (cutList, "" for none) is an input, the file of "-saveCuts"
// (saveCuts, "" for none) an output: no output file of the recording outName
// ("" for none) may be the cut list, and the saved cuts' file must fit its
// directory and be no input file of the job nor the cut list. Reads the
// directories only. Ends the run, before anything is created, with "Name too
// long: %s\n" or "Output would overwrite input %s\n".
void CheckCutListNames(const char* cutList, const char* saveCuts, const char* outName,
                       const char (*inNames)[kMaxPath], int inputs);

// Opens all three output files of the recording outName (created when
// missing) before it empties any, locks the stream, with the descriptor the
// staging ring needs kept free for it; adds the door's finisher, so that a
// refusal, or a stopping signal that came by then, removes only the files the
// job created. Then empties them and hands each over to the module that
// writes and closes it: the stream to the copier (EPG chunks dropped when
// stripEPG), the index to the index module, the header to the header module,
// which prepares and writes it at once. Ends the run with "Can't open %s\n",
// "Output in use: %s\n" (another job holds the stream's lock) or "Stopped by
// SIGTERM\n" (SIGINT, SIGHUP).
void PrepareOutput(const char* outName, bool stripEPG);
