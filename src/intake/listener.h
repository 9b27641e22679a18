// The listening sockets and the receive loop around the intake, one loop per socket:
// datagrams are taken from a socket in batches, handed to the intake as its port's
// protocol, and the socket's wait follows the intake's timers.
#pragma once

#include <cstddef>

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

// Reads a further socket of the listening port's multicast memberships for the life of the
// process, in a thread of its own, with a receive buffer of `request` bytes as the
// listening socket asks for.
void ListenBeside(int socket, int request, Intake* intake, const UniverseTable& universes);

// Receives on `socket` for ever, filing what comes through `intake` as `input`.
// `statistics` (-s) prints the universes' counts once a minute.
[[noreturn]] void Listen(int socket, Input input, Intake* intake, const UniverseTable& universes, bool statistics);
