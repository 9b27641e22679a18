// Test support: the real executable in a temporary directory, UDP peers on loopback, packets.
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

#include "packet.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Clamped at 0 because poll takes a negative timeout as "wait forever", so a deadline already
// passed must not come out below zero.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

// Chosen below the kernel's ephemeral range: a port handed out there for a bind to port 0
// (every Receiver, every send socket of every running program) could be taken by someone
// else between this probe and the program's own bind. Parallel test runs draw at random.
int FreeUdpPort() {
  // Stays 32768 when the file cannot be opened.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int floor = 10000;
  // With fewer than 1000 ports below the range (low at 10500 leaves 500) random draws would
  // collide too often, so the kernel picks.
  if (low - floor < 1000) return Receiver().Port();
  static std::mt19937 draw(std::random_device{}());
  std::uniform_int_distribution<int> pick(floor, low - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = pick(draw);
    try {
      // The temporary binds the port to prove it free and closes it again before the caller sees
      // the number; a failed bind throws and leads to another draw.
      return Receiver("127.0.0.1", port).Port();
    } catch (const std::runtime_error&) {
      // taken: draw again
    }
  }
  return Receiver().Port();
}

Relay::Relay(const std::string& xml, const std::vector<std::string>& arguments, int fileLimit) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/veltrane-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  _directory = pattern;
  fs::copy_file(VELTRANE_EXECUTABLE, _directory + "/veltrane");
  // Both markers start with a control character, so no real configuration text equals them.
  if (xml == kDirectory) {
    fs::create_directory(_directory + "/Veltrane.xml");
  } else if (xml != kNoFile) {
    std::ofstream(_directory + "/Veltrane.xml") << xml;
  }

  std::vector<std::string> command = {_directory + "/veltrane"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `command`, which must stay unchanged until the exec.
  // They are built before the fork so that the child need not allocate memory.
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  _pid = fork();
  if (_pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Only the three standard descriptors go along, so the program's own are predictable.
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
    // Set after the inherited descriptors are closed. The limit counts the standard three too: 10
    // leaves the program descriptors 3 to 9. Setting the hard limit as well keeps an unprivileged
    // process from raising it again.
    if (fileLimit > 0) {
      rlimit limit{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    execvp(argv[0], argv.data());
    // Reached only if the exec failed; _exit skips the exit handlers and stdio buffers copied from
    // the test process. WaitForExit then reports 127.
    _exit(127);
  }
  // While the parent held a write end, the pipe would never report its end.
  close(fds[1]);
  _pipe = fds[0];
  // Drain reads until nothing is left; on a blocking pipe its last read would hang while the
  // program is silent.
  fcntl(_pipe, F_SETFL, O_NONBLOCK);
}

Relay::~Relay() {
  // WaitForExit sets the PID to -1 once it has reaped the process, and kill with -1 would signal
  // every process this user may signal.
  if (_pid > 0) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  if (_pipe >= 0) close(_pipe);
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(_directory, ignored);
}

void Relay::Drain(int timeoutMs) {
  pollfd entry{_pipe, POLLIN, 0};
  // The timeout covers only the wait for the first bytes; after that, whatever is queued is taken
  // without waiting.
  if (poll(&entry, 1, timeoutMs) <= 0) return;
  char chunk[65536];
  ssize_t count;
  while ((count = read(_pipe, chunk, sizeof chunk)) > 0) _output.append(chunk, count);
}

bool Relay::WaitFor(const std::string& text, int timeoutMs, size_t from) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Searches all text collected so far, so a match split over two reads is found, and text
    // printed before the call counts unless `from` skips it. Looking before the deadline check
    // gives the last drain its chance.
    if (_output.find(text, from) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    Drain(std::min(MillisLeft(deadline), 50));
  }
}

int Relay::WaitForExit(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      // Picks up what the process printed just before it ended.
      Drain(0);
      // Death by a signal follows the shell's convention: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return -1;
    // Waiting by draining keeps the pipe from filling up, which would block the program in a write
    // and keep it from ever exiting.
    Drain(50);
  }
}

