// Cut lists that other tools write and read: the files of detectors, editors
// and other recorders turned into the job's cuts ("-cutList"), and the cuts a
// job would make written out as an edit decision list ("-saveCuts"). Owns the
// list file read and the list file written; never touches a recording's
// files except to read the first input's index and one block of its stream.
#pragma once

#include <cstdint>

#include "cuts.h"
#include "format.h"

// Characters of one line of a text list, terminator included.
enum { kMaxCutListLine = 512 };
// Bytes of the list files' stream buffers, read and written.
enum { kCutListFileBuffer = 4096 };
// The latest time a list gives, in tenths of a second: the last whose
// milliseconds still fit the 32 bits the index's play times are compared in.
// A stretch kept or cut "to the end" ends here.
enum : uint32_t { kMaxCutListTenths = UINT32_MAX / kMsPerTenth };
// The actions of an edit decision list line: a cut, a muted stretch, a scene
// mark, an advert break. Cuts and breaks are cut; the others are passed over.
enum { kEdlCut = 0, kEdlMute = 1, kEdlScene = 2, kEdlBreak = 3 };
// Milliseconds per second of an edit decision list's times, and the digits of
// their fraction written.
enum { kEdlMsPerSecond = 1000 };
// A cue sheet: records of a big-endian 64-bit time stamp and a big-endian
// 32-bit type (the stretch kept from here, kept up to here, a mark, the last
// position played).
enum { kCueRecordSize = 12, kCueTypeAt = 8 };
enum { kCueIn = 0, kCueOut = 1, kCueMark = 2, kCueLastPosition = 3 };
// The stream's time stamps: 33 bits of a 90 kHz clock.
enum : uint64_t { kPtsMask = (uint64_t{1} << 33) - 1 };
enum { kPtsTicksPerTenth = 9000 };
// Chunks of the first input's stream read from its first frame's chunk on to
// find that frame's time stamp.
enum { kPtsScanChunks = 64 };
// PES packets: the start code prefix, the stream ids of video, where the
// flags of the optional header and its length lie, the bit that says a PTS
// follows, and where it starts.
enum { kPesPrefixSize = 3, kPesVideoFirst = 0xE0, kPesVideoLast = 0xEF };
enum { kPesFlagsAt = 7, kPesHeaderLengthAt = 8, kPesHasPts = 0x80, kPesPtsAt = 9, kPesPtsSize = 5 };
// The packet's adaptation field control bits (chunk byte 7): payload, field.
enum { kChunkControlAt = 7, kChunkPayloadBit = 0x10, kChunkAdaptationBit = 0x20,
       kChunkPayloadAt = 8 };
// Entries over which a marks file's frame numbers are given their length:
// the play time they span divided by their count.
enum { kFrameRateEntries = 250 };
// Stretches a job's cut list can remove at once: every cut apart, and the
// entries past the count in force (a timeslip section's end).
enum { kMaxCutStretches = kMaxCuts + 1 };

// What a list file holds, told apart by its content.
enum CutListFormat {
  kNotACutList,    // none of the ones below
  kEdl,            // START END ACTION per line, seconds
  kFrameList,      // a heading, a line of dashes, START END frame pairs
  kMarks,          // H:MM:SS.FF per line: stretches to keep
  kCueSheet,       // 12-byte records: stretches kept between in and out
};

// Which text format a list is in, by its first line that holds a word:
// kFrameList for "FILE PROCESSING COMPLETE ...", kMarks for a first word
// H:MM:SS (with or without .FF), kEdl for a first word of seconds, and
// kNotACutList otherwise.
CutListFormat TextFormatOf(const char* line);

// Whether the first size bytes of a file (at least one record) are a cue
// sheet's: the three high bytes of the first record's type are zero, which
// no text holds.
bool LooksLikeCueSheet(const unsigned char* head, unsigned long size);

// Reads word as seconds with an optional fraction ("75", "75.36"), as a
// "-cut" time is read: tenths, the fraction's first digit taken and the rest
// dropped, at most kMaxCutListTenths. False, *tenths untouched, for any
// other word (a sign, no digit before the point or after it).
bool ReadSecondsWord(const char* word, uint32_t* tenths);

// An edit decision list line "START END ACTION" (blanks or tabs between):
// the times as ReadSecondsWord reads them and the action 0 to 3. False for
// any other line.
bool ReadEdlLine(const char* line, uint32_t* start, uint32_t* end, int* action);

