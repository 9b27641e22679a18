// The baseline: the least a forwarder must do. One thread receives, checks the identifier,
// finds the universe's slot in a 65536-entry table and copies the datagram in under the
// slot's mutex; a second thread sends every changed slot once every 50 ms. With --batched
// it takes datagrams from the kernel and hands them back to it up to kBatch at a time.
//   forwarder [--batched] LISTEN_PORT RECEIVE_BUFFER_BYTES CONTROLLER_PORT:FIRST_UNIVERSE:COUNT ...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// The E1.31 layout as the forwarder needs it, kept apart from the program under test.
constexpr int kMaxPacketSize = 638;
constexpr int kMinPacketSize = 126;  // headers, start code and one slot
constexpr int kIdentifierOffset = 4;
constexpr char kIdentifier[] = "ASC-E1.17\0\0";  // twelve octets with the terminator
constexpr int kIdentifierLength = 12;
constexpr int kUniverseOffset = 113;  // most significant byte first
constexpr int kUniverses = 65536;
constexpr int kBatch = 64;
constexpr int kDatagramRoom = 1500;

struct Slot {
  std::mutex mutex;
  unsigned char data[kMaxPacketSize];
  int length = 0;
  bool changed = false;
  sockaddr_in destination{};
};

Slot* slots[kUniverses];
std::vector<Slot*> configured;
bool batched = false;

// Copies the slot out when it changed; returns the length copied, 0 when it had not.
int TakeChanged(Slot* slot, unsigned char* copy) {
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!slot->changed) return 0;
  slot->changed = false;
  memcpy(copy, slot->data, slot->length);
  return slot->length;
}

void SendChanged() {
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  static unsigned char copies[kBatch][kMaxPacketSize];
  mmsghdr messages[kBatch];
  iovec pieces[kBatch];
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int pending = 0;
    for (size_t next = 0; next < configured.size();) {
      Slot* slot = configured[next++];
      int length = TakeChanged(slot, copies[pending]);
      if (length > 0) {
        pieces[pending] = {copies[pending], static_cast<size_t>(length)};
        messages[pending] = {};
        messages[pending].msg_hdr.msg_name = &slot->destination;
        messages[pending].msg_hdr.msg_namelen = sizeof slot->destination;
        messages[pending].msg_hdr.msg_iov = &pieces[pending];
        messages[pending].msg_hdr.msg_iovlen = 1;
        ++pending;
      }
      bool full = pending == (batched ? kBatch : 1);
      if (pending > 0 && (full || next == configured.size())) {
        for (int done = 0; done < pending;) {
          int sent = sendmmsg(sender, messages + done, pending - done, 0);
          done += sent > 0 ? sent : 1;  // a datagram that cannot go is skipped
        }
        pending = 0;
      }
    }
  }
}

void Store(const unsigned char* datagram, ssize_t length) {
  if (length < kMinPacketSize || length > kMaxPacketSize ||
      memcmp(datagram + kIdentifierOffset, kIdentifier, kIdentifierLength) != 0) {
    return;
  }
  Slot* slot = slots[datagram[kUniverseOffset] * 256 + datagram[kUniverseOffset + 1]];
  if (slot == nullptr) return;
  std::lock_guard<std::mutex> lock(slot->mutex);
  memcpy(slot->data, datagram, length);
  slot->length = static_cast<int>(length);
  slot->changed = true;
}
}  // namespace

int main(int argc, char** argv) {
  batched = argc > 1 && strcmp(argv[1], "--batched") == 0;
  if (batched) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    fprintf(stderr, "usage: forwarder [--batched] LISTEN_PORT RECEIVE_BUFFER_BYTES PORT:FIRST:COUNT ...\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 3; i < argc; ++i) {
    int port = 0, first = 0, count = 0;
    if (sscanf(argv[i], "%d:%d:%d", &port, &first, &count) != 3) return 2;
    for (int universe = first; universe < first + count && universe < kUniverses; ++universe) {
      auto* slot = new Slot;
      slot->destination.sin_family = AF_INET;
      slot->destination.sin_port = htons(static_cast<uint16_t>(port));
      slot->destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      slots[universe] = slot;
      configured.push_back(slot);
    }
  }
  int listening = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  int request = atoi(argv[2]);
  setsockopt(listening, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof request);
  std::thread(SendChanged).detach();
  puts("Starting to listen now");

  static unsigned char buffers[kBatch][kDatagramRoom];
  if (!batched) {
    for (;;) Store(buffers[0], recv(listening, buffers[0], kDatagramRoom, 0));
  }
  mmsghdr messages[kBatch] = {};
  iovec pieces[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    pieces[i] = {buffers[i], kDatagramRoom};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int received = recvmmsg(listening, messages, kBatch, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < received; ++i) Store(buffers[i], messages[i].msg_len);
  }
}
