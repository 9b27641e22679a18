// One E1.31 data packet: wire forms, validation and the adjustments made to outgoing copies.
#include "packet.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

using namespace E131;

void E131::WriteShort(unsigned char* at, int value) {
  at[0] = static_cast<unsigned char>(value >> 8);
  at[1] = static_cast<unsigned char>(value & 0xFF);
}

uint32_t E131::ReadVector(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 |
         at[3];
}

void E131::WriteVector(unsigned char* at, uint32_t vector) {
  for (int octet = 0; octet < 4; ++octet) at[octet] = static_cast<unsigned char>(vector >> (24 - 8 * octet));
}

bool E131::IsOldSequence(int sequence, int last) {
  constexpr int kOldWindow = 20;
  int step = (sequence - last) & 0xFF;
  if (step >= 128) step -= 256;  // signed 8-bit difference
  return step <= 0 && step > -kOldWindow;
}

void* (*Packet::allocateStores)(size_t count, size_t size) = std::calloc;

Packet::Packet(const unsigned char* data, int size) { Assign(data, size); }

// The bytes go where a receive would have put them, and are then taken as it would take them.
void Packet::Assign(const unsigned char* data, int size) {
  // A valid size obtains the stores even for an empty datagram.
  if (size >= 0 && size <= kMaxPacketSize && ReceiveRoom() != nullptr && size > 0) memcpy(_buffer, data, size);
  Received(size);
}

// The receive wrote over the front of the store, beyond the current datagram too when it
// was longer; what the current one left behind a shorter one is cleared.
void Packet::Received(int size) {
  if (size < 0 || size > kMaxPacketSize) {
    printf("Invalid packet size: %d.\n", size);
    if (_buffer != nullptr) memset(_buffer, 0, kMaxPacketSize);
    _size = _dataSize = _trailingSame = 0;
    return;
  }
  if (_buffer == nullptr) return;
  if (size < _size) ZeroFrom(size);
  _size = size;
  _dataSize = size - kFirstSlotOffset;
  _trailingSame = 0;
}

// Clears the store behind a datagram of `size` bytes, up to the end of the current one.
void Packet::ZeroFrom(int size) {
  if (_size > size) memset(_buffer + size, 0, _size - size);
}

Packet::Packet(const Packet* other) { CopyFrom(other); }

Packet::~Packet() { free(_buffer); }

// Both forms live in one block: one allocation per packet.
bool Packet::ObtainStores() {
  _buffer = static_cast<unsigned char*>(allocateStores(1, kStoresSize));
  if (_buffer == nullptr) {
    puts("Error allocating memory for packet.");
    return false;
  }
  _minimalBuffer = _buffer + kMaxPacketSize;
  return true;
}

void Packet::CopyFrom(const Packet* other) {
  if (_buffer == nullptr && !ObtainStores()) {
    _size = _dataSize = _trailingSame = 0;
    return;
  }
  if (other->_buffer != nullptr) {
    // Either packet's store is zero behind its datagram: clearing what this one used
    // beyond the other's end and copying what the other uses keeps it so.
    if (other->_size < _size) ZeroFrom(other->_size);
    memcpy(_buffer, other->_buffer, other->_size);
    _size = other->_size;
    _dataSize = other->_dataSize;
    _trailingSame = other->_trailingSame;
  } else {
    memset(_buffer, 0, kMaxPacketSize);
    _size = _dataSize = _trailingSame = 0;
  }
}

void Packet::Swap(Packet* other) {
  std::swap(_buffer, other->_buffer);
  std::swap(_minimalBuffer, other->_minimalBuffer);
  std::swap(_size, other->_size);
  std::swap(_dataSize, other->_dataSize);
  std::swap(_trailingSame, other->_trailingSame);
}

// A header byte beyond the end of a short datagram reads as the zero fill, and so does
// the data behind it: the full form's store is zero there.
void Packet::BuildMinimalForm() const {
  _minimalBuffer[0] = kMinimalMarker;
  _minimalBuffer[kMinimalSequenceOffset] = _buffer[kSequenceOffset];
  _minimalBuffer[kMinimalUniverseOffset] = _buffer[kUniverseOffset];
  _minimalBuffer[kMinimalUniverseOffset + 1] = _buffer[kUniverseOffset + 1];
  memcpy(_minimalBuffer + kMinimalHeaderLength, _buffer + kStartCodeOffset, kMaxPacketSize - kStartCodeOffset);
}

bool Packet::Valid() const {
  if (_size < kStartCodeOffset) return false;
  if (_size > kMaxPacketSize) return false;
  if (memcmp(_buffer + kIdentifierOffset, kIdentifier, kIdentifierLength) != 0) {
    puts("Packet invalid.");
    return false;
  }
  return true;
}

// Only the full form carries either field.
void Packet::SetSource(const unsigned char* cid, const char* name) {
  if (_size < kSourceNameOffset + kSourceNameLength) return;
  memcpy(_buffer + kCidOffset, cid, kCidLength);
  memset(_buffer + kSourceNameOffset, 0, kSourceNameLength);
  memcpy(_buffer + kSourceNameOffset, name, std::min<size_t>(strlen(name), kSourceNameLength - 1));
}

