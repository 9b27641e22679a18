// Datagrams handed to an independent reader.
#include "capture.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

void WriteCapture(const std::string& path, const std::vector<Bytes>& payloads, int port) {
  std::ofstream file(path, std::ios::binary);
  auto put32 = [&file](uint32_t value) { file.write(reinterpret_cast<const char*>(&value), 4); };
  auto put16 = [&file](uint16_t value) { file.write(reinterpret_cast<const char*>(&value), 2); };
  put32(0xa1b2c3d4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(101);  // raw IP
  for (const Bytes& payload : payloads) {
    size_t udpLength = 8 + payload.size();
    size_t ipLength = 20 + udpLength;
    Bytes header = {0x45,
                    0,
                    static_cast<uint8_t>(ipLength >> 8),
                    static_cast<uint8_t>(ipLength),
                    0,
                    0,
                    0,
                    0,
                    64,
                    17,
                    0,
                    0,
                    127,
                    0,
                    0,
                    1,
                    127,
                    0,
                    0,
                    1,
                    0x9c,
                    0x40,
                    static_cast<uint8_t>(port >> 8),
                    static_cast<uint8_t>(port & 0xFF),
                    static_cast<uint8_t>(udpLength >> 8),
                    static_cast<uint8_t>(udpLength),
                    0,
                    0};
    put32(0);
    put32(0);
    put32(static_cast<uint32_t>(ipLength));
    put32(static_cast<uint32_t>(ipLength));
    file.write(reinterpret_cast<const char*>(header.data()), header.size());
    file.write(reinterpret_cast<const char*>(payload.data()), payload.size());
  }
}

std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  for (size_t read; (read = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, read);
  pclose(pipe);
  return output;
}
