// The forwarders under test, started as processes of their own and measured under a load:
// Veltrane in each of its variants and the two baselines, and the rows that print what
// each one cost.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "traffic.h"

constexpr int kUniversesPerController = 32;
// Every controller's shaping in Variant::kShaping.
constexpr const char* kShapingSettings = "<Gamma>2.2</Gamma><MaxMilliamps>150000</MaxMilliamps>";

std::string ReadFile(const std::string& path);

// A forwarder under test, listening on `port`; killed by its PID when the object goes.
// With a status port, its status page is read once a second, as an open browser would.
struct Target {
  Target(std::string name, int port, const Launch& launch, int statusPort = 0);
  ~Target();
  std::string name;
  int port;
  Relay process;
  pid_t pid;

 private:
  std::atomic<bool> _stop{false};
  std::thread _poller;
};

// What runs as the forwarder under test.
enum class Variant {
  kVeltrane,
  kCapHeld,     // Veltrane without CAP_NET_ADMIN, so that the kernel's buffer cap holds
  kStatusPage,  // Veltrane with its status page read once a second
  kMerging,     // Veltrane with the senders of each universe merged
  kDdp,         // Veltrane sending DDP to every controller
  kFanOut,      // Veltrane with FanOut, the controllers in two halves that list the same universes
  kSync,        // Veltrane with every controller's passes ended by a synchronization packet
  kArtNet,      // Veltrane taking Art-Net input: the load goes to its Art-Net port as ArtDmx
  kArtNetOut,   // Veltrane sending Art-Net to every controller
  kShaping,     // Veltrane with a gamma curve and a power budget on every controller
  kBaseline,    // the minimal forwarder: one system call per datagram in and one out
  kBatched,     // the same forwarder taking and sending datagrams in batches
};

const char* TargetName(Variant variant);
int ControllersFor(int universes);

// `globals`: further global elements; `settings`: further elements of every controller.
// Controller c lists the universes of block c modulo `blocks`: with as many blocks as
// controllers each universe has one controller, with half as many it has two.
std::string VeltraneConfig(int port, const Receivers& receivers, int controllers, int perController, int blocks,
                           const std::string& globals, const std::string& settings);

// `wrapper`, when given, runs the target through another program (valgrind, say).
std::unique_ptr<Target> Start(Variant variant, const Receivers& receivers, int controllers, int perController,
                              const std::vector<std::string>& wrapper = {});

struct Result {
  long offered = 0, received = 0, drops = 0, queue = 0, forwarded = 0, backwards = 0, breaks = 0, universes = 0;
  long datagrams = 0;  // that the controllers received, of any protocol
  double cpuMicrosPerDatagram = 0, cpuPerSecond = 0, contextSwitchesPerSecond = 0;
  double offeredPerSecond = 0;       // as sent, which falls short of the offer when the sender cannot keep up
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
  long residentKiB = 0;
  std::map<std::string, double> cpuByThread;  // seconds, by thread name
};

Result Measure(const Target& target, Receivers* receivers, const Offer& offer);

void PrintHeading();
void PrintRow(const std::string& scenario, const std::string& target, const Result& r);
double Ratio(double a, double b);
void PrintRatio(const std::string& scenario, const char* label, const Result& v, const Result& b);
// Where a target's CPU went, per datagram received, by thread name.
void PrintThreads(const Result& r);

// Runs one scenario on Veltrane and both baselines, and on each of `features` (Veltrane
// with one feature on), each with receivers of its own, three times in turn, and shows
// each target's run of median CPU per datagram: one run on a shared machine can be off by
// a third. Returns Veltrane's.
Result Compare(const std::string& scenario, int controllers, const Offer& offer,
               const std::vector<Variant>& features = {});

struct Run {
  std::string name;
  Result result;
};

// One target, on receivers of its own, taking `universes` at `fps` back to back.
Run RunBackToBack(Variant variant, int universes, double fps, double seconds);

// One turn of a comparison: `universes` at 40 fps for 5 s in `pattern` to `controllers`
// controllers of 32 universes each, printed as a row of scenario `name`.
Result Turn(const std::string& name, Variant variant, int controllers, int universes, Pattern pattern);
