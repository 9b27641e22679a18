// The universes of the program: it owns them, finds them by number, keeps which of them
// hold a frame to move, counts their stores and runs the pacing pass over them. A reload
// lists them anew: one no controller lists any more is set aside, and comes back as it
// was when one lists it again.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "membership_lock.h"
#include "pending_set.h"
#include "universe.h"
#include "wakeups.h"

class UniverseTable {
 public:
  // `traceUniverse` is the number that TraceUniverse names (-1: none).
  explicit UniverseTable(int traceUniverse);
  UniverseTable(const UniverseTable&) = delete;
  UniverseTable& operator=(const UniverseTable&) = delete;

  // The universe numbered `universe`, made for `owner` and announced when the table does
  // not list it yet; the first owner to ask for it since Relist becomes its owner. Null,
  // with a line, when it could not be made.
  Universe* FindOrCreate(int universe, const UniverseOwner& owner);
  // The listed universe numbered `universe`, or null.
  Universe* Find(int universe) const;
  // Find, with a line when there is no such universe.
  Universe* Get(int universe) const;

  size_t Size() const { return _listed.size(); }
  // In order of first mention.
  const std::vector<Universe*>& Universes() const { return _listed; }

  // Held by whoever finds or walks the universes while the threads run; taken whole by a
  // reload, between Relist and Settle.
  MembershipLock& Membership() const { return _membership; }
  // Begins listing anew: every controller asks again for its universes and outlets, in the
  // order of the configuration, and the table follows the trace setting `traceUniverse`.
  void Relist(int traceUniverse);
  // Ends it: the outlets no controller asked for are dropped, and the universes no
  // controller asked for are set aside. Returns the numbers set aside.
  std::vector<int> Settle();

  // The numbers, in order of first mention.
  std::vector<int> Numbers() const;
  // Prints the numbers, each followed by a blank.
  void PrintNumbers() const;
  // Prints the time, then each universe's counts, three to a row.
  void PrintStatistics() const;

  // The pacing pass: MoveNewFrame for every universe that holds a frame not yet moved, in
  // table order; the others are passed over many at a time rather than visited one by one.
  // Returns the store count up to which every frame has been moved, or is being moved by a
  // pass that was running already, which this call then leaves the work to.
  unsigned long MoveNewFrames();
  StoreSignal& Stores() { return _stores; }

  // From now on every pacing pass runs under the group lock, so that what `Together`
  // changes is moved all at once or not at all: frames stored together, universes held or
  // released together. Called before the first pass.
  void GroupMoves() { _grouped.store(true, std::memory_order_relaxed); }
  // Runs `change` as one step for the pacing passes: once moves are grouped, under the
  // group lock, so that no pass runs meanwhile. Until then passes move frames one by one,
  // and no two of them belong together.
  template <typename Change>
  void Together(Change change) {
    if (!_grouped.load(std::memory_order_relaxed)) {
      change();
      return;
    }
    std::lock_guard<std::mutex> lock(_groupMutex);
    change();
  }

 private:
  // An index by number beside the list, so that the intake loop and the senders find a
  // universe without walking it; a number outside the index, or every number should the
  // index not have been obtained, is found by the walk.
  static constexpr int kIndexSize = 65536;
  struct Free {
    void operator()(Universe** index) const { free(index); }
  };
  bool Indexed(int universe) const { return _index != nullptr && universe >= 0 && universe < kIndexSize; }
  // Lists `universe` after the others, and announces it.
  void List(Universe* universe);
  void MoveEachNewFrame(RingList* rings);

  int _traceUniverse;
  std::vector<std::unique_ptr<Universe>> _made;  // every universe ever made, listed or set aside
  std::vector<Universe*> _listed;
  std::unique_ptr<Universe*[], Free> _index;
  // A universe that finds no room in the set stays outside it, and the pass then visits
  // every universe.
  std::unique_ptr<PendingSet> _pending{new PendingSet};
  bool _allPending = true;
  StoreSignal _stores;
  // Set once, before the first pass that it concerns: by start-up, or by a reload while it
  // holds the membership lock.
  std::atomic<bool> _grouped{false};
  std::mutex _groupMutex;
  std::mutex _passMutex;                     // held by the one pass that runs
  std::atomic<unsigned long> _passCount{0};  // the store count that the latest pass began with
  mutable MembershipLock _membership;
};
