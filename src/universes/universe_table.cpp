// The universes of the program, found by number, and the pacing pass over them.
#include "universe_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "source_merge.h"

namespace {
constexpr int kStatisticsPerRow = 3;
}

// The index is zeroed by the system, so that only the pages of the numbers in use take
// memory. Its entries are pointers, which the sizeof check takes for a mistake.
UniverseTable::UniverseTable(int traceUniverse)
    : _traceUniverse(traceUniverse),
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      _index(static_cast<Universe**>(calloc(kIndexSize, sizeof(Universe*)))) {}

Universe* UniverseTable::Find(int universe) const {
  if (Indexed(universe)) return _index[universe];
  auto found = std::find_if(_listed.begin(), _listed.end(),
                            [universe](const Universe* existing) { return existing->UniverseNo() == universe; });
  return found == _listed.end() ? nullptr : *found;
}

Universe* UniverseTable::Get(int universe) const {
  Universe* found = Find(universe);
  if (found == nullptr) printf("Attempt to get universe %d failed ... it does not exist.\n", universe);
  return found;
}

Universe* UniverseTable::FindOrCreate(int universe, const UniverseOwner& owner) {
  if (Universe* existing = Find(universe)) {
    existing->Claim(owner);
    return existing;
  }
  auto aside = std::find_if(_made.begin(), _made.end(), [universe](const std::unique_ptr<Universe>& made) {
    return made->UniverseNo() == universe;
  });
  if (aside != _made.end()) {
    (*aside)->Unclaim(universe == _traceUniverse);
    (*aside)->Claim(owner);
    // Its senders were forgotten while it was set aside: a merge, if there is one, starts anew.
    (*aside)->AttachMerge(nullptr);
    List(aside->get());
    return aside->get();
  }
  std::unique_ptr<Universe> created(new (std::nothrow) Universe(universe, universe == _traceUniverse, owner, &_stores));
  if (created == nullptr) {
    printf("Error creating universe %d.\n", universe);
    return nullptr;
  }
  int position = 0;
  if (_pending->Add(created.get(), &position)) {
    created->JoinPendingSet(_pending.get(), position);
  } else {
    _allPending = false;
  }
  _made.push_back(std::move(created));
  List(_made.back().get());
  return _made.back().get();
}

void UniverseTable::List(Universe* universe) {
  if (Indexed(universe->UniverseNo())) _index[universe->UniverseNo()] = universe;
  _listed.push_back(universe);
  printf("                       Universe %d created.\n", universe->UniverseNo());
}

void UniverseTable::Relist(int traceUniverse) {
  _traceUniverse = traceUniverse;
  for (Universe* universe : _listed) universe->Unclaim(universe->UniverseNo() == traceUniverse);
}

std::vector<int> UniverseTable::Settle() {
  std::vector<int> setAside;
  std::vector<Universe*> kept;
  bool offered = false;
  for (Universe* universe : _listed) {
    universe->DropUnclaimedOutlets();
    if (universe->Claimed()) {
      kept.push_back(universe);
      offered = universe->OfferNewest() || offered;
      continue;
    }
    universe->SetAside();
    setAside.push_back(universe->UniverseNo());
    if (Indexed(universe->UniverseNo())) _index[universe->UniverseNo()] = nullptr;
  }
  _listed.swap(kept);
  if (offered) _stores.NoteStore();
  return setAside;
}

std::vector<int> UniverseTable::Numbers() const {
  std::vector<int> numbers(_listed.size());
  std::transform(_listed.begin(), _listed.end(), numbers.begin(),
                 [](const Universe* universe) { return universe->UniverseNo(); });
  return numbers;
}

void UniverseTable::PrintNumbers() const {
  for (int number : Numbers()) printf("%d ", number);
}

void UniverseTable::PrintStatistics() const {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  printf("[%02d:%02d]\n", local.tm_hour, local.tm_min);
  int printed = 0;
  for (const Universe* universe : _listed) {
    printf("%03d: %ld -> %ld\t", universe->UniverseNo(), universe->InCount(), universe->OutCount());
    if (++printed % kStatisticsPerRow == 0) putchar('\n');
  }
}

// Passes run one at a time: two at once walk the same universes in the same order, and the
// later one soon catches up with the earlier and queues behind it on every lock it takes,
// which costs each of them a sleep and a wake-up per universe. A pass that finds another
// running leaves the work to it, since that one visits every universe after it began.
//
// The doorbells are rung once the pass and the group lock are let go, and before the
// membership lock is: until then no controller they belong to can go.
unsigned long UniverseTable::MoveNewFrames() {
  std::unique_lock<std::mutex> pass(_passMutex, std::try_to_lock);
  // Until the running pass has said how far it goes, this reads the last one's count: too
  // little, never too much.
  if (!pass.owns_lock()) return _passCount.load(std::memory_order_acquire);
  // Read before the walk: a store that lands during it changes the count, so the pacer
  // passes again and finds it.
  unsigned long count = _stores.Count();
  _passCount.store(count, std::memory_order_release);
  MembershipLock::Reading members(_membership);
  RingList rings;
  if (!_grouped.load(std::memory_order_relaxed)) {
    MoveEachNewFrame(&rings);
  } else {
    std::lock_guard<std::mutex> lock(_groupMutex);
    MoveEachNewFrame(&rings);
  }
  pass.unlock();
  rings.RingAll();
  return count;
}

// A universe set aside stays in the pending set, and a frame a synchronization hold still
// had for it may mark it: it then has no outlet for the pass to move the frame into.
void UniverseTable::MoveEachNewFrame(RingList* rings) {
  if (!_allPending) {
    for (Universe* universe : _listed) universe->MoveNewFrame(rings);
    return;
  }
  _pending->ForEachMarked([rings](Universe* universe) { universe->MoveNewFrame(rings); });
}
