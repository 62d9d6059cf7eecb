// The recording header: the header images, the bookmarks to add, the HD flag,
// reading a header, preparing the output header and writing and closing the
// output header file. Never touches the stream or the cut list.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base.h"
#include "format.h"

// The first input's header, read by ReadFirstHeader and edited into the output
// header by AddNewBookMarks, initHeader and WriteHeader; read by the cut list
// (bookmarks), the timeslip scan (video PID) and the copier (length).
extern unsigned char g_header[kMaxHeaderSize];
// The bookmark count of the header read last, plus the bookmarks added.
int BookmarkCount();
// Whether the header read last carries the HD mark.
bool HeaderIsHD();
// The video and audio PIDs of the header read last: the copier leaves a later
// input's video chunks out of its lead-in, and follows the audio at the edges
// of its sections.
int HeaderVideoPID();
int HeaderAudioPID();

// The PIDs of a programme's video and audio as a header names them.
struct StreamPIDs {
  int video;
  int audio;
};
// Those of the first input's header (g_header).
StreamPIDs FirstHeaderPIDs();

// Reads name.hmt (up to kMaxHeaderSize bytes) into g_header as the first
// input's header, prints its bookmark lines and its length line (and with
// "-DebugOutput" its PIDs), and sets the bookmark count, the HD flag, the
// video and audio PIDs and the size of the output header.
// Every header read starts from an image of zero bytes: the bytes beyond a
// short file read as 0. Returns the bytes read. Ends the run with "Can't open
// %s\n" or "Not a regular file: %s\n" (OpenInputFile), and with "Read failure
// on %s\n" when the read fails.
int ReadFirstHeader(const char* name);

// Reads name.hmt as a later input's header, into a scratch image that nothing
// else reads: prints the same lines and sets the bookmark count, the HD flag,
// the video and audio PIDs as ReadFirstHeader, and leaves g_header alone. Returns
// the bytes read. Ends the run as ReadFirstHeader.
int ReadLaterHeader(const char* name);

// Reads name.hmt into the same scratch image without printing anything or
// changing any state but that image: whether it carries the HD mark. For the
// checks before an output is created. Ends the run as ReadFirstHeader.
bool LaterHeaderIsHD(const char* name);

// Reads name.hmt into the same scratch image, as LaterHeaderIsHD does: the
// video and audio PIDs it names. Ends the run as ReadFirstHeader.
StreamPIDs LaterHeaderPIDs(const char* name);

// Queues a bookmark to add ("-addBookMark"), in command-line order: at most
// kMaxBookMarks are kept, every one is counted.
void QueueBookMark(uint32_t seconds);

// The bookmarks queued so far: returns how many were given, and points *marks
// at the kept ones (at most kMaxBookMarks).
int QueuedBookMarks(const uint32_t** marks);

// Forgets the bookmarks of g_header: its table counts none from now on, so
// that only the queued ones are added and carried ("-markBreaks").
void ForgetOwnBookMarks();

// Appends the queued bookmarks behind the bookmarks of g_header and counts
// them. Ends the run with "Exceeded max bookmarks" (no line end) when the
// total would exceed kMaxBookMarks, or when more were queued than kept.
void AddNewBookMarks();

// Prepares g_header as the output header: the kShrunk byte set to shrunkMark
// (kShrunkStripped or kShrunkKept), resume position 0, no bookmark counted
// yet (the copier sets those it carries as their pictures land), the
// not-timeslip flags set, an empty title filled from the alternative title.
void initHeader(unsigned char shrunkMark);

// The bookmarks the output header carries, from the table as AddNewBookMarks
// left it: the first input's own and the added ones when any were added, none
// otherwise. Copies them (at most kMaxBookMarks, in table order) into seconds
// and returns how many.
int BookMarksToCarry(uint32_t* seconds);

// Sets the bookmark table of g_header to the count (at most kMaxBookMarks)
// positions in seconds, and its count field to count; the table's later
// slots stay as they are.
void SetBookMarks(const uint32_t* seconds, int count);

// Hands the output header file fh (named name, for failure lines) over to the
// header module, which writes and closes it. A stopping signal unblocks its
// writes (UnblockAtStop).
void StartOutputHeader(FILE* fh, const char* name);

// Sets end time = start time + length and duration = length (seconds) in
// g_header and writes its first bytes, as many as the first header file held,
// at the start of the output header file, flushed. Returns the bytes written.
// Ends the run with "Write failure on %s\n" when the file can't be positioned
// at its start or the write or the flush fails (or as the stop, when a
// stopping signal ended the write).
int WriteHeader(uint32_t length);

// WriteHeader for a job that stops early: returns the bytes written, or -1
// when there is no output header file or the positioning, the write or the
// flush fails. Never ends the run.
int HeaderWritten(uint32_t length);

// Syncs the output header file to the disk and closes it. Ends the run with
// "Write failure on %s\n" when the flush, the sync or the close fails (a
// failed close is a failed write); a file that can't be synced at all (a
// device) is only closed.
void CloseOutputHeader();

// Back to the state the program starts in, forgetting (not closing) the output
// header file: for the unit tests and fuzz targets, which run the program's
// parts many times in one process.
void ResetHeader();
