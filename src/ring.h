// The staging ring: stream data read by position into the ring and written to
// the output from where it was read, in loads of kOutStreamBufferSize bytes,
// and the order in which a consistent moment of the output reaches the disk
// (the stream, then the index, then the header: CommitToDisk). Never decides
// which bytes go out; that is the copier's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "format.h"

// Most bytes one FillWindow call may ask for: a block of stream data.
enum { kCopyBufferChunks = 1000 };
enum { kCopyBufferSize = kCopyBufferChunks * kTSChunkSize };
// Bytes of each write of the output stream: the stream data leaves in loads
// of this size, as through a stream buffer of this size.
enum { kOutStreamBufferSize = 262144 };
// Chunks of the ring: room for a waiting load, a whole block being read and
// the dropped chunks in between. A multiple of the chunk size, so no chunk
// straddles its end.
enum { kRingChunks = 2816 };
enum { kRingSize = kRingChunks * kTSChunkSize };
// Stretches of the ring a load may wait in before they are moved together.
enum { kMaxOutPieces = 256 };
// Stream bytes handed over between two commits of the output to the disk at
// the progress marks (CommitDue): each commit waits for the disk twice (the
// stream's sync and the index's), about 0.15 s on a hard disk that seeks
// between input and output. A commit at every one of a job's 80 marks more
// than doubled a 478 MB cut's time there; one every 128 MiB costs it 7 %
// (docs/performance.md), and a power cut then loses at most the last 128 MiB
// of the output's frames.
enum { kCommitStreamBytes = 128 << 20 };

// Starts an empty ring writing to its own duplicate of fhOut's file, and adds
// the ring's finisher (base.h), so that the bytes still waiting when the run
// ends on a fatal condition are written then, as a stream's buffer is flushed,
// even where fhOut has been closed meanwhile. The window is forgotten, and the
// bytes are read into the ring until SetDirectWay says otherwise. The page
// cache is looked after (pagecache.h), except in the benchmark variant
// trimwell-cachekept, which leaves it to the kernel. A stopping signal
// unblocks the output's writes (UnblockAtStop). False when the duplicate
// can't be made: the ring then has no output, and every write (FlushRing of
// nothing too) is refused; the caller ends the run with "Write failure on
// %s\n" (the stream's name).
bool StartRing(FILE* fhOut);

// With bytesUnseen (nobody looks at the bytes handed over from here on) the
// direct way is taken: the bytes are not read into the ring but moved by the
// kernel from the input file to the output file when their load is written.
// Otherwise they are read into the ring, and always in the test variant
// trimwell-ring. The window is forgotten. Taking the ring with file pieces
// waiting reads them into the ring first (false when the input can't give
// them); leaving it moves the waiting pieces together into one: the pieces of
// a load are all of one way, or ring pieces ahead of file pieces.
bool SetDirectWay(bool bytesUnseen);

// Forgets the window's bytes not yet taken: a stream that is still being
// recorded may have grown since they were read, and another reader may have
// moved the input's read position.
void ForgetWindow();

// Points the window at byte position of the stream fh. Bytes already read from
// there on are taken as they are (the bytes skipped are left out); anywhere
// else a new window starts right behind the last waiting piece, on the
// stream's chunk grid.
void SeekWindow(FILE* fh, off_t position);

// Reads on until count bytes (at most kCopyBufferSize) from the window's place
// on are in the ring (the direct way: until the stream is known to hold them,
// reading nothing); false when the stream ends first or a read fails, and
// the window is forgotten then. Reads go by position, straight from the file
// into the ring: the stream's own buffer and position play no part, and the
// stream's end is looked for afresh each time (a recording in progress grows).
bool FillWindow(size_t count);

// Byte offset of the window's place, valid after FillWindow has brought in at
// least offset + 1 bytes, and never in the direct way; a chunk that starts on the stream's chunk grid lies
// whole in the ring. A byte changed there before it is handed over goes out
// changed; the input file is never written.
unsigned char* WindowAt(size_t offset);

// Hands window bytes [offset, offset + length) over to the output; a full load
// leaves in one write as soon as a byte beyond it comes. False when that
// write fails, or the kernel reports that written bytes did not reach the
// disk (pagecache.h). A call that a signal interrupts is made again, unless a
// stopping signal came: then the run ends with "Stopped by SIGTERM\n"
// (StopIfSignalled), as it does when the output refuses bytes after such a
// signal (its writes no longer wait then).
bool HandOver(size_t offset, size_t length);

// Takes count bytes of the window: its place moves on by count.
void TakeWindow(size_t count);

// Writes everything waiting, then tail (tailLength bytes from outside the
// ring), in one call. False when the write fails, or there is no output (see
// StartRing); a stopping signal ends the run as in HandOver.
bool FlushRing(const unsigned char* tail, size_t tailLength);

// Whether the last refusal of HandOver or FlushRing was the input's: in the
// direct way the stream's bytes are read only as they are moved, so a read
// error or a stream that shrank shows there. False after a refusal of the
// output, and at the start of each job.
bool RingInputFailed();

// Bytes handed over and not yet written.
size_t WaitingBytes();

// Bytes the output file took since StartRing, those of a write or a move
// that failed half-way included: where the stream's last byte written lies.
off_t RingBytesWritten();

// Everything waiting written (FlushRing), then the output stream synced to
// the disk (FileSynced): the stream's part of CommitToDisk, and what must
// come before a full block of index entries is written (NewFrameDataOut),
// so that the disk never holds an entry whose frame it lacks. False when the
// write or the sync fails (a stopping signal ends the run as in HandOver).
bool SyncRing();

// Puts a consistent moment of the output on the disk, in the order a power
// cut can't undo whatever order the kernel writes its pages back in: the
// stream's waiting bytes written and the stream synced (SyncRing), then the
// staged index entries written and the index synced (SyncFrameDataOut),
// then the header rewritten claiming lengthSeconds (WriteHeader). The disk
// then holds every frame of an entry before the entry, and every entry
// before a header that counts it. The header itself is not synced: a header
// that reaches the disk late claims entries that are there already. False,
// with the index and the header left alone, when the stream's bytes can't be
// written or synced (RingInputFailed tells whether the input failed; the
// caller names the frame); ends the run as SyncFrameDataOut and WriteHeader
// do when the index or the header fails.
bool CommitToDisk(uint32_t lengthSeconds);

// Whether kCommitStreamBytes of stream have been handed over since the last
// CommitToDisk (or since StartRing): a progress mark commits then.
bool CommitDue();

// Closes the ring's duplicate of the output file; nothing waits at exit.
// False when the last write-back request or the close fails (a failed close
// is a failed write): the caller ends the run with "Write failure on %s\n".
bool CloseRing();
