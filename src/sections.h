// The edges of a section, beside the copier and below it: what a section's
// first bytes leave out (in an input's lead-in the pictures ahead of its first
// frame; the audio that plays before its first picture), what its last bytes
// leave out (the audio that plays after its last picture) and which audio of
// its last pictures it carries from the stream behind its end. Judges the
// chunks it is handed, by their PIDs and PES headers (es.h); never reads the
// stream, hands over bytes or changes one: the copier does.
//
// Audio is judged by whole PES packets (a chunk can't be split, nor a PES):
// each plays from its PTS up to the next PES's of its PID, and a PID's PES
// follow each other in the stream in the order they play. Where an edge meets
// a cut no PES that would also play sound of the cut stretch is kept: a
// section after a cut starts with the first PES at or after its first
// picture, and a section before a cut ends with the last PES that ends by the
// end of its last picture. Where an input starts or ends, nothing being cut
// there, only the PES wholly before its first picture, or wholly after its
// last, are left out. Each edge's audio is found by a scan of the stream
// around it ahead of the copy (ScanEdgeChunk): a section's start from its
// first byte, its end from the span of its kAudioReachFrames-th frame before
// its last on, into the stream behind it.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "es.h"

// Audio PIDs an input's edges follow: the header's, and those whose PES headers
// name MPEG audio (a broadcast carries a few languages and a description).
enum { kMaxAudioPIDs = 8 };
// How far from its pictures a multiplexer puts the audio that plays with
// them (broadcasts: a few tenths of a second behind; a second at most): an
// edge's audio is looked for within the stream of kAudioReachFrames frames
// on each side of the edge, and never more than kAudioReachBytes from the
// section's first byte or its last (a damaged index can make a frame of any
// size). 100 frames are 4 s at 25 frames a second, 2 s at 50.
enum { kAudioReachFrames = 100 };
constexpr off_t kAudioReachBytes = off_t{4} << 20;
// Audio whose time stamp lies further than this from an edge's picture runs on
// another clock (a stream that jumped): it is never judged by that picture.
enum { kAudioClockReach = 5 * kPESTicksPerSecond };

// Starts an input whose video is on videoPID and whose header names audioPID
// (0: none): the edges follow that audio from the input's first section on,
// and learn its other audio PIDs from their PES headers. Forgets the PIDs of
// the input before.
void StartSectionsInput(int videoPID, int audioPID);

// Starts a section whose first frame is stored at stream position
// framePosition and shows at firstPTS (the index's PES time stamp, the low 32
// bits of its PTS); its bytes start at readPosition. leadIn: it opens its
// input's part of the output with the input's lead-in. afterCut: frames
// before it were cut. Starts the scan of its start from readPosition on:
// true when the input has audio to follow.
bool StartSectionEdge(uint32_t firstPTS, off_t framePosition, off_t readPosition, bool leadIn,
                      bool afterCut);

// A frame of the section shows at pts: called for each frame copied, and
// ahead of the end's scan for the frames still to come, so that the
// section's last picture is known (the latest time stamp, and the frame
// period: the distance to the time stamp below it).
void SectionFrameKept(uint32_t pts);

// Starts the scan of the section's end, from stream position from on (on the
// chunk grid, at or before bytesEnd), where bytesEnd is the end of its last
// frame's span and earliestPTS the time stamp of the first frame whose span
// the scan covers; beforeCut: the frame after it is cut (otherwise the input
// ends). The end of its last picture is its latest time stamp plus the frame
// period (with a single frame the period of the input's earlier sections).
// True when the input has audio to follow.
bool StartSectionEnd(off_t from, off_t bytesEnd, uint32_t earliestPTS, bool beforeCut);

// Scans the chunk at stream position position of the edge in hand, in stream
// order from the scan's first byte on, for the PES headers of the followed
// audio PIDs (learning more from headers that name MPEG audio). A payload
// unit start that can't be read (scrambled, damaged), or a PES that shows
// more than kAudioClockReach before the earliest picture the scan covers (the
// section's first at its start) or after the edge's picture, leaves its PID
// unjudged at this edge: nothing of it is left out there, and none of it
// carried; so does a PID that shows no PES start in all the stream scanned.
void ScanEdgeChunk(const unsigned char* chunk, off_t position);

// Whether the scan has found the edge's place in the audio of every followed
// PID.
bool EdgeScanKnown();

// Ends the scan where the stream scanned ends (scanEnd; streamEnds: the
// stream ends there): a PES whose end lies beyond is taken as one that plays
// past the edge's picture (where the input ends, one that ends with the
// stream is carried); an end whose scan did not reach the section's last
// byte judges nothing. Returns, at a start, where its chunks left out end;
// at an end, where the chunks it carries from behind the section end
// (CarriedBehindEnd), no later than scanEnd (bytesEnd when it carries none).
off_t EndEdgeScan(off_t scanEnd, bool streamEnds);

// Whether the chunks of a span starting at stream position spanStart need
// LeftOutAtSectionEdge: the lead-in, the span of any chunk its start leaves
// out, and every span once its end is scanned.
bool SectionEdgeJudged(off_t spanStart);

// Whether a whole chunk (chunk at its prefix; its last byte at stream position
// chunkEnd - 1) of the section's spans is left out:
// - in a lead-in, a chunk of the video PID that lies wholly ahead of the first
//   frame, from the first picture's PES that starts in the lead-in on, unless
//   that PES shows at firstPTS (the frame's own, stored a chunk too late); a
//   piece of a picture begun before the lead-in, which no reader can decode,
//   stays;
// - a chunk of a followed audio PID ahead of the PES that the start's scan
//   found to be the first kept: after a cut the first at or after the first
//   picture (a piece of a PES begun before the section's first byte goes
//   too), at an input's start the first that plays past the first picture;
// - a chunk of a followed audio PID behind the last PES that the end's scan
//   found to be kept: before a cut the last that ends by the end of the last
//   picture, at the input's end the last that begins before it.
bool LeftOutAtSectionEdge(const unsigned char* chunk, off_t chunkEnd);

// After the scan of a section's end: whether the chunk at stream position
// position, behind the section's last span, is carried behind the section: a
// chunk of a followed audio PID that neither edge leaves out (the piece of
// the PES the section's bytes began, and each PES kept by both rules). A PID
// whose start's scan did not find the first PES the section keeps (its audio
// lies further behind than kAudioReachFrames) carries nothing.
bool CarriedBehindEnd(const unsigned char* chunk, off_t position);
