// What the intake is handed, and what a protocol's classifier makes of it: the one shape in
// which every input protocol reaches the intake.
#pragma once

#include <netinet/in.h>

#include "e131_sync.h"
#include "source_merge.h"

class Packet;

// The protocols the intake listens for, each on a port of its own.
enum class Input { kE131, kArtNet };

// One datagram as it arrived.
struct Datagram {
  const unsigned char* data;
  int length;
  in_addr_t local;            // the address of ours it came in to, network byte order; 0: not asked for
  const sockaddr_in* source;  // null when the sender's address was not asked for
  // The packet whose store holds `data` (or that a classifier copies it into): a frame is
  // taken from it by exchange.
  Packet* store;
  // Where a datagram longer than a data packet goes on beyond its first
  // E131::kMaxPacketSize octets, unless that is `data` itself, which then holds all of it;
  // null when it is never longer.
  const unsigned char* rest = nullptr;
};

// One datagram, classified. Parsing stops here: what becomes of it is the intake's choice.
struct Reading {
  enum class Kind {
    kFrame,       // levels for one universe, now in the datagram's packet
    kSync,        // a synchronization packet, in `sync`, or an ArtSync
    kPoll,        // an ArtPoll, to be answered
    kPollReply,   // an ArtPollReply, for whoever polls nodes
    kDiscovery,   // an E1.31 source's list of the universes it sends
    kNotData,     // of the protocol, but carrying nothing to store
    kInvalid,     // not of the protocol, or broken
    kPassedOver,  // counted by its classifier, and nothing more to do
  };
  Kind kind;
  SyncPacket sync = {};
  FrameOrigin origin = {};
};
