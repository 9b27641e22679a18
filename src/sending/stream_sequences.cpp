// The sequence numbers of a controller's own streams, kept by destination.
#include "stream_sequences.h"

unsigned char* StreamSequences::Use(int key, int stream) {
  Stream& found = _streams[{key, stream}];
  ++found.users;
  return &found.sequence;
}

void StreamSequences::Release(int key, int stream) {
  auto found = _streams.find({key, stream});
  if (found != _streams.end() && --found->second.users == 0) _streams.erase(found);
}