int Packet::SyncAddress() const {
  if (_buffer == nullptr) return 0;
  return _buffer[kSyncAddressOffset] * 256 + _buffer[kSyncAddressOffset + 1];
}

// The minimal-header form has no such field, so only the full form changes.
void Packet::SetSyncAddress(int address) {
  if (_size <= kSyncAddressOffset + 1) return;
  WriteShort(_buffer + kSyncAddressOffset, address);
}

// A datagram too short to hold the field keeps its zero fill.
void Packet::SetSequenceNo(unsigned char sequence) {
  if (_size <= kSequenceOffset) return;
  _buffer[kSequenceOffset] = sequence;
}

void Packet::MarkTerminated() {
  if (_size <= kOptionsOffset) return;
  _buffer[kOptionsOffset] = static_cast<unsigned char>(_buffer[kOptionsOffset] | kStreamTerminated);
}

void Packet::SetUniverse(int universe) {
  if (_size <= kUniverseOffset + 1) return;
  WriteShort(_buffer + kUniverseOffset, universe);
}

// Compares this datagram's data with the same octets of the other; where the other is
// shorter its zero fill takes part, where it is longer its extra bytes do not.
bool Packet::IsSame(const Packet* other) const {
  int length = _size - kStartCodeOffset;
  if (length <= 0) return true;
  if (other->_buffer == nullptr) {
    for (int i = 0; i < length; ++i) {
      if (_buffer[kStartCodeOffset + i] != 0) return false;
    }
    return true;
  }
  return memcmp(_buffer + kStartCodeOffset, other->_buffer + kStartCodeOffset, length) == 0;
}

// Never negative: a datagram too short for the minimal form, or a trailing count larger
// than the datagram, yields nothing to send rather than a length that wraps.
int Packet::Size(bool minimalHeader, bool trim) const {
  int size = _size;
  if (minimalHeader) size -= kMinimalShrink;
  if (trim) size -= _trailingSame;
  return size < 0 ? 0 : size;
}

// Only hand-outs to a controller that takes the minimal header need its form, so it is
// made when asked for rather than with every datagram and every copy.
const unsigned char* Packet::Buffer(bool minimalHeader) const {
  if (!minimalHeader || _buffer == nullptr) return _buffer;
  BuildMinimalForm();
  return _minimalBuffer;
}

void Packet::AdjustData(int brightness, int white) {
  if (_buffer == nullptr) return;
  if (brightness > kFullLevel) brightness = kFullLevel;
  if (brightness < 0) brightness = 0;
  if (brightness != kFullLevel) {
    for (int offset = kStartCodeOffset; offset < _size; ++offset) {
      _buffer[offset] = static_cast<unsigned char>(_buffer[offset] * brightness / kFullLevel);
    }
    return;  // after dimming no level can be full white
  }
  if (white == kFullLevel) return;
  for (int pixel = kFirstSlotOffset; pixel + kSlotsPerPixel <= _size; pixel += kSlotsPerPixel) {
    if (_buffer[pixel] == kFullLevel && _buffer[pixel + 1] == kFullLevel && _buffer[pixel + 2] == kFullLevel) {
      for (int slot = pixel; slot < pixel + kSlotsPerPixel; ++slot) _buffer[slot] = static_cast<unsigned char>(white);
    }
  }
}

// The count of unchanged slots at the end, in whole pixels, so trimming never cuts into
// the last changed slot. An unchanged datagram goes out whole.
int Packet::CountIdenticalTrailingBytes(const Packet* previous) const {
  if (_size != previous->_size || _buffer == nullptr || previous->_buffer == nullptr) return 0;
  // Runs of equal slots are the rule, so they are passed over a word at a time; the byte
  // scan then finds the last change within the word that differs.
  constexpr int kWord = sizeof(uint64_t);
  int end = _size;
  while (end - kWord >= kFirstSlotOffset &&
         memcmp(_buffer + end - kWord, previous->_buffer + end - kWord, kWord) == 0) {
    end -= kWord;
  }
  for (int offset = end - 1; offset >= kFirstSlotOffset; --offset) {
    if (_buffer[offset] != previous->_buffer[offset]) {
      int after = _size - 1 - offset;
      return after - after % kSlotsPerPixel;
    }
  }
  return 0;
}

void Packet::SetTrailingSame(int count) {
  if (count < 0 || count > kMaxSlots) {
    printf("Odd ... trailing same invalid %d.\n", count);
    count = 0;
  }
  _trailingSame = count;
}

bool CopyInto(Packet** slot, const Packet* source) {
  if (*slot != nullptr) {
    (*slot)->CopyFrom(source);
  } else {
    *slot = new (std::nothrow) Packet(source);
  }
  if (*slot != nullptr && (*slot)->HasStores()) return true;
  delete *slot;
  *slot = nullptr;
  return false;
}
