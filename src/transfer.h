// Moving stretches of an input stream to the output stream inside the kernel,
// without passing the bytes through the program's memory: splice through a
// pipe where the kernel and both files allow it, otherwise copy_file_range,
// otherwise a read and a write through a small bounce buffer. Decides nothing
// about which bytes go out; that is the ring's.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Bytes of the bounce buffer, the way of last resort (read, then write).
enum { kBounceSize = 65536 };
// Bytes the pipe of the splice way is asked to hold. A pipe holds whole pages
// or parts of them, a slot each, and its size is a power of two pages: a load
// of 256 KiB that starts anywhere in a page touches 65 pages, so a pipe of
// one load's size would move each load in two pairs of calls, the second for
// a few bytes into a page just written. Twice a load's size moves every load
// in one pair.
enum { kSplicePipeSize = 524288 };

// Every way is tried again, best first: called at the start of each job.
void StartTransfers();

// What became of a move: done, refused by the output (no space, a write
// error), or failed at the input (a read error, or the input no longer holds
// the bytes). What was written before a failure stays written.
enum MoveResult { kMoveDone, kMoveOutputRefused, kMoveInputFailed };

// Appends length bytes of inFd, from byte position on, to outFd at its file
// position, which moves on by the bytes written. Takes the first way that
// works: a way that the kernel or the two files refuse as such (no such call,
// files on different file systems, files of a kind the call does not take) is
// not tried again in the job, and the same bytes go the next way. An error of
// copy_file_range names neither file, so it counts as the output's; splice and
// the bounce buffer tell the two apart. A call that a signal interrupts is
// made again, unless a stopping signal came: then the run ends with "Stopped
// by SIGTERM\n" (StopIfSignalled), as it does when the output refuses bytes
// after such a signal. *moved (when moved is not null) gets the bytes the
// output took, those of a move that failed half-way included.
MoveResult MoveFileBytes(int inFd, off_t position, int outFd, size_t length, size_t* moved = nullptr);
