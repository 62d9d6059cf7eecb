// The recording header: the header images, the bookmarks to add, the HD flag,
// reading a header, preparing the output header and writing it. Never touches
// the stream or the cut list.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base.h"
#include "format.h"

// Tenths of a second per second: bookmarks and header times count seconds,
// cut times tenths.
enum { kTenthsPerSecond = 10 };

// The first input's header, edited into the output header; the scratch image
// for the later inputs' headers; the bytes read of the first header file.
extern unsigned char g_header[kMaxHeaderSize];
extern unsigned char g_tempheader[kMaxHeaderSize];
extern int g_headerSize;
// The bookmark count of the header read last, plus the bookmarks added.
extern int g_bookmarkCount;
// Bookmarks to add ("-addBookMark"), in command-line order. The option scan
// stores at most kMaxBookMarks and counts every one in g_newBookmarkCount.
extern uint32_t g_newBookmark[kMaxBookMarks];
extern int g_newBookmarkCount;
// The header read last carries the HD mark.
extern bool g_bHD;
// The first input's programme length as read from its header (end time less
// start time, times 10, 32-bit): the base of negative "-cut" times.
extern uint32_t g_firstLengthTenths;
// The output header file and its name, opened by the driver.
extern FILE* g_fhOutHMT;
extern char g_outHmtName[kMaxPath];

// Reads name.hmt (up to kMaxHeaderSize bytes) into buffer, prints its bookmark
// lines and its length line (and with "-DebugOutput" its PIDs), and sets
// g_bookmarkCount, g_bHD and, for HD, g_frameDataSize; reading into g_header
// also sets g_firstLengthTenths. Returns the bytes read. Ends the run with
// "Can't open %s\n" when the file can't be opened.
int ReadHeader(const char* name, unsigned char* buffer);

// Appends g_newBookmark behind the bookmarks of g_header and counts them. Ends
// the run with "Exceeded max bookmarks" (no line end) when the total would
// exceed kMaxBookMarks.
void AddNewBookMarks();

// Prepares g_header as the output header: resume position 0, bookmarks counted
// only when some were added, the not-timeslip flags set, an empty title filled
// from the alternative title.
void initHeader();

// Sets end time = start time + length and duration = length (seconds) in
// g_header and writes its first g_headerSize bytes at the start of fh, flushed.
// Returns the bytes written. Ends the run with "Write failure on %s\n" when the
// write or the flush fails.
int WriteHeader(FILE* fh, uint32_t length);
