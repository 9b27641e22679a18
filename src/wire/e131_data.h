// E1.31 data packets written from their fields, for frames that arrive in another form.
#pragma once

#include "packet.h"

// The sender a written data packet names.
struct E131Source {
  const unsigned char* cid;  // E131::kCidLength octets
  const char* name;          // cut to 63 octets
  int priority;
};

// Writes the layers of a data packet from `source` up to its start code, 0, at `out`: universe
// and sequence 0, no synchronization address, no options, no slots yet.
void WriteE131DataHeader(const E131Source& source, unsigned char* out);
// Writes the length of each layer and the property count of a data packet of `size` octets.
void WriteE131Lengths(unsigned char* packet, int size);
