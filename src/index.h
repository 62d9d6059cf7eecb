// The frame index: the entry record and its fields, the input index file and
// the window onto it, the output index file and its staging buffer, and
// counting and listing an index. Never touches the stream, the header or the
// cut list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "base.h"
#include "format.h"

// Entries per block read of the input index and per write of the output index.
enum { kFrameBufferFrames = 4096 };
// Bytes of each index buffer: room for a full block of HD entries whatever the
// entry size in force, so a 64-byte record can be copied from any slot.
enum { kFrameBufferSize = kFrameBufferFrames * kFrameDataSizeHD };
// Where the input window starts before the first fetch: outside any request.
enum { kFrameBufferInEmpty = -262144 };
// Entries fetched before the one asked for, so that a step back stays inside.
enum { kFrameFetchBack = 20 };
// Entries a count reads at a time, into a buffer of its own.
enum { kCountBlockFrames = 256 };

// Dashes of the rule under the listing's heading, and the more that HD adds.
enum { kRuleSD = 112, kRuleHDExtra = 27 };

// One index entry exactly as the file holds it (little-endian); an SD entry is
// its first 32 bytes. Fields are read and written only through the accessors.
struct Frame {
  unsigned char bytes[kFrameDataSizeHD];
};

// Bytes of the entries in force: 32 until the driver has seen a header with
// the HD mark (UseHDEntries), then 64 for the rest of the run.
uint32_t FrameDataSize();

// From now on to the end of the run the index entries are HD (64 bytes). The
// driver calls it for a header that carries the HD mark; nothing else changes
// the entry size.
void UseHDEntries();

// Entries of the current input that the job uses.
int InputEntryCount();

// Sets the entries of the current input that the job uses: the driver's one
// way to change the count, at an input's setup (the count, or a timeslip
// section's end) and at a standard-input command's re-count.
void SetInputEntryCount(int count);

// A 32-bit field of an entry, decoded from its little-endian bytes.
uint32_t GetFrameField(const Frame* frame, FrameField field);
// Stores a 32-bit field of an entry as little-endian bytes.
void SetFrameField(Frame* frame, FrameField field, uint32_t value);
// The type bits of frameInfo (compare with kFrameTypeI/P/B).
uint32_t GetFrameType(const Frame* frame);
// The sequence header offset: the low 24 bits of frameInfo.
uint32_t GetSeqHeaderOffset(const Frame* frame);
// The frame's byte position in the stream: positionH:positionL.
off_t GetFramePosition(const Frame* frame);
// Stores pos as positionH (high 32 bits) and positionL (low 32 bits).
void SetFramePosition(Frame* frame, off_t pos);
// pos + bytes, wrapping around the 64-bit range instead of overflowing: a
// damaged index can hold any position.
off_t WrappedSum(off_t pos, uint64_t bytes);

// Opens path read-only as the input index, unbuffered (entries move in whole
// blocks), with an empty window. The index module owns the file until
// CloseInputIndex. Ends the run with "Can't open %s\n" or "Not a regular file:
// %s\n" (OpenInputFile).
void OpenInputIndex(const char* path);

// Closes the input index, if one is open; entries can't be read until the next
// OpenInputIndex.
void CloseInputIndex();

// Entry i of the open input index, read through the window: a request outside
// the window refills it from entry i - 20 (at least 0) with up to 4096 entries.
// An entry at or past InputEntryCount() that the index does not hold reads
// as 64 zero bytes. The address is valid until the next call. Ends the run
// with "GetFrameDataIn called with invalid data" when i is negative or no
// index is open, and with "Read failure on %s\n" (the index's name) when the
// read fails or an entry below InputEntryCount() can't be read (the index
// shrank under the job): such an entry is lost, never read as zero bytes.
Frame* GetFrameDataIn(int i);

