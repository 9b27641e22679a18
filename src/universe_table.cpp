// The universes of the program, found by number, and the pacing pass over them.
#include "universe_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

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
  auto found = std::find_if(
      _universes.begin(), _universes.end(),
      [universe](const std::unique_ptr<Universe>& existing) { return existing->UniverseNo() == universe; });
  return found == _universes.end() ? nullptr : found->get();
}

Universe* UniverseTable::Get(int universe) const {
  Universe* found = Find(universe);
  if (found == nullptr) printf("Attempt to get universe %d failed ... it does not exist.\n", universe);
  return found;
}

Universe* UniverseTable::FindOrCreate(int universe, const UniverseOwner& owner) {
  if (Universe* existing = Find(universe)) return existing;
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
  if (Indexed(universe)) _index[universe] = created.get();
  _universes.push_back(std::move(created));
  printf("                       Universe %d created.\n", universe);
  return _universes.back().get();
}

std::vector<int> UniverseTable::Numbers() const {
  std::vector<int> numbers(_universes.size());
  std::transform(_universes.begin(), _universes.end(), numbers.begin(),
                 [](const std::unique_ptr<Universe>& universe) { return universe->UniverseNo(); });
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
  for (const auto& universe : _universes) {
    printf("%03d: %ld -> %ld\t", universe->UniverseNo(), universe->InCount(), universe->OutCount());
    if (++printed % kStatisticsPerRow == 0) putchar('\n');
  }
}

void UniverseTable::BufferNewData() {
  if (!_grouped) {
    MoveNewData();
    return;
  }
  std::lock_guard<std::mutex> lock(_groupMutex);
  MoveNewData();
}

void UniverseTable::MoveNewData() {
  if (!_allPending) {
    for (const auto& universe : _universes) universe->BufferData();
    return;
  }
  _pending->ForEachMarked([](Universe* universe) { universe->BufferData(); });
}
