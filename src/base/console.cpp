// The console's level, its level-bound lines and the budget of repeating lines.
#include "console.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {
// One call, so that the line reaches the stream whole. `prefix` goes before it.
void PrintLine(const char* prefix, const char* format, va_list arguments) {
  char line[1024];
  int used = snprintf(line, sizeof line, "%s", prefix);
  // The analyzer takes a va_list handed on after va_start for an uninitialized one.
  int length =
      vsnprintf(line + used, sizeof line - 1 - used, format, arguments);  // NOLINT(clang-analyzer-valist.Uninitialized)
  if (length < 0) return;
  length = std::min(used + length, static_cast<int>(sizeof line) - 2);
  line[length] = '\n';
  fwrite(line, 1, static_cast<size_t>(length) + 1, stdout);
}
}  // namespace

void Line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintLine("", format, arguments);
  va_end(arguments);
}

void StampedLine(const char* format, ...) {
  char stamp[24];
  FormatStamp(time(nullptr), stamp, sizeof stamp);
  va_list arguments;
  va_start(arguments, format);
  PrintLine(stamp, format, arguments);
  va_end(arguments);
}

void FormatStamp(time_t seconds, char* stamp, size_t size) {
  // Through a 64-bit integer: a 32-bit system's long would turn 2038 into a negative time.
  snprintf(stamp, size, "%" PRId64 " ", static_cast<int64_t>(seconds));
}

bool RateLimit::Allow(int64_t nowMillis) {
  if (_windowStart == INT64_MIN || nowMillis - _windowStart >= _intervalMillis) {
    _windowStart = nowMillis;
    _printed = 0;
  }
  if (_printed < _lines) {
    ++_printed;
    return true;
  }
  ++_heldBack;
  return false;
}

long RateLimit::TakeHeldBack() {
  long heldBack = _heldBack;
  _heldBack = 0;
  return heldBack;
}
