// One E1.31 data packet, held in its full form and its minimal-header form.
#pragma once

#include <cstddef>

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

  // False when the packet was refused or its stores could not be obtained;
  // such a packet is empty and every operation on it is harmless.
  bool HasStores() const { return _buffer != nullptr; }

  bool Valid() const;
  int Universe() const;
  int SequenceNo() const;
  int StartCode() const;  // 0 for levels; others carry priorities, text and the like
  int Options() const;
  bool Terminated() const { return (Options() & E131::kStreamTerminated) != 0; }
  // The universe whose synchronization packets the data waits for; 0 when it waits for none.
  int SyncAddress() const;
  void SetSyncAddress(int address);
  void SetSequenceNo(unsigned char sequence);
  // Sets the Stream_Terminated option: the sender's stream of this universe ends here.
  void MarkTerminated();
  // Renumbers the datagram, in both forms.
  void SetUniverse(int universe);
  bool IsSame(const Packet* other) const;
  int Size(bool minimalHeader, bool trim) const;
  const unsigned char* Buffer(bool minimalHeader) const;

  void AdjustData(int brightness, int white);
  int CountIdenticalTrailingBytes(const Packet* previous) const;
  void SetTrailingSame(int count);

 private:
  bool ObtainStores();
  void BuildMinimalForm();
  void ZeroFrom(int size);
  void SetDataByte(int offset, unsigned char value);

  unsigned char* _buffer = nullptr;
  unsigned char* _minimalBuffer = nullptr;
  int _size = 0;
  int _dataSize = 0;
  int _trailingSame = 0;
};

// Replaces the packet in `slot` (which may be null) with a copy of `source`, reusing the
// slot's stores. Returns false, with the slot empty, when no copy could be made.
bool CopyInto(Packet** slot, const Packet* source);
