// The listening socket and the receive loop around the intake: datagrams are taken from
// the socket in batches, handed to the intake with their port's classifier, and the
// socket's wait follows the intake's timers.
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

// Receives on `socket` for ever, filing what comes through `intake` with `classify`.
// `statistics` (-s) prints the universes' counts once a minute.
[[noreturn]] void Listen(int socket, Classifier classify, Intake* intake, const UniverseTable& universes,
                         bool statistics);
