// The console activity indicator that a sending thread draws after each burst.
#include "spinner.h"

#include <cstdio>

namespace {
constexpr const char* kCursorUp = "\033[1A";
}  // namespace

Spinner::Spinner() : _index(0), _frames{'|', '/', '-', '\\'} {}

char Spinner::Next() {
  if (++_index > 3) _index = 0;
  return _frames[_index];
}

void Spinner::Draw() {
  printf(" %c\n%s", Next(), kCursorUp);
  fflush(stdout);
}
