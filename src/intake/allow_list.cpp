// The filter that keeps out the senders the AllowedSources rules leave out.
#include "allow_list.h"

#include <arpa/inet.h>

#include <cstdio>

#include "clock.h"

bool AllowList::Admit(const sockaddr_in& source) {
  uint32_t address = ntohl(source.sin_addr.s_addr);
  if (SourceAllowed(_rules, address)) return true;
  // A stranger's stream is reported once, not per datagram; strangers held back by the
  // budget are reported later if they keep sending, and counted meanwhile.
  if (_reported.count(address) != 0) return false;
  if (!_reports.Allow(MonotonicMillis())) return false;
  if (long heldBack = _reports.TakeHeldBack()) {
    printf("**** %ld datagrams from further strangers were refused meanwhile without a line each.\n", heldBack);
  }
  if (_reported.size() < kRememberedLimit) _reported.insert(address);
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &source.sin_addr, dotted, sizeof dotted);
  printf("**** Refusing datagrams from %s: not in AllowedSources.\n", dotted);
  return false;
}
