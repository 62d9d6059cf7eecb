// Transport stream packets and the programme tables of the companion tools:
// telling 188-byte packets from 192-byte chunks, the fields of one packet, and
// the PAT, PMT and SDT sections that name a programme's PIDs. Never opens a
// file and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"

namespace tools {

// Well-known PIDs: the programme association table, the service description
// table and the null packets (the EPG tables' is kEPGPID).
enum { kPATPID = 0, kSDTPID = 0x11, kNullPID = 0x1FFF };
// Packets whose sync bytes must line up before a file counts as a stream of
// that packet size (fewer when the file holds fewer whole packets).
enum { kSyncCheckPackets = 8 };

// The packet size of a stream from its first bytes: kTSChunkSize when the sync
// bytes stand at byte 4 of every 192 bytes, kTSPacketSize when at byte 0 of
// every 188, 0 when neither (not a transport stream, or too short to tell).
int DetectPacketSize(const unsigned char* data, size_t length);

// Fields of one 188-byte packet (pkt points at the sync byte).
inline unsigned PacketPID(const unsigned char* pkt) { return (pkt[1] & 0x1Fu) << 8 | pkt[2]; }
inline bool PacketStartsUnit(const unsigned char* pkt) { return (pkt[1] & 0x40) != 0; }
inline bool PacketHasError(const unsigned char* pkt) { return (pkt[1] & 0x80) != 0; }
inline bool PacketScrambled(const unsigned char* pkt) { return (pkt[3] & 0xC0) != 0; }
// Offset of the payload within the packet, or -1 when the packet carries none
// (adaptation field only, or an adaptation field longer than the packet).
int PacketPayloadOffset(const unsigned char* pkt);

// CRC-32 of the MPEG-2 tables (polynomial 0x04C11DB7, no reflection, initial
// value 0xFFFFFFFF); a whole section including its CRC yields 0.
uint32_t SectionCRC(const unsigned char* data, size_t length);

// Gathers the sections of one PID from its packets, a section at a time into
// a fixed buffer. Feed every packet of the PID; each whole section whose CRC
// holds is handed to the handler (sections that fail it, and sections longer
// than kMaxSectionSize, are dropped).
typedef void (*SectionHandler)(void* context, const unsigned char* section, size_t length);

class SectionReader {
 public:
  enum { kMaxSectionSize = 4096 };
  void Feed(const unsigned char* pkt, SectionHandler handler, void* context);

 private:
  // Appends bytes to the section being gathered; returns the bytes used.
  size_t Take(const unsigned char* data, size_t length, SectionHandler handler, void* context);

  unsigned char buffer_[kMaxSectionSize];
  size_t filled_ = 0;  // bytes gathered of the section
  size_t needed_ = 0;  // its whole length, once its first 3 bytes are in
  bool gathering_ = false;
};

// Video codings the tools index.
enum class VideoCodec { kNone, kMPEG2, kH264, kUnknown };

// The programme chosen from the tables.
struct ProgramInfo {
  int tsid = -1;          // transport_stream_id of the PAT
  int patVersion = 0;     // version_number of that PAT
  bool patNamesOthers = false;  // the PAT lists more than this programme
  int programNumber = -1; // the service id
  int pmtPID = -1;
  int pcrPID = -1;
  int onid = -1;          // original_network_id of the SDT
  int videoPID = -1;
  int videoStreamType = -1;
  VideoCodec codec = VideoCodec::kNone;
  int audioPID = -1;
  bool havePMT = false;
};

// The codec of a PMT stream type: 0x01 and 0x02 MPEG-2 (MPEG-1 is read the
// same way), 0x1B H.264, other video types kUnknown, non-video kNone.
VideoCodec CodecOfStreamType(int streamType);

// Reads a PAT section: sets tsid, the PAT's version, whether it names other
// programmes (or the network table) too and, when info->programNumber is -1,
// the first programme's number (otherwise the wanted one), and its PMT PID.
// Returns false when the section is no PAT or lacks the programme.
bool ParsePAT(const unsigned char* section, size_t length, ProgramInfo* info);
// Writes a PAT section that names info's programme alone, with its PMT PID,
// the PAT's transport_stream_id and version, and its CRC, into out (room for
// kPATSectionSize bytes). Returns the bytes written.
enum { kPATSectionSize = 16 };
size_t WritePATSection(const ProgramInfo& info, unsigned char* out);
// Reads a PMT section of info->programNumber: PCR PID, the first video stream
// (known codec preferred over an unknown one) and the first audio stream.
// Returns false when the section is no PMT of that programme.
bool ParsePMT(const unsigned char* section, size_t length, ProgramInfo* info);
// Calls handler with the PCR PID and the PID of every elementary stream that a
// PMT section lists, in the section's order (a PID may come twice).
typedef void (*PIDHandler)(void* context, unsigned pid);
void ForEachPMTPID(const unsigned char* section, size_t length, PIDHandler handler, void* context);
// Reads an SDT section of the actual stream: sets onid. Returns false when the
// section is no such SDT.
bool ParseSDT(const unsigned char* section, size_t length, ProgramInfo* info);

}  // namespace tools
