// A raw HTTP/1.1 exchange over loopback TCP: the request goes out exactly as written, so
// that tests can also send what no proper client would.
#pragma once

#include <string>

struct HttpReply {
  int status = 0;       // 0 when the connection closed, or timed out, before a status line
  std::string headers;  // the header lines, as received
  std::string body;
};

// Sends `request` to 127.0.0.1:`port` and reads until the server closes the connection or
// `timeoutMs` pass.
HttpReply HttpExchange(int port, const std::string& request, int timeoutMs = 5000);

// A GET of `path`, asking the server to close the connection after it.
HttpReply HttpGet(int port, const std::string& path, const std::string& method = "GET");

// A TCP connection to 127.0.0.1:`port`, from the loopback address `from` when given, or -1.
// The caller closes it.
int ConnectTcp(int port, const std::string& from = "");