// Reads up to maxSize entries from entry startFrame of the open input index
// into frameDataBuffer (after the timeslip header with "-TSR"); returns the
// whole entries read, or -1 when no input index is open. Leaves the window
// alone. An offset past 32 bits reads nothing. Ends the run with "Read
// failure on %s\n" when the file can't be positioned or the read fails (not
// at the end of the file).
int ReadIndexFrames(void* frameDataBuffer, int startFrame, int maxSize);

// The entries of the open input index that make a recording, counted now:
// the whole entries its size holds (less the timeslip header with "-TSR"; a
// partial entry and a timeslip index shorter than its header count nothing),
// up to the first entry that is no frame of the recording. That is an entry
// of all zero bytes (what a recorder's power cut leaves behind its last
// entry, and what a sparse index reads as), and outside "-TSR" one whose
// position is not past the previous entry's, or lies before the previous
// frame's end (position + size): a damaged index, whose entries from there on
// would name bytes the stream lacks or bytes counted twice. The entries are
// read (in blocks of kCountBlockFrames, the window left alone); a count of
// the same index again reads only what lies past the entries found sound
// before (a recording in progress grows), unless the file is now shorter.
// With "-DebugOutput" prints the file's size, the entry that ends the count
// (if any) and the count. Ends the run with "Read failure on %s\n" when the
// index can't be looked at or read.
int CountIndexFrames();

// Whether some process has the open input index open for writing
// (FileWriters); kWritersUnknown when no input index is open.
Writers InputIndexWriters();

// Lists the whole open input index as a table on standard output, block by
// block through the window, with HD columns when 64-byte entries are in force;
// returns the entries listed.
int ListIndexFrames();

// Starts the output index: fh (named name, for failure lines) is handed over
// to the index module, which writes and closes it; no entry is made yet. With
// fh null the entries are staged and never written. A stopping signal
// unblocks its writes (UnblockAtStop).
void StartOutputIndex(FILE* fh, const char* name);

// The slot for the next output entry, counted as made: entries go out in
// blocks of 4096, and making the first entry of a new block writes the full
// block before it. Ends the run with "Write failure on %s\n" when the output
// index refuses the block (or "Stopped by SIGTERM\n" when a stopping signal
// ended the write).
Frame* NewFrameDataOut();

// Output entries made so far.
int OutputEntryCount();

// Output entries handed to the file by the writes so far.
uint32_t OutputEntriesWritten();

// Writes the output entries staged and not yet written to the output index and
// counts them: afterwards the file holds every entry made so far. Called at
// the end of the job and before each rewrite of the header during the copy,
// so that the header never claims more than the index holds; the file gets
// the same bytes whatever the calls. Ends the run with "Write failure on
// %s\n" when the write fails (or as the stop, when a stopping signal ended
// it).
void FlushFrameDataOut();

// FlushFrameDataOut, then the output index synced to the disk (FileSynced),
// so that a header written after it claims no entry the disk lacks, however
// the kernel orders its write-back. Ends the run with "Write failure on %s\n"
// when the write or the sync fails.
void SyncFrameDataOut();

// Whether the next NewFrameDataOut writes a full block of entries: the
// stream bytes of those entries must be in the output first.
bool OutputBlockFull();

// For a job that stops early: writes the staged entries, from the first on,
// whose frames lie within the first streamEnd bytes of the output stream, up
// to the first that does not. After a write of the index that failed (then or
// before), writes nothing more and cuts the file back to the whole entries it
// took; after the index was closed (its sync or close failed), writes nothing.
// Returns the last entry the file holds whole (written now or before), the
// one the header may claim up to, or null when it holds none. Never ends the
// run.
const Frame* KeepOutputEntriesWithin(off_t streamEnd);

// Syncs the output index to the disk and closes it. Ends the run with "Write
// failure on %s\n" when the flush, the sync or the close fails (a failed close
// is a failed write); a file that can't be synced at all (a device) is only
// closed.
void CloseOutputIndex();

// Back to the state the program starts in, the entry size included, forgetting
// (not closing) any file: for the unit tests and fuzz targets, which run the
// program's parts many times in one process.
void ResetIndex();
