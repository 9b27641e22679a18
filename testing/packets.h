// E1.31 data packets as a sequencer sends them, built from the standard's own layout
// rather than the program's, so that a wrong offset in the program cannot hide itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace Wire {
constexpr int kIdentifierOffset = 4;
constexpr char kIdentifier[] = "ASC-E1.17\0\0";  // twelve octets with the terminator
constexpr int kIdentifierLength = 12;
constexpr int kSequenceOffset = 111;
constexpr int kUniverseOffset = 113;  // most significant byte first
constexpr int kFirstSlotOffset = 126;
constexpr int kMaxPacketSize = 638;
constexpr int kCidOffset = 22;
constexpr int kSourceNameOffset = 44;
constexpr int kSourceNameLength = 64;
constexpr int kPriorityOffset = 108;
constexpr int kOptionsOffset = 112;
constexpr uint8_t kPreviewData = 0x80;
constexpr uint8_t kStreamTerminated = 0x40;
constexpr uint8_t kForceSynchronization = 0x20;
constexpr int kSyncAddressOffset = 109;  // in a data packet: the universe it waits for

// The synchronization packet.
constexpr int kSyncPacketSize = 49;
constexpr int kRootVectorOffset = 18;
constexpr int kFramingVectorOffset = 40;
constexpr int kSyncSequenceOffset = 44;
constexpr int kSyncPacketAddressOffset = 45;
constexpr int kSyncReservedOffset = 47;

// Universe discovery.
constexpr int kDiscoveryListOffset = 120;
}  // namespace Wire

// A complete E1.31 data packet for `universe` with `slots` slots all at `level`: root,
// framing and DMP layers with their lengths, so that any E1.31 reader accepts it.
Bytes E131Packet(int universe, int slots, uint8_t level, uint8_t sequence = 0);

// The same packet from another sender: every octet of its CID is `cid`, and it has
// `priority` and, when given, the source name `name` (at most 64 octets).
Bytes FromSender(Bytes packet, uint8_t cid, int priority, const std::string& name = "");

// Whether the lengths of the root, framing and DMP layers and the property count match the
// packet's size.
bool LengthsMatch(const Bytes& packet);

// The universe a full-form datagram names.
int UniverseOf(const Bytes& datagram);

// The same data packet waiting for the synchronization packets of `address`, with the
// option bits `options`.
Bytes WithSyncAddress(Bytes packet, int address, uint8_t options = 0);
// A synchronization packet for `address` from the sender of E131Packet.
Bytes SyncPacketFor(int address, uint8_t sequence);
// Whether `datagram` is a synchronization packet: its size and its root vector.
bool IsSyncPacket(const Bytes& datagram);
// The synchronization address of a data packet or of a synchronization packet.
int SyncAddressOf(const Bytes& datagram);

// A universe discovery page from the sender whose CID is 16 octets of `cid`, named `name`,
// listing `universes`.
Bytes DiscoveryPacket(uint8_t cid, const std::string& name, int page, int lastPage, const std::vector<int>& universes);

// The fields of a universe discovery page, each read from where the standard puts it; the
// lengths with their flags.
struct DiscoveryFields {
  bool identified = false;
  uint32_t rootVector = 0;
  uint32_t framingVector = 0;
  uint32_t layerVector = 0;
  int rootLength = 0;
  int framingLength = 0;
  int layerLength = 0;
  Bytes cid;
  std::string name;
  int page = 0;
  int lastPage = 0;
  std::vector<int> universes;
};
DiscoveryFields ReadDiscoveryFields(const Bytes& datagram);
