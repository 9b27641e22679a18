// The console: the level of detail that start-up chose, the lines that only that level
// prints, and a budget for lines that could otherwise come once per datagram. Every line
// goes to standard output whole, so the lines of different threads never mix.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

enum class ConsoleLevel {
  kNormal,  // settings, progress, faults
  kDebug,   // with -d: step-by-step lines of the intake and the senders
};

// Set once by start-up, before any thread that prints runs.
inline std::atomic<ConsoleLevel> theConsoleLevel{ConsoleLevel::kNormal};
inline void SetConsoleLevel(ConsoleLevel level) { theConsoleLevel.store(level, std::memory_order_relaxed); }
inline bool DebugLines() { return theConsoleLevel.load(std::memory_order_relaxed) == ConsoleLevel::kDebug; }

// One line, printf-style, with its line break added; StampedLine puts the calendar time in
// seconds and a blank before it.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StampedLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The stamp StampedLine puts before a line printed at `seconds` of calendar time: the
// seconds and a blank, cut to fit `size`.
void FormatStamp(time_t seconds, char* stamp, size_t size);

// A line printed only at the debug level, and one printed only for a traced controller or
// universe. They test before anything else is done, so that a line not printed costs a
// test on the data path, and its arguments are not even worked out.
#define DEBUG_LINE(...) (DebugLines() ? Line(__VA_ARGS__) : void())
#define TRACE_LINE(traced, ...) ((traced) ? Line(__VA_ARGS__) : void())
#define STAMPED_TRACE_LINE(traced, ...) ((traced) ? StampedLine(__VA_ARGS__) : void())

// At most `lines` lines in any `intervalMillis`, for a kind of line that a stream of
// datagrams could otherwise print once each; the ones held back are counted.
class RateLimit {
 public:
  RateLimit(int lines, int64_t intervalMillis) : _lines(lines), _intervalMillis(intervalMillis) {}

  // Whether a line may be printed at `nowMillis` (monotonic); counts it as held back when not.
  bool Allow(int64_t nowMillis);
  // The lines held back since the last call.
  long TakeHeldBack();

 private:
  int _lines;
  int64_t _intervalMillis;
  int64_t _windowStart = INT64_MIN;
  int _printed = 0;
  long _heldBack = 0;
};
