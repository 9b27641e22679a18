// The Art-Net classifier: what one datagram on the Art-Net port is, with an ArtDmx made into
// the E1.31 data packet it stands for, so that nothing after the intake can tell the two
// protocols apart.
#pragma once

#include <atomic>
#include <cstdint>

#include "packet.h"
#include "reading.h"

// Counted on the intake's thread and read by the status page.
struct ArtNetCounters {
  std::atomic<int64_t> received{0};      // every datagram on the Art-Net port
  std::atomic<int64_t> dmx{0};           // ArtDmx made into frames
  std::atomic<int64_t> polls{0};         // ArtPoll heard
  std::atomic<int64_t> answered{0};      // of them, answered: a flood of them is not
  std::atomic<int64_t> replies{0};       // ArtPollReply sent
  std::atomic<int64_t> replyErrors{0};   // ArtPollReply that could not be sent
  std::atomic<int64_t> syncs{0};         // ArtSync heard
  std::atomic<int64_t> shortHeader{0};   // too short for the header, or for an ArtDmx's fields
  std::atomic<int64_t> otherId{0};       // not Art-Net
  std::atomic<int64_t> oldVersion{0};    // a protocol version below 14
  std::atomic<int64_t> badLength{0};     // an ArtDmx Length of 0, above 512 or beyond the datagram
  std::atomic<int64_t> otherOpCodes{0};  // every other OpCode, which changes nothing
};

class ArtNetReader {
 public:
  explicit ArtNetReader(ArtNetCounters* counters) : _counters(*counters) {}
  ArtNetReader(const ArtNetReader&) = delete;
  ArtNetReader& operator=(const ArtNetReader&) = delete;

  // Port-Address P becomes universe P + `universeOffset`; the frames have `priority`.
  void Configure(int universeOffset, int priority);
  // Reads `datagram`, counting it by its kind. An ArtDmx becomes `datagram.store`'s
  // datagram, written over the ArtDmx where the store holds it.
  Reading Read(const Datagram& datagram);

 private:
  Reading ReadDmx(const Datagram& datagram);
  // The layers of `sender`'s frames up to the start code: kept for the sender last heard,
  // so that a console's stream costs no formatting per datagram.
  void Prepare(uint32_t sender);

  ArtNetCounters& _counters;
  int _universeOffset = 0;
  int _priority = 0;
  bool _prepared = false;
  uint32_t _preparedFor = 0;  // network byte order
  unsigned char _header[E131::kFirstSlotOffset] = {};
};
