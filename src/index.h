// The frame index: the entry record and its fields, the window onto the input
// index, the staging buffer of the output index, and counting and listing an
// index. Never touches the stream, the header or the cut list.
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

// Dashes of the rule under the listing's heading, and the more that HD adds.
enum { kRuleSD = 112, kRuleHDExtra = 27 };

// One index entry exactly as the file holds it (little-endian); an SD entry is
// its first 32 bytes. Fields are read and written only through the accessors.
struct Frame {
  unsigned char bytes[kFrameDataSizeHD];
};

// Size of the entries in force: 32 until a header with the HD mark is read,
// then 64 for the rest of the run. Written by the header reader.
extern uint32_t g_frameDataSize;

// The input index open now, or null. Opened and closed by the driver, once per
// input; after opening it the driver empties the window (ResetInputWindow).
extern FILE* g_indexFramesFh;
// Entries of the current input that the job uses: set by the driver from the
// count (or a timeslip section's end), renewed by the standard-input commands.
extern int g_numFrameEntriesIn;
// The input window: entries g_frameBufferInStart .. + g_frameBufferInCnt - 1
// of the open input index, in g_frameDataInBuffer.
extern unsigned char g_frameDataInBuffer[kFrameBufferSize];
extern int g_frameBufferInStart;
extern int g_frameBufferInCnt;

// The output index: its file (opened by the driver), its name for failure
// lines, the staging buffer and its first entry number, the entries made so
// far (the number of the next), and the entries the writes handed to the file.
extern FILE* g_fhOutNts;
extern char g_outNtsName[kMaxPath];
extern unsigned char g_frameDataOutBuffer[kFrameBufferSize];
extern int g_frameBufferOutStart;
extern int g_numFrameEntriesOut;
extern uint32_t g_OutNtsCount;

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

// Empties the input window, so that the next request reads the index open now.
void ResetInputWindow();

// Entry i of the open input index, read through the window: a request outside
// the window refills it from entry i - 20 (at least 0) with up to 4096 entries.
// An entry at or past the end of the index reads as 64 zero bytes. The address
// is valid until the next call. Ends the run with "GetFrameDataIn called with
// invalid data" when i is negative or no index is open.
Frame* GetFrameDataIn(int i);

// Reads up to maxSize entries from entry startFrame of the open input index
// into frameDataBuffer (after the timeslip header with "-TSR"); returns the
// whole entries read (0 on a read error), or -1 when no input index is open.
int ReadIndexFrames(FILE* fh, void* frameDataBuffer, int startFrame,
                    int maxSize);

// The entries of the open index fh. dump false: counted from the file's size
// now (less the timeslip header with "-TSR"; a partial entry and a timeslip
// index shorter than its header count nothing), without reading the index.
// dump true: the whole index is listed as a table on standard output, block by
// block through the window, with HD columns when 64-byte entries are in force,
// and the entries listed are counted.
int CountIndexFrames(FILE* fh, bool dump);

// The slot for output entry i, from g_frameBufferOutStart to that + 4096; asking
// for the last of these first writes the full buffer to g_fhOutNts. Ends the run
// with "GetFrameDataOut called with non sequential frame" outside that range,
// and with "Write failure on %s\n" when the output index refuses the block.
Frame* GetFrameDataOut(int i);

// Writes the staged output entries to g_fhOutNts and counts them in
// g_OutNtsCount. Ends the run with "Write failure on %s\n" when the write fails.
void FlushFrameDataOut();
