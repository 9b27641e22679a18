// The baseline: the least a forwarder must do. One thread receives, checks the identifier,
// finds the universe's slot in a 65536-entry table and copies the datagram in under the
// slot's mutex; a second thread sends every changed slot once every 50 ms.
//   forwarder LISTEN_PORT RECEIVE_BUFFER_BYTES CONTROLLER_PORT:FIRST_UNIVERSE:COUNT ...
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

struct Slot {
  std::mutex mutex;
  unsigned char data[kMaxPacketSize];
  int length = 0;
  bool changed = false;
  sockaddr_in destination{};
};

Slot* slots[kUniverses];
std::vector<Slot*> configured;

void SendChanged() {
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  unsigned char copy[kMaxPacketSize];
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (Slot* slot : configured) {
      int length = 0;
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (!slot->changed) continue;
        slot->changed = false;
        length = slot->length;
        memcpy(copy, slot->data, length);
      }
      sendto(sender, copy, length, 0, reinterpret_cast<sockaddr*>(&slot->destination), sizeof slot->destination);
    }
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: forwarder LISTEN_PORT RECEIVE_BUFFER_BYTES PORT:FIRST:COUNT ...\n");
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

  unsigned char buffer[1500];
  for (;;) {
    ssize_t length = recv(listening, buffer, sizeof buffer, 0);
    if (length < kMinPacketSize || length > kMaxPacketSize ||
        memcmp(buffer + kIdentifierOffset, kIdentifier, kIdentifierLength) != 0) {
      continue;
    }
    Slot* slot = slots[buffer[kUniverseOffset] * 256 + buffer[kUniverseOffset + 1]];
    if (slot == nullptr) continue;
    std::lock_guard<std::mutex> lock(slot->mutex);
    memcpy(slot->data, buffer, length);
    slot->length = static_cast<int>(length);
    slot->changed = true;
  }
}
