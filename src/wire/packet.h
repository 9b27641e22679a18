// One E1.31 data packet, held in its full form; its minimal-header form is made from that
// when asked for.
#pragma once

#include <cstddef>
#include <cstdint>

// Octet positions of the E1.31 data packet that this program reads or writes.
// Multi-byte fields are read byte by byte: the datagram buffer has no alignment.
namespace E131 {
constexpr int kIdentifierOffset = 4;  // "ASC-E1.17" and three zero bytes
constexpr int kIdentifierLength = 12;
constexpr unsigned char kIdentifier[kIdentifierLength] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
constexpr int kRootLengthOffset = 16;  // flags and length of the root layer, to the end
constexpr int kRootVectorOffset = 18;  // what the root layer carries, 4 octets
constexpr int kCidOffset = 22;         // the sender's component identifier
constexpr int kCidLength = 16;
constexpr int kFramingLengthOffset = 38;
constexpr int kFramingVectorOffset = 40;  // what the framing layer carries, 4 octets
constexpr int kSourceNameOffset = 44;     // UTF-8, NUL-padded
constexpr int kSourceNameLength = 64;
constexpr int kPriorityOffset = 108;
constexpr int kSyncAddressOffset = 109;  // the synchronization universe, 0 for none
constexpr int kSequenceOffset = 111;     // sequence number, 8 bits
constexpr int kOptionsOffset = 112;
constexpr int kUniverseOffset = 113;  // universe, most significant byte first
constexpr int kDmpLengthOffset = 115;
constexpr int kPropertyCountOffset = 123;  // the start code and the slots
constexpr int kStartCodeOffset = 125;      // DMX start code: the data begins here
constexpr int kFirstSlotOffset = 126;      // slot 1
constexpr int kMaxPacketSize = 638;        // headers, start code and 512 slots
constexpr int kMaxSlots = 512;
constexpr int kSlotsPerPixel = 3;
constexpr int kFullLevel = 255;       // a slot's highest level: brightness or white at it change nothing
constexpr int kLengthFlags = 0x7000;  // the flags every layer's length field carries

// Option bits.
constexpr int kPreviewData = 0x80;       // for visualisers, not for live output
constexpr int kStreamTerminated = 0x40;  // the sender's last packets of this universe
// Cleared, a receiver that loses the synchronization stream holds the data until it
// resumes; set, it may show the data at once.
constexpr int kForceSynchronization = 0x20;

// The minimal-header form: a 4-byte header, then the data from the start code on.
constexpr unsigned char kMinimalMarker = 0xBC;
constexpr int kMinimalSequenceOffset = 1;
constexpr int kMinimalUniverseOffset = 2;
constexpr int kMinimalHeaderLength = 4;  // the start code sits right after it
constexpr int kMinimalMaxSize = kMaxPacketSize - kStartCodeOffset + kMinimalHeaderLength;
// How much shorter the minimal-header form is than the full form.
constexpr int kMinimalShrink = kStartCodeOffset - kMinimalHeaderLength;

// Writes a 16-bit field, most significant byte first.
void WriteShort(unsigned char* at, int value);
// Reads a 4-octet vector, most significant octet first.
uint32_t ReadVector(const unsigned char* at);
// Writes one the same way.
void WriteVector(unsigned char* at, uint32_t vector);
// Whether a packet numbered `sequence` is older than the last one taken, numbered `last`:
// at most 20 behind it, or level with it. Anything else is taken, so that a sender that
// restarts is followed at once.
bool IsOldSequence(int sequence, int last);
}  // namespace E131

class Packet {
 public:
  // Where both stores come from; replaceable so that running out of memory can be tested.
  static void* (*allocateStores)(size_t count, size_t size);

  Packet(const unsigned char* data, int size);
  explicit Packet(const Packet* other);
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  ~Packet();

