// The intake's timers in one list: each one's expiry runs when the intake looks after
// them, and the wait for the next datagram is bounded by the nearest of them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class TimerList {
 public:
  struct Timer {
    std::function<void(int64_t nowMillis)> expire;  // does what has fallen due by then
    std::function<int64_t()> waitMillis;            // how long until it may: 0 while it has nothing to do
  };

  // Anything with ExpireDue(nowMillis) and WaitMillis(), which must outlive its place here.
  template <typename Timed>
  void Add(Timed* timed) {
    _timers.push_back(
        {[timed](int64_t nowMillis) { timed->ExpireDue(nowMillis); }, [timed] { return timed->WaitMillis(); }});
  }
  void Clear() { _timers.clear(); }
  bool Empty() const { return _timers.empty(); }

  // Runs every expiry at `nowMillis`, then returns the shortest wait any of them asks for:
  // 0 when none asks for one, and the intake may wait for ever.
  int64_t Run(int64_t nowMillis) const;

 private:
  std::vector<Timer> _timers;
};
