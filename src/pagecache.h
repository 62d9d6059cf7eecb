// Keeps what a cutting job leaves in the page cache small, so that a cut never
// floods the memory, or the dirty pages, that the live recording competes for
// on a recorder with little of it: the output stream's pages are sent to the
// disk in steps as they are written and dropped once they are on it, and the
// input stream's pages are dropped behind the read point. In incremental mode
// the last kLiveInputKept bytes read stay cached for a reader of the live
// recording. Advice only: a file or kernel that refuses it changes nothing, and
// no byte of any file is read or written here; but a write-back that the
// kernel reports as failed is a failed write of the output, for the error it
// reports is then gone for any later sync of the file.
#pragma once

#include <sys/types.h>

// Bytes of output each write-back request covers. Two steps are on their way
// to the disk while the next one fills, so that the job seldom waits for the
// disk, and at most about three steps of output are cached at a time.
enum { kWritebackStep = 8 << 20 };
enum { kWritebackStepsInFlight = 2 };
// Bytes of input read behind the last drop before the next one.
enum { kInputDropStep = 8 << 20 };
// Bytes behind the read point of an input followed live that stay cached.
enum { kLiveInputKept = 32 << 20 };

// Starts the output stream outFd, empty; with enabled false (the benchmark
// variant trimwell-cachekept) every later call does nothing, and so it does
// for an output that is not a regular file (a FIFO, a device).
void StartCacheLimits(int outFd, bool enabled);

// The output has grown by bytes: write-back starts for each whole step behind
// the last one started, and the step kWritebackStepsInFlight before it is
// waited for and dropped. False when the kernel reports that a step's data
// did not reach the disk (EIO, ENOSPC...); a file or kernel that refuses
// write-back requests as such is no longer looked after.
bool NoteOutputWritten(size_t bytes);

// Whether the input in hand is a recording followed live (incremental mode).
void SetInputLive(bool live);

// The job has read bytes [start, end) of the input stream fd. A read that does
// not continue the stretch read so far (another file, a jump) ends that
// stretch first, as EndInputReads does. Drops the stretch's pages behind the
// read point in whole steps of kInputDropStep of the file (from the step the
// stretch starts in), keeping kLiveInputKept bytes when the input is live.
void NoteInputRead(int fd, off_t start, off_t end);

// The stretch being read is done with: its pages are dropped, with those the
// kernel read ahead up to the end of the step, or all but the last
// kLiveInputKept bytes when the input is live.
void EndInputReads();

// The output is complete: write-back starts for what is left, and what is
// already on the disk is dropped. False when the kernel refuses the request
// with an error of the file's data.
bool EndOutputWrites();
