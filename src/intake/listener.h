// The listening sockets and the receive loop around the intake, one loop per socket:
// datagrams are taken from a socket in batches, handed to the intake as its port's
// protocol, and the socket's wait follows the intake's timers.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "reading.h"
#include "settings.h"

class Intake;
class UniverseTable;

// bufferMultiplier x universes x the room of one datagram, saturated instead of
// overflowing the int.
int ReceiveBufferRequest(int bufferMultiplier, size_t universes);

// Opens and binds the listening socket on the listening port and asks for its receive
// buffer, printing each step. -1, with a line, when it cannot be created or bound.
int OpenListeningSocket(const GlobalSettings& settings, const UniverseTable& universes);

// Opens and binds the Art-Net socket on ArtNetPort, the local address of each datagram
// asked for, and asks for its receive buffer, printing one line. -1, with a line, when it
// cannot be set up.
int OpenArtNetSocket(const GlobalSettings& settings, const UniverseTable& universes);

// Receives on `socket` until `stopped`, filing what comes through `intake` as `input`.
// `statistics` (-s) prints the universes' counts once a minute.
void Listen(int socket, Input input, Intake* intake, const UniverseTable& universes, bool statistics,
            const std::atomic<bool>& stopped);

// The intake's receive loops: the main thread's, and a thread for each further socket
// (Art-Net's, and those of the multicast memberships). A stop ends them all, each once the
// batch it is filing is filed.
class Listeners {
 public:
  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  // Stops the loops and waits for them.
  ~Listeners();

  // The socket of a loop that runs on a thread of the caller's: the stop wakes it too.
  void Watch(int socket);
  // Receives on `socket` in a thread named `name`, filing as `input`; at once ended when
  // the stop came before.
  void Start(int socket, Input input, Intake* intake, const UniverseTable& universes, const char* name);
  // From any thread.
  void Stop();
  const std::atomic<bool>& Stopped() const { return _stopped; }
  // Waits for the threads' loops to end.
  void Join();

 private:
  // Under _mutex: a socket whose loop a stop must wake, at once when it came before.
  void Add(int socket);

  std::mutex _mutex;  // the two below; taken alone
  std::vector<int> _sockets;
  std::vector<std::thread> _threads;
  std::atomic<bool> _stopped{false};
};

// A further socket of the listening port's multicast memberships, read by a loop of its own
// with a receive buffer of `request` bytes, as the listening socket asks for.
void ListenBeside(int socket, int request, Listeners* listeners, Intake* intake, const UniverseTable& universes);