  // Replaces this packet's datagram with a copy of another's, reusing the stores.
  void CopyFrom(const Packet* other);
  // Exchanges the datagrams, stores and all, of the two packets: a frame moves from one
  // owner to another without a copy.
  void Swap(Packet* other);
  // Replaces this packet's datagram with received bytes, reusing the stores; a size
  // outside 0 to 638 is refused as by the constructor and leaves the packet empty.
  void Assign(const unsigned char* data, int size);
  // Where a receive may write a datagram of up to 638 bytes straight into the full form's
  // store; null when the stores cannot be obtained. Received then takes the `size` bytes
  // written there as the packet's datagram, as Assign would take them from elsewhere.
  unsigned char* ReceiveRoom() { return _buffer != nullptr || ObtainStores() ? _buffer : nullptr; }
  void Received(int size);

  // False when the packet was refused or its stores could not be obtained;
  // such a packet is empty and every operation on it is harmless.
  bool HasStores() const { return _buffer != nullptr; }
  // Whether `bytes` lies in this packet's stores, in either form.
  bool Holds(const unsigned char* bytes) const {
    auto at = reinterpret_cast<uintptr_t>(bytes), begin = reinterpret_cast<uintptr_t>(_buffer);
    return _buffer != nullptr && at >= begin && at < begin + kStoresSize;
  }

  bool Valid() const;
  // The fields read for every datagram, in line.
  int Universe() const {
    return _buffer == nullptr ? 0 : _buffer[E131::kUniverseOffset] * 256 + _buffer[E131::kUniverseOffset + 1];
  }
  int SequenceNo() const { return _buffer == nullptr ? 0 : _buffer[E131::kSequenceOffset]; }
  // 0 for levels; others carry priorities, text and the like.
  int StartCode() const { return _buffer == nullptr ? 0 : _buffer[E131::kStartCodeOffset]; }
  int Options() const { return _buffer == nullptr ? 0 : _buffer[E131::kOptionsOffset]; }
  bool Terminated() const { return (Options() & E131::kStreamTerminated) != 0; }
  // The universe whose synchronization packets the data waits for; 0 when it waits for none.
  int SyncAddress() const;
  void SetSyncAddress(int address);
  void SetSequenceNo(unsigned char sequence);
  // Sets the Stream_Terminated option: the sender's stream of this universe ends here.
  void MarkTerminated();
  // Renumbers the datagram.
  void SetUniverse(int universe);
  // Names another sender: its CID (kCidLength octets) and its source name.
  void SetSource(const unsigned char* cid, const char* name);
  bool IsSame(const Packet* other) const;
  int Size(bool minimalHeader, bool trim) const;
  // The datagram in the full form, or in the minimal-header form, which is written anew
  // from the full form on every call: no other thread may read that form meanwhile.
  const unsigned char* Buffer(bool minimalHeader) const;

  // The slots from slot 1 to the end of the datagram; null, and none, without stores.
  unsigned char* Slots() { return _buffer == nullptr ? nullptr : _buffer + E131::kFirstSlotOffset; }
  const unsigned char* Slots() const { return _buffer == nullptr ? nullptr : _buffer + E131::kFirstSlotOffset; }
  int SlotCount() const { return _size > E131::kFirstSlotOffset ? _size - E131::kFirstSlotOffset : 0; }

  void AdjustData(int brightness, int white);
  int CountIdenticalTrailingBytes(const Packet* previous) const;
  void SetTrailingSame(int count);

 private:
  static constexpr int kStoresSize = E131::kMaxPacketSize + E131::kMinimalMaxSize;  // both forms, one block

  bool ObtainStores();
  void BuildMinimalForm() const;
  void ZeroFrom(int size);

  unsigned char* _buffer = nullptr;
  // The minimal-header form, written from the full form whenever it is asked for.
  unsigned char* _minimalBuffer = nullptr;
  int _size = 0;
  int _dataSize = 0;
  int _trailingSame = 0;
};

// Replaces the packet in `slot` (which may be null) with a copy of `source`, reusing the
// slot's stores. Returns false, with the slot empty, when no copy could be made.
bool CopyInto(Packet** slot, const Packet* source);
