// Datagrams sent as runs that the kernel cuts into them.
#include "segments.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace {
size_t LengthOf(const mmsghdr& datagram) { return datagram.msg_hdr.msg_iov[0].iov_len; }

bool SameAddress(const mmsghdr& a, const mmsghdr& b) {
  const auto* first = static_cast<const sockaddr_in*>(a.msg_hdr.msg_name);
  const auto* second = static_cast<const sockaddr_in*>(b.msg_hdr.msg_name);
  return first == second || (first->sin_addr.s_addr == second->sin_addr.s_addr && first->sin_port == second->sin_port);
}
}  // namespace

// Every datagram of a run but the last is as long as the first: the kernel cuts the run
// at that length, and what is left over is the last.
int RunSender::RunLength(const mmsghdr* datagrams, int first, int count) {
  size_t size = LengthOf(datagrams[first]);
  size_t total = size;
  int end = first + 1;
  while (end < count && end - first < kMaxSegments && SameAddress(datagrams[first], datagrams[end])) {
    size_t next = LengthOf(datagrams[end]);
    if (next > size || total + next > static_cast<size_t>(kMaxRunBytes)) break;
    total += next;
    ++end;
    if (next < size) break;
  }
  return end - first;
}

int RunSender::Send(int socket, const mmsghdr* datagrams, int from, int count, long* results, bool* refused,
                    int* refusal) {
  int runs = 0;
  for (int first = from; first < count; ++runs) {
    int length = *refused ? 1 : RunLength(datagrams, first, count);
    msghdr& message = _runs[runs].msg_hdr;
    message = datagrams[first].msg_hdr;
    message.msg_iovlen = static_cast<size_t>(length);
    message.msg_control = nullptr;
    message.msg_controllen = 0;
    if (length > 1) {
      message.msg_control = _controls[runs];
      message.msg_controllen = kControlRoom;
      cmsghdr* control = CMSG_FIRSTHDR(&message);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      auto size = static_cast<uint16_t>(LengthOf(datagrams[first]));
      memcpy(CMSG_DATA(control), &size, sizeof size);
    }
    _firsts[runs] = first;
    first += length;
  }
  _firsts[runs] = count;
  for (int done = 0; done < runs;) {
    int sent = sendmmsg(socket, _runs + done, static_cast<unsigned>(runs - done), 0);
    // The call stops at the first run that fails and reports only that one when it is the
    // first; it is then passed over, and the rest go in the next call.
    if (sent <= 0) {
      int error = sent < 0 ? errno : 0;
      bool segmented = _runs[done].msg_hdr.msg_controllen != 0;
      // EMSGSIZE: a path whose MTU is below the size of one datagram, which alone would go
      // in fragments.
      if (segmented && (error == EIO || error == EINVAL || error == EMSGSIZE)) {
        *refused = true;
        *refusal = error;
        return _firsts[done];
      }
      for (int i = _firsts[done]; i < _firsts[done + 1]; ++i) results[i] = -error;
      ++done;
      continue;
    }
    for (int run = done; run < done + sent; ++run) {
      for (int i = _firsts[run]; i < _firsts[run + 1]; ++i) results[i] = static_cast<long>(LengthOf(datagrams[i]));
    }
    done += sent;
  }
  return count;
}
