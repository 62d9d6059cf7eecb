// The GOP marks at section starts: in the window's bytes of a section's
// first frame, broken_link set on an open MPEG-2 GOP header. Never moves the window, reads the stream or changes any other byte.
#pragma once

#include <cstddef>
#include <sys/types.h>

// MPEG-2 video at a section start. The start codes (after the prefix 00 00
// 01) of a sequence header, an extension, user data, a GOP header and a
// picture header; none of them can open an H.264 NAL unit, so H.264 video
// never matches. The GOP header's flags byte is the fourth after its start
// code: closed_gop (no picture of the GOP refers to one before it) and
// broken_link (its leading B-pictures refer to a picture that is not there,
// and a decoder skips them). The search for the GOP header ahead of a
// section's first picture goes through at most kGOPScanChunks chunks from the
// chunk of its first frame (a sequence header, its extensions and user data
// take a few hundred bytes; other PIDs' chunks lie between).
enum { kSequenceCode = 0xB3, kExtensionCode = 0xB5, kUserDataCode = 0xB2, kGOPCode = 0xB8,
       kPictureCode = 0x00 };
enum { kGOPFlagsByte = 3, kClosedGOPBit = 0x40, kBrokenLinkBit = 0x20 };
enum { kGOPScanChunks = 64 };

// At a section start: when its video (videoPID) is MPEG-2 and the GOP header
// ahead of its first picture is open (closed_gop 0), broken_link is set in the
// window's bytes before they are handed over; no other byte changes. The
// window's place, on the chunk grid at a section start, is stream position
// windowAt and holds count bytes; the search starts at the chunk of the
// section's first frame, stored at framePosition (on a window off the grid it
// meets no sync byte and finds nothing). Nothing is marked for H.264 video,
// scrambled video, or a picture header outside the chunks searched.
void MarkOpenGOP(off_t framePosition, off_t windowAt, size_t count, int videoPID);
