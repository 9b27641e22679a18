// The form in which a controller's hand-outs leave: full E1.31 or the minimal header, with
// that controller's trimming, its levels (dimming and white adjustment, or its level map),
// synchronization address and, by multicast, Veltrane's own source. Chosen once per
// controller.
#pragma once

#include "level_map.h"
#include "packet.h"

class WireForm {
 public:
  // As a `syncAddress`: every frame leaves naming no synchronization address.
  static constexpr int kNoSyncAddress = -1;

  // `syncAddress` 0 leaves the address each frame came with; the minimal form has none.
  // With `cid` (kCidLength octets) every hand-out names that source and `name` instead of
  // the one it came from; both must outlive the form. With `levels` (which must outlive it
  // too, and is read at every hand-out) a frame of levels leaves through that map, which
  // takes in the dimming and the white adjustment; any other frame is dimmed as without.
  WireForm(bool minimalHeader, bool trim, int brightness, int white, int syncAddress,
           const unsigned char* cid = nullptr, const char* name = nullptr, const LevelMap* levels = nullptr)
      : _minimalHeader(minimalHeader),
        _trim(trim),
        _brightness(brightness),
        _white(white),
        _syncAddress(syncAddress),
        _cid(cid),
        _name(name),
        _levels(levels) {}

  bool MinimalHeader() const { return _minimalHeader; }
  // Whether a hand-out needs the count of its trailing slots unchanged since the last one.
  bool Trims() const { return _trim; }
  // Adjusts the outgoing copy `packet` (its sequence number and trailing count already set)
  // and returns the bytes to send in this form, writing their count to *length.
  const unsigned char* Finish(Packet* packet, int* length) const;

 private:
  bool _minimalHeader;
  bool _trim;
  int _brightness;
  int _white;
  int _syncAddress;
  const unsigned char* _cid;
  const char* _name;
  const LevelMap* _levels;
};
