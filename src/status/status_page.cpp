// The read-only status page, served by libmicrohttpd on its own internal thread.
#include "status_page.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "status_page_html.h"

namespace {
// Small limits: the page has a handful of readers on a show network, and nothing it is
// sent needs more than a short request line and a few headers.
constexpr unsigned kConnectionLimit = 32;
// A browser opens six at most; more from one address is someone holding them.
constexpr unsigned kConnectionsPerAddress = 6;
constexpr unsigned kConnectionTimeoutSeconds = 10;
constexpr size_t kConnectionMemoryBytes = size_t{16} * 1024;  // bounds the request that one connection may send
constexpr int64_t kRateWindowMillis = 2000;
// Enough to reach back past the rate window, and no more: each snapshot holds every figure
// of every universe.
constexpr size_t kHistoryLimit = 6;
constexpr int64_t kHistorySpacingMillis = 500;

constexpr const char* kJsonType = "application/json";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kPageType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
// The page's own script and styles are inline, and it reads its JSON from where it came
// from; nothing else may load.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'";

// Paths are compared as sent: no percent-decoding, so "%00" or "%2e%2e" never match a
// resource or reach anything else.
size_t KeepPathAsSent(void*, MHD_Connection*, char* path) { return strlen(path); }

// A connection waits for its request from when it opens and from each answer on.
void Notified(void* deadlines, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  auto* waiting = static_cast<RequestDeadlines*>(deadlines);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    waiting->Closed(connection);
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) waiting->Waiting(connection, info->connect_fd, MonotonicMillis());
}

void Completed(void* deadlines, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  malloc_trim(0);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr)
    static_cast<RequestDeadlines*>(deadlines)->Waiting(connection, info->connect_fd, MonotonicMillis());
}

MHD_Result Serve(void* page, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                 size_t*, void**) {
  static_cast<StatusPage*>(page)->Deadlines().Served(connection);
  StatusAnswer answer = static_cast<StatusPage*>(page)->Answer(method, url);
  MHD_Response* response =
      MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (answer.contentType == kPageType) {
    MHD_add_response_header(response, "Content-Security-Policy", kPagePolicy);
  }
  if (answer.allowHeader) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}
}  // namespace

StatusPage::StatusPage(const StatusSources& sources) : _sources(sources) {}

StatusPage::~StatusPage() {
  if (_daemon != nullptr) MHD_stop_daemon(_daemon);
}

bool StatusPage::Start(const char* address, int port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  inet_aton(address, &local.sin_addr);
  _history.push_back(TakeSnapshot(_sources));
  // Without its own wake-up channel the server's thread sees a stop only when its poll ends,
  // which its clients' time-outs can put off for seconds.
  _daemon = MHD_start_daemon(MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC, static_cast<uint16_t>(port), nullptr, nullptr,
                             Serve, this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&local),
                             MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
                             kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress, MHD_OPTION_NOTIFY_CONNECTION,
                             Notified, &_deadlines, MHD_OPTION_NOTIFY_COMPLETED, Completed, &_deadlines,
                             MHD_OPTION_UNESCAPE_CALLBACK, KeepPathAsSent, nullptr, MHD_OPTION_END);
  if (_daemon == nullptr) {
    printf("**** Status page not started: cannot listen on %s port %d : %d.\n", address, port, errno);
    return false;
  }
  _deadlines.Start();
  printf("Status page at http://%s:%d/\n", address, port);
  return true;
}

void StatusPage::Update(const StatusSources& sources) {
  std::lock_guard<std::mutex> lock(_sourcesMutex);
  _sources = sources;
}

StatusSources StatusPage::Sources() {
  std::lock_guard<std::mutex> lock(_sourcesMutex);
  return _sources;
}

StatusAnswer StatusPage::Answer(const char* method, const char* path) {
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return {MHD_HTTP_METHOD_NOT_ALLOWED, kTextType, "Only GET and HEAD are served here.\n", true};
  }
  if (strcmp(path, "/") == 0) return {MHD_HTTP_OK, kPageType, kStatusPageHtml, false};
  bool json = strcmp(path, "/status.json") == 0;
  if (json || strcmp(path, "/metrics") == 0) {
    StatusSnapshot now = TakeSnapshot(Sources());
    StatusAnswer answer{MHD_HTTP_OK, json ? kJsonType : kMetricsType,
                        json ? RenderJson(now, Baseline(now.atMillis)) : RenderMetrics(now), false};
    Remember(std::move(now));
    return answer;
  }
  return {MHD_HTTP_NOT_FOUND, kTextType, "Not found. This page serves /, /status.json and /metrics.\n", false};
}

// Kept at most every so often, so that a few snapshots reach back past the rate window
// however often the page is asked for.
void StatusPage::Remember(StatusSnapshot snapshot) {
  if (snapshot.atMillis - _history.back().atMillis < kHistorySpacingMillis) return;
  if (_history.size() >= kHistoryLimit) _history.erase(_history.begin());
  _history.push_back(std::move(snapshot));
}

// The newest earlier snapshot at least the rate window old, or else the oldest there is.
const StatusSnapshot& StatusPage::Baseline(int64_t nowMillis) {
  auto old = std::find_if(_history.rbegin(), _history.rend(), [nowMillis](const StatusSnapshot& snapshot) {
    return nowMillis - snapshot.atMillis >= kRateWindowMillis;
  });
  return old != _history.rend() ? *old : _history.front();
}
