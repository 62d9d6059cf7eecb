// The joined timeline of a job: each kept frame's play time on the output,
// the play time a cut removes, a plan's kept stretches and its closing lines,
// and the bookmarks the output header carries, landed where their pictures
// land. Never reads or writes a stream byte, and never opens a file.
#pragma once

#include <cstdint>

#include "index.h"

// Milliseconds of play time per second of header length.
enum { kMsPerSecond = 1000 };
// Milliseconds of play time per tenth of a plan's times (h:mm:ss.t).
enum { kMsPerClockTenth = 100 };

// A frame's play time in milliseconds, as its entry stores it.
uint32_t PlayTimeOf(const Frame* frame);

// Starts a job's timeline (a job's or a plan's): no frame placed, nothing
// removed, no bookmark followed.
void StartTimeline();

// Starts input number on the timeline: firstFrame is its entry 0, name its
// base name for a plan's lines; no frame of it placed yet, no stretch open.
// At the first input the bookmarks the header carries (BookMarksToCarry) are
// taken up, each settled by the play time of its picture since entry 0, or
// with bookMarkCuts by its cut end (BookMarkCutEnd).
void StartTimelineInput(int number, const Frame& firstFrame, const char* name, bool bookMarkCuts);

// At a section's first frame i: the play time that the output timeline
// skips, so that it steps across the cut by one stored frame distance (at
// frame 0 of a timeslip input, timeslipped, its first frame's play time).
void SetRemovedPlayTime(int i, bool timeslipped);

// A kept frame's play time on the joined timeline: a later input's continues
// from the last frame of the one before, the first input's steps across each
// cut (and so does a later input's across a preview's gap); the first frame
// of all sets the output's start.
uint32_t TimelinePlayTime(const Frame& frameIn);

// A plan's kept frame i, its play time playTime on the output's timeline:
// it opens a stretch or extends the open one.
void ExtendStretch(int i, const Frame& frameIn, uint32_t playTime);

// A plan prints the kept stretch in hand, if any, once it has ended:
// "Keep %s frames %d to %d, %s to %s, output %s to %s\n" (the input's base
// name, the stretch's first and last frame, their play times since the
// input's entry 0 and on the output's timeline, as h:mm:ss.t).
void EndStretch();

// Kept frame i has reached the output (or a plan's) at play time playTime:
// counted, its time the input's last on the output, and the bookmarks it
// settles land (the header's table changes: SetBookMarks).
void FrameKept(int i, const Frame& frameIn, uint32_t playTime);

// Frame i of the input in hand is cut: a plan's open stretch ends (its line
// printed), and the bookmarks it settles are left out.
void FrameCut(int i, const Frame& frameIn);

// A frame of the input in hand was handled, kept or cut: its play time is
// the one before the next frame's (SetRemovedPlayTime).
void FramePassed(const Frame& frameIn);

// Frames placed on the output so far.
int OutputFrames();

// Whether a frame of the input in hand is on the output, and the output
// timeline's play time of its last one (valid once AnyOut).
bool AnyOut();
uint32_t LastOutPlayTime();

// Play time of the output timeline since the output's start.
uint32_t SinceOutputStart(uint32_t playTime);

// Ends the input in hand on the timeline: the next input continues from its
// last frame on the output; at the first input the bookmarks still pending
// are settled (those at cut ends land at its part's end, the others are left
// out) and the header's table set.
void FinishTimelineInput();

// The output's length: from its first frame's play time to the last frame's
// of the last finished input, in milliseconds.
uint32_t OutputLength();

// Ends a plan: "Output length %s\n" (h:mm:ss.t), then for each bookmark the
// header would carry, in table order, "Bookmark %u lands at %u\n" or
// "Bookmark %u left out\n" (cut, past the first input's end, or landing on
// a second an earlier one takes).
void FinishPlan();
