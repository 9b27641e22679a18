// Datagrams sent as runs: consecutive datagrams of one size to one address leave in one
// message that the kernel cuts into them, so that a burst goes through the stack once
// rather than once per datagram. The wire is the same: each datagram is its own. Some
// devices and paths refuse runs (no checksum offload, an MTU below a datagram); there each
// datagram goes alone, as it would without runs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

class RunSender {
 public:
  // The most datagrams in one run, which every kernel that cuts runs takes.
  static constexpr int kMaxSegments = 64;
  // The most octets in one run: what one UDP datagram can carry over IPv4.
  static constexpr int kMaxRunBytes = 65507;

  RunSender() = default;
  RunSender(const RunSender&) = delete;
  RunSender& operator=(const RunSender&) = delete;

  // Sends datagrams `from` to `count` - 1 of `datagrams` (at most kMaxSegments of them, each
  // one piece, the pieces one after another in memory, each to its own msg_name) through
  // `socket`, in runs unless the way has `*refused` them. A run whose send fails is passed
  // over, as each of its datagrams would be when sent alone. `results[i]` gets the bytes of
  // datagram i sent, or minus the errno of its failure.
  //
  // When a run is refused as a run (EIO, EINVAL, EMSGSIZE), `*refused` is set and the call
  // returns the first datagram that has not gone, for the caller to send
  // alone, with the error in `*refusal`. Otherwise it returns `count`.
  int Send(int socket, const mmsghdr* datagrams, int from, int count, long* results, bool* refused, int* refusal);

 private:
  static constexpr size_t kControlRoom = CMSG_SPACE(sizeof(uint16_t));

  // The run that begins at datagram `first`: how many datagrams it takes.
  static int RunLength(const mmsghdr* datagrams, int first, int count);

  mmsghdr _runs[kMaxSegments]{};
  int _firsts[kMaxSegments + 1] = {};  // where each run begins; one more marks where the last ends
  alignas(cmsghdr) unsigned char _controls[kMaxSegments][kControlRoom]{};
};
