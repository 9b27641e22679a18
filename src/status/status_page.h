// The read-only status page: a small HTTP server on its own thread that serves the page,
// its JSON and the Prometheus metrics, and nothing else.
#pragma once

#include <mutex>

#include "metrics.h"
#include "request_deadlines.h"

// The answer to one request, decided from its method and path alone.
struct StatusAnswer {
  int status = 0;
  const char* contentType = "";
  std::string body;
  bool allowHeader = false;  // a 405 says which methods are allowed
};

struct MHD_Daemon;

// Serves the status page from the moment it starts until it is destroyed.
class StatusPage {
 public:
  explicit StatusPage(const StatusSources& sources);
  StatusPage(const StatusPage&) = delete;
  StatusPage& operator=(const StatusPage&) = delete;
  ~StatusPage();

  // Listens on `address`:`port` and prints where the page is, or why it is not there.
  // Forwarding goes on either way.
  bool Start(const char* address, int port);

  // What a request for `path` with `method` gets. Runs on the server's one thread.
  StatusAnswer Answer(const char* method, const char* path);
  // Reads from `sources` from now on: a reload changed what there is to read.
  void Update(const StatusSources& sources);
  RequestDeadlines& Deadlines() { return _deadlines; }

 private:
  StatusSources Sources();
  const StatusSnapshot& Baseline(int64_t nowMillis);
  void Remember(StatusSnapshot snapshot);

  std::mutex _sourcesMutex;
  StatusSources _sources;  // guarded by _sourcesMutex
  // Declared before the server, so that it outlives the server's last call into it.
  RequestDeadlines _deadlines;
  MHD_Daemon* _daemon = nullptr;
  std::vector<StatusSnapshot> _history;  // earlier snapshots, oldest first, for the rates
};