const std::string& Relay::Output() {
  Drain(0);
  return _output;
}

int Relay::Count(const std::string& text) {
  Drain(0);
  return CountIn(_output, text);
}

int Relay::CountIn(const std::string& haystack, const std::string& text) {
  int count = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". `text` must not be empty, since the
  // search advances by its length.
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
  return count;
}

std::string StartupText(const std::string& xml, const std::vector<std::string>& arguments) {
  Relay relay(xml, arguments);
  if (!relay.WaitFor("Starting to listen now")) relay.WaitForExit(2000);
  // A moment more, so that what the threads print as their loops begin is seen too.
  usleep(200 * 1000);
  return WithoutThreadStartLines(relay.Output());
}

std::string WithoutThreadStartLines(const std::string& text) {
  // The newline is part of the match, so a line that was split closes up again: "StaController 3
  // copy thread started.\nrting" becomes "Starting".
  static const std::regex threadStarted("Controller -?[0-9]+ (sending|copy) thread started\\.\n");
  return std::regex_replace(text, threadStarted, "");
}

Receiver::Receiver(const std::string& address, int port) {
  _socket = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  // The kernel attaches the time-to-live and arrival time only when asked; both options are set
  // before the bind so that the first datagram has them too.
  setsockopt(_socket, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  setsockopt(_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  int size = 4 << 20;
  setsockopt(_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  inet_aton(address.c_str(), &local.sin_addr);
  if (bind(_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error("bind failed for " + address + ":" + std::to_string(port));
  }
  // For port 0 the kernel has chosen one, which is read back here.
  socklen_t length = sizeof local;
  getsockname(_socket, reinterpret_cast<sockaddr*>(&local), &length);
  _port = ntohs(local.sin_port);
}

Receiver::~Receiver() { close(_socket); }

bool Receiver::Receive(Bytes* data, int timeoutMs, int* ttl, int* sourcePort, std::chrono::nanoseconds* arrived) {
  pollfd entry{_socket, POLLIN, 0};
  if (poll(&entry, 1, timeoutMs) <= 0) return false;
  data->resize(2048);
  sockaddr_in from{};
  iovec vector{data->data(), data->size()};
  char control[256];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count = recvmsg(_socket, &message, 0);
  if (count < 0) return false;
  data->resize(count);
  if (sourcePort != nullptr) *sourcePort = ntohs(from.sin_port);
  // Remains -1 if no time-to-live message came along; `arrived` has no such marker and keeps its
  // old value.
  if (ttl != nullptr) *ttl = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (ttl != nullptr && header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) {
      memcpy(ttl, CMSG_DATA(header), sizeof *ttl);
    }
    if (arrived != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      *arrived = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    }
  }
  return true;
}

// The quiet time starts anew with each datagram: at 500 ms, a sender with 400 ms gaps keeps this
// going until `limit`, and anything beyond that stays queued in the socket.
std::vector<Bytes> Receiver::ReceiveAll(int quietMs, size_t limit) {
  std::vector<Bytes> all;
  Bytes data;
  while (all.size() < limit && Receive(&data, quietMs)) all.push_back(data);
  return all;
}

void SendTo(int port, const Bytes& data) {
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<uint16_t>(port));
  destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(sender, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
  close(sender);
}

std::string Config(const std::string& globals, const std::vector<std::string>& controllers) {
  // Everything is joined in unescaped, so callers can pass any elements, even malformed ones.
  std::string xml = "<?xml version=\"1.0\"?>\n<Veltrane>\n" + globals + "\n<Controllers>\n";
  for (const auto& controller : controllers) xml += controller;
  return xml + "</Controllers>\n</Veltrane>\n";
}

std::string ControllerXml(int id, int port, const std::vector<int>& universes, const std::string& settings) {
  std::string xml = "<Controller><Id>" + std::to_string(id) + "</Id><IPAddress>127.0.0.1</IPAddress><Port>" +
                    std::to_string(port) + "</Port>" + settings + "<Universes>";
  for (int universe : universes) xml += "<Universe>" + std::to_string(universe) + "</Universe>";
  return xml + "</Universes></Controller>\n";
}
