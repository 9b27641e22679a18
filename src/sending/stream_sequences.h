// The sequence numbers of the streams a controller sends of its own (synchronization
// packets, DDP, ArtDmx), kept by destination rather than by controller: a controller's successor,
// or another controller that takes over the same destination in a reload, numbers on from
// where the stream stood, as a receiver that drops packets that seem old expects.
#pragma once

#include <map>
#include <utility>

class StreamSequences {
 public:
  // Kinds of stream to one destination beside a synchronization universe's number: DDP,
  // and the ArtDmx of each Port-Address P, kArtDmx + P.
  static constexpr int kDdp = 0;
  static constexpr int kArtDmx = 1 << 16;

  StreamSequences() = default;
  StreamSequences(const StreamSequences&) = delete;
  StreamSequences& operator=(const StreamSequences&) = delete;

  // The last sequence number sent on stream `stream` to the destination keyed `key` (0
  // before the first): one more user of it, until Release. The number stays where it is
  // for as long as anyone uses it. Asked for and let go by start-up and reloads, one at a
  // time; the number itself belongs to the one sending thread that uses it.
  unsigned char* Use(int key, int stream);
  void Release(int key, int stream);

 private:
  struct Stream {
    unsigned char sequence = 0;
    int users = 0;
  };
  std::map<std::pair<int, int>, Stream> _streams;
};
