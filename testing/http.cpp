// A raw HTTP/1.1 exchange over loopback TCP.
#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int ConnectTcp(int port, const std::string& from) {
  int connection = socket(AF_INET, SOCK_STREAM, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (bind(connection, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(connection);
      return -1;
    }
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(connection, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(connection);
    return -1;
  }
  return connection;
}

HttpReply HttpExchange(int port, const std::string& request, int timeoutMs) {
  HttpReply reply;
  int connection = ConnectTcp(port);
  if (connection < 0) return reply;
  // A server may answer and close before it has read all of an oversized request.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t count = send(connection, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<size_t>(count);
  }
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{connection, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t count = recv(connection, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    received.append(chunk, static_cast<size_t>(count));
  }
  close(connection);
  size_t end = received.find("\r\n\r\n");
  if (end == std::string::npos || sscanf(received.c_str(), "HTTP/1.%*d %d", &reply.status) != 1) return reply;
  reply.headers = received.substr(0, end + 2);
  reply.body = received.substr(end + 4);
  return reply;
}

HttpReply HttpGet(int port, const std::string& path, const std::string& method) {
  return HttpExchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}
