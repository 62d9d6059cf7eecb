// Timeslip recordings: finding the sections of a time-shift buffer recording
// and the byte offset between its index and its stream. Never writes a file.
#pragma once

#include <cstdio>
#include <sys/types.h>

#include "format.h"

// A PESTimeStamp jump larger than this (either way) separates two sections.
enum { kTSRBoundary = 80000 };
// Entries skipped after a section's overwritten start.
enum { kTSRStartSkip = 100 };
// Most chunks the offset scan reads, most candidate chunks it keeps.
enum { kMaxPacketsToRead = 10000, kMaxFramesToRead = 50 };
// Successive distances that must agree, and the index starts tried.
enum { kNumMatches = 6, kNtsStartsTried = 20 };
// The bits of chunk byte 5 that the candidate test compares (transport error
// and priority left out), and the payload-unit-start bit among them.
enum { kCandidateHighMask = 0x5F, kPayloadUnitStart = 0x40 };

// The number of the last entry of section sectionNumber, printing its end
// line, or InputEntryCount() when the index holds no such boundary.
int FindTSREnd(int sectionNumber);

// The first entry of section sectionNumber that the job keeps: past the
// entries stored below the end of the section before it, plus 100. Reports
// InputEntryCount() when the section is not in the index or none of its
// entries reaches that position. Prints the start line.
int FindTSRStart(int sectionNumber);

// The entries of section sectionNumber a job keeps, as an input's setup
// finds them (FindTSREnd, then FindTSRStart within that end), for the open
// index with InputEntryCount() set to all its entries: 0 when the index does
// not hold the section or the job would keep none of it. Prints nothing and
// leaves the entry count as it was.
int TSRSectionFrames(int sectionNumber);

// The offset between the stored positions of the current input's index and its
// stream, found by matching candidate chunks of the first header's video PID
// from the stream's current position against index distances. Reads the
// stream through a chunk buffer of its own, moving its read position. Ends the run
// with "Failure to read .ts in timeslip offset scan\n" when the stream ends
// first, with "Read failure on %s\n" (name, the stream's) when a read fails,
// and with "Failed to find match between nts and ts for timeslip recording\n"
// when nothing matches.
off_t FindMatchingOffset(FILE* fhTSIn, const char* name);
