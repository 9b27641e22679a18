// An Art-Net controller's side of sending: each hand-out rewritten, where it lies, as the
// ArtDmx of its universe's Port-Address, numbered per Port-Address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class ArtNetSender {
 public:
  // Output i of the controller leaves on Port-Address `portAddresses[i]`, numbered on from
  // `*sequences[i]` (a number of its own where null), which must outlive it.
  ArtNetSender(std::vector<int> portAddresses, const std::vector<unsigned char*>& sequences);

  // Rewrites the hand-out of output `output` (`*length` octets in the full E1.31 form at
  // `datagram`, which has room for the 512 slots) as its ArtDmx, and returns where that
  // begins, writing its length to *length. Null for a hand-out without levels (another start
  // code than 0, or no slots), which an ArtDmx cannot carry: that is counted and not sent.
  unsigned char* Rewrite(size_t output, unsigned char* datagram, int* length);
  // Read by any thread.
  int64_t Dmx() const { return _dmx.load(std::memory_order_relaxed); }
  int64_t NotLevels() const { return _notLevels.load(std::memory_order_relaxed); }

 private:
  std::vector<int> _portAddresses;
  std::vector<unsigned char> _ownSequences;
  std::vector<unsigned char*> _sequences;  // the last sent of each output
  std::atomic<int64_t> _dmx{0};  // written by the sending thread alone
  std::atomic<int64_t> _notLevels{0};
};
