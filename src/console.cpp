// The console's level, its level-bound lines and the budget of repeating lines.
#include "console.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {
std::atomic<ConsoleLevel> theLevel{ConsoleLevel::kNormal};

// One call, so that the line reaches the stream whole. `prefix` goes before it.
void PrintLine(bool print, const char* prefix, const char* format, va_list arguments) {
  if (!print) return;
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

// The calendar time in seconds and a blank, the prefix of a stamped trace line; read only
// for a line that is printed.
const char* Stamp(bool print, char* stamp, size_t size) {
  if (print) snprintf(stamp, size, "%ld ", static_cast<long>(time(nullptr)));
  return stamp;
}
}  // namespace

void SetConsoleLevel(ConsoleLevel level) { theLevel.store(level, std::memory_order_relaxed); }

bool DebugLines() { return theLevel.load(std::memory_order_relaxed) == ConsoleLevel::kDebug; }

void Debug(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintLine(DebugLines(), "", format, arguments);
  va_end(arguments);
}

void Trace(bool traced, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintLine(traced, "", format, arguments);
  va_end(arguments);
}

void StampedTrace(bool traced, const char* format, ...) {
  char stamp[24] = "";
  va_list arguments;
  va_start(arguments, format);
  PrintLine(traced, Stamp(traced, stamp, sizeof stamp), format, arguments);
  va_end(arguments);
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
