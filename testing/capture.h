// Datagrams handed to an independent reader: capture files for Wireshark's dissectors, and
// the output of the command that reads them.
#pragma once

#include <string>
#include <vector>

#include "packets.h"

// The E1.31 port, where the dissector looks for E1.31.
constexpr int kE131Port = 5568;

// Writes a capture file of raw IPv4 datagrams from 127.0.0.1 to 127.0.0.1:`port`, one per
// payload: the port is where a dissector looks for its protocol.
void WriteCapture(const std::string& path, const std::vector<Bytes>& payloads, int port = kE131Port);

// Everything `command` writes to its standard output.
std::string CommandOutput(const std::string& command);
