// The preview of a job's joins ("-preview S"): of every stretch the whole job
// keeps on the input in hand, its first and its last S seconds, widened onto
// I-frames, and the frames between them left out. Never reads the stream's
// bytes, never prints, and never changes the cut list.
#pragma once

#include <cstdio>
#include <sys/types.h>

#include "cuts.h"

// Milliseconds of play time per second of a preview's length.
enum { kPreviewMsPerSecond = 1000 };
// Gaps one input's preview can leave: one inside each stretch the job keeps,
// and the first input keeps at most one more stretch than it has cuts (each
// stretch after the first follows a cut of its own).
enum { kMaxPreviewGaps = kMaxCuts + 1 };

// Works out what a preview of seconds seconds (0: no preview) leaves out of
// input number input, whose index is open with InputEntryCount() entries and
// whose cuts are converted and aligned as its setup leaves them; stream is
// its stream file, timeslipOffset what the copier subtracts from its stored
// positions. The stretches the job keeps are the frames no cut takes (on the
// first input; on a later one all of its frames, as the copier keeps them),
// up to the first one whose span, as the copier works it out, the stream
// does not hold now (where the job ends the input). Of each stretch the
// preview keeps its head, from its first frame up to the first I-frame at or
// after the first frame whose play time is seconds past the first frame's,
// and its tail, from the last I-frame at or before the first frame whose play
// time is less than seconds before the last frame's, to its last frame
// (frames before an I-frame of the stretch, or the stretch's first frame,
// when there is none). A stretch whose head and tail meet is kept whole; each
// other one gets one gap, from I-frame to I-frame. Reads the input's entries
// and the stream file's size, never its bytes; changes nothing but the gaps.
// Ends the run as GetFrameDataIn does.
void PreviewInput(int input, int seconds, FILE* stream, off_t timeslipOffset);

// Whether the preview leaves frame out of the input in hand: it lies in a gap
// that the last PreviewInput found. Always false without a preview.
bool PreviewLeavesOut(int frame);
