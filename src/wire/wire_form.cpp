// The form in which a controller's hand-outs leave.
#include "wire_form.h"

const unsigned char* WireForm::Finish(Packet* packet, int* length) const {
  if (_levels != nullptr && packet->StartCode() == 0) {
    _levels->Apply(packet);
  } else if (_brightness != E131::kFullLevel || _white != E131::kFullLevel) {
    packet->AdjustData(_brightness, _white);
  }
  // 0 leaves the packet's own address in place, while kNoSyncAddress overwrites it with 0.
  if (_syncAddress != 0) packet->SetSyncAddress(_syncAddress == kNoSyncAddress ? 0 : _syncAddress);
  if (_cid != nullptr) packet->SetSource(_cid, _name);
  *length = packet->Size(_minimalHeader, _trim);
  // Asked for last, since the minimal form is built from the full form as it stands after the
  // changes above.
  return packet->Buffer(_minimalHeader);
}