// The frame list's heading, "FILE PROCESSING COMPLETE N FRAMES AT R" with N
// the frames and R the frame rate times 100, whole numbers: whether line is
// one.
bool ReadFrameListHeading(const char* line);

// Whether line is the frame list's line of dashes, after its heading.
bool IsDashLine(const char* line);

// A frame list line "START END", whole frame numbers from 0. False for any
// other line.
bool ReadFramePair(const char* line, int* start, int* end);

// A marks file line "H:MM:SS.FF COMMENT" (.FF, the frame within the second
// counted from 1, and the comment may be left out; minutes and seconds two
// digits below 60): its whole seconds (at most kMaxCutListTenths / 10) and
// its frame number (0 when left out). False for any other line.
bool ReadMarkLine(const char* line, uint32_t* seconds, uint32_t* frame);

// A cue sheet record: its time stamp and type, big-endian. Any type is
// returned; the caller refuses those above kCueLastPosition.
void ReadCueRecord(const unsigned char* record, uint64_t* stamp, uint32_t* type);

// The PTS of the PES packet that chunk (192 bytes) starts, when the chunk's
// packet starts one of videoPID (any PID when videoPID is 0) carrying video
// with a PTS: true and *pts set; false otherwise.
bool ChunkVideoPts(const unsigned char* chunk, int videoPID, uint64_t* pts);

// A cue sheet's time stamp as a cut time: tenths of a second since
// firstPts, the 33-bit clock's wrap followed.
uint32_t CueTenths(uint64_t stamp, uint64_t firstPts);

// Reads the list file path and appends its cuts to the cut list, after those
// already there, as the command line's are: the times of an edit decision
// list, a marks file and a cue sheet as "-cut" times (tenths of a second
// since entry 0's play time, converted at the setup), a frame list's frames
// as "-cutframes" frames. Edit decision list lines with action 0 or 3 are
// cuts; a marks file's odd marks start a stretch to keep and its even ones
// end it (an odd count keeps to the end); a cue sheet keeps from each in to
// the next out (an in with no out before it cuts from the start, an out with
// no in after it cuts to the end; marks and last positions are passed over).
// The keep formats' cuts are the stretches between the kept ones, those of
// no length left out. A marks file's frame numbers are given the length of
// the first input's frames (its index's play times over its first
// kFrameRateEntries entries); a cue sheet's time stamps count from the PTS of
// the video PES at the first input's entry 0 (looked for in the chunks of its
// stream streamName from that entry's chunk on, videoPID its header's). The
// first input's index must be open, its count in force; the stream is opened
// and closed again only for a cue sheet. An empty list, or one of blank
// lines only, gives no cut. Ends the run with "Can't open %s\n" or "Not a
// regular file: %s\n" (OpenInputFile), "Read failure on %s\n", "Too many cut
// points\n" (AppendCut), or "Bad cut list %s line %d: %s\n": the list's name,
// the line (a cue sheet's record) and what is wrong with it, for a file that
// is none of the formats, a line of its format that can't be read, a line
// longer than kMaxCutListLine - 1 or holding a NUL byte, a mark or in or out
// earlier than the one before it, a cue sheet cut short inside a record, and
// a cue sheet whose first input holds no time stamp to count from.
void ReadCutList(const char* path, const char* streamName, int videoPID);

// The line (for a cue sheet, the record) of the list that ReadCutList took
// cut i from: where the cut starts, or where it ends for a cut from the
// recording's start; 0 for a cut of another source.
int CutListLine(int i);

// A stretch of the first input, in milliseconds since its entry 0's play
// time: from the first frame it covers to the frame after its last.
struct CutStretch {
  uint32_t fromMs;
  uint32_t toMs;
};

// The stretches of the input in hand that its cut list removes now, after
// the setup's conversions and alignment: the cuts' union within the entries
// in force, in order, overlapping and touching cuts as one, and the entries
// of the index past the count in force (beyond a timeslip section's end).
// A stretch that reaches the last entry ends one frame's length after that
// entry's play time. Writes at most kMaxCutStretches into stretches and
// returns how many. Reads the open input index; changes nothing.
int CutStretches(CutStretch* stretches);

// Writes count stretches to path as an edit decision list, one line
// "FROM\tTO\t3" each (seconds with three decimals, action 3: an advert
// break), created or emptied, synced to the disk, then prints "Wrote %d cuts
// to %s\n". Ends the run with "Can't open %s\n" when the file can't be
// opened and "Write failure on %s\n" when a write, the sync or the close
// fails.
void WriteCutList(const char* path, const CutStretch* stretches, int count);
