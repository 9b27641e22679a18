// A controller's side of synchronization.
#include "sync_sender.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "artnet.h"
#include "counter.h"
#include "outlet.h"
#include "universe_table.h"

SyncSender::SyncSender(int address, UniverseTable* table, std::vector<Outlet*> outlets, unsigned char* sequence)
    : _address(address),
      _table(table),
      _outlets(std::move(outlets)),
      _sequence(sequence != nullptr ? sequence : &_ownSequence) {
  _table->GroupMoves();
}

// A controller stopped in the middle of a pass leaves nothing held.
SyncSender::~SyncSender() { Abandon(); }

void SyncSender::Begin(size_t cursor) {
  _table->Together([this] {
    for (Outlet* outlet : _outlets) outlet->Hold();
  });
  _inPass = true;
  _start = cursor;
  _sentInPass = 0;
}

void SyncSender::NoteSent(const unsigned char* datagram) {
  if (_address != kArtSync) memcpy(_cid, datagram + E131::kCidOffset, sizeof _cid);
  ++_sentInPass;
}

void SyncSender::Conclude() {
  if (_sentInPass > 0) {
    _owed = true;
  } else {
    End();
  }
}

const unsigned char* SyncSender::Finish(int* length) {
  if (_address == kArtSync) {
    WriteArtSync(_packet);
    *length = ArtNet::kSyncSize;
  } else {
    *_sequence = static_cast<unsigned char>(*_sequence + 1);
    WriteSyncPacket(_cid, *_sequence, _address, _packet);
    *length = E131Sync::kSize;
  }
  AddOwn(&_sent, 1);
  _owed = false;
  End();
  return _packet;
}

void SyncSender::End() {
  _table->Together([this] {
    for (Outlet* outlet : _outlets) outlet->Release();
  });
  _inPass = false;
  // A pacing pass that ran meanwhile left these frames where they were, and its thread may
  // now wait for the next store, which in a pause of the show may not come.
  if (std::any_of(_outlets.begin(), _outlets.end(), [](const Outlet* outlet) { return outlet->PassedOver(); })) {
    _table->Stores().NoteStore();
  }
}
