#include "universe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "clock.h"
#include "outlet.h"
#include "packet.h"
#include "process.h"
#include "universe_table.h"
#include "wakeups.h"
#include "wire_form.h"

using namespace E131;

namespace {
// A controller as its universes see it: an Id, whether it is traced, and its doorbell.
struct Owner {
  explicit Owner(int id, int traceController = -1) : owner{id, id == traceController, &wakeup, id} {}
  bool TakeWake() { return wakeup.Wait(0); }
  Wakeup wakeup;
  UniverseOwner owner;
};

// What `action` printed, less the start lines of the owners' threads, which come when they come.
std::string Captured(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return WithoutThreadStartLines(testing::internal::GetCapturedStdout());
}

void Store(Universe* universe, const Bytes& bytes) {
  Packet packet(bytes.data(), static_cast<int>(bytes.size()));
  universe->Store(&packet);
}

// One universe's part of a pacing pass, its consumers rung as the pass ends.
void Move(Universe* universe) {
  RingList rings;
  universe->MoveNewFrame(&rings);
  rings.RingAll();
}

// The universe numbered `number`, with the outlet through which `owner` hands it out.
Universe* Listed(UniverseTable* table, int number, const Owner& owner, bool fanOut = false, int output = 0) {
  Universe* universe = table->FindOrCreate(number, owner.owner);
  universe->OutletFor(owner.owner, output == 0 ? number : output, fanOut);
  return universe;
}

// The first outlet of `universe`: the one that every consumer shares without fan-out.
Outlet* Out(Universe* universe) { return universe->Outlets().front().get(); }

Bytes Hand(Outlet* outlet, bool minimal = false, bool trim = false, int brightness = 255, int white = 255,
           int renamed = 0) {
  int length = -1;
  Packet outgoing(nullptr, 0);
  const unsigned char* buffer =
      outlet->GetPacket(WireForm(minimal, trim, brightness, white, 0), renamed, &outgoing, &length);
  if (buffer == nullptr) return {};
  return Bytes(buffer, buffer + length);
}

Bytes Hand(Universe* universe, bool minimal = false, bool trim = false, int brightness = 255, int white = 255) {
  return Hand(Out(universe), minimal, trim, brightness, white);
}

TEST(Registry, OneUniversePerNumberOwnedByTheFirstController) {
  Owner first(1), second(2, 2);
  UniverseTable table(-1);
  std::string printed = Captured([&] {
    Listed(&table, 7, first);
    Listed(&table, 7, first);
    Listed(&table, 7, second);
    Listed(&table, 1000, second);
  });
  EXPECT_EQ(printed, "                       Universe 7 created.\n                       Universe 1000 created.\n");
  ASSERT_EQ(table.Size(), 2u);
  Universe* seven = table.Universes().front();
  EXPECT_EQ(table.Get(7), seven);
  EXPECT_EQ(seven->Outlets().size(), 1u) << "without fan-out every controller shares the first one's outlet";
  EXPECT_EQ(Captured([&] { table.PrintNumbers(); }), "7 1000 ");

  // Storing into 7 is traced only through its owner, which is not the traced controller.
  EXPECT_EQ(Captured([&] { Store(seven, E131Packet(7, 3, 1)); }), "");
  std::regex traced("[0-9]+ Packet Controller 2 Universe 1000\\. Storing\\.\n");
  EXPECT_TRUE(std::regex_match(Captured([&] { Store(table.Get(1000), E131Packet(1000, 3, 1)); }), traced));

  Move(seven);
  EXPECT_TRUE(first.TakeWake());
  EXPECT_FALSE(second.TakeWake());
}

TEST(Registry, UnknownNumberIsReportedEveryTime) {
  UniverseTable table(-1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Captured([&] { EXPECT_EQ(table.Get(9), nullptr); }),
              "Attempt to get universe 9 failed ... it does not exist.\n");
  }
}

TEST(Registry, OnlyTheTraceUniverseIsTraced) {
  Owner owner(1);
  UniverseTable table(5);
  Captured([&] {
    table.FindOrCreate(4, owner.owner);
    table.FindOrCreate(5, owner.owner);
  });
  EXPECT_FALSE(table.Get(4)->Trace());
  EXPECT_TRUE(table.Get(5)->Trace());
}

TEST(Statistics, RowsOfThreeWithTheLastRowLeftOpen) {
  Owner owner(1);
  UniverseTable table(-1);
  std::regex time("\\[[0-2][0-9]:[0-5][0-9]\\]\n");
  EXPECT_TRUE(std::regex_match(Captured([&] { table.PrintStatistics(); }), time));

  Captured([&] {
    for (int number : {5, 42, 1234}) Listed(&table, number, owner);
  });
  Universe* five = table.Get(5);
  Store(five, E131Packet(5, 3, 1));
  Store(five, E131Packet(5, 3, 2));
  Move(five);
  Hand(five);
  std::string three = Captured([&] { table.PrintStatistics(); });
  EXPECT_EQ(three.substr(8), "005: 2 -> 1\t042: 0 -> 0\t1234: 0 -> 0\t\n");

  Captured([&] { Listed(&table, 6, owner); });
  std::string four = Captured([&] { table.PrintStatistics(); });
  EXPECT_EQ(four.substr(8), "005: 2 -> 1\t042: 0 -> 0\t1234: 0 -> 0\t\n006: 0 -> 0\t");
}

class HandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    Captured([&] { universe = Listed(&table, 1, owner); });
  }
  Owner owner{1};
  UniverseTable table{-1};
  Universe* universe = nullptr;
};

TEST_F(HandOff, OnlyTheLatestStoredFrameMovesAndWakesTheOwnerOnce) {
  EXPECT_FALSE(Out(universe)->IsReady());
  EXPECT_FALSE(Out(universe)->IsChanged());
  Move(universe);
  EXPECT_FALSE(owner.TakeWake()) << "nothing new: nobody is woken";

  for (uint8_t level : {1, 2, 3}) Store(universe, E131Packet(1, 6, level));
  EXPECT_EQ(universe->InCount(), 3);
  Move(universe);
  Move(universe);
  EXPECT_TRUE(owner.TakeWake());
  EXPECT_FALSE(owner.TakeWake());
  EXPECT_TRUE(Out(universe)->IsReady());
  EXPECT_TRUE(Out(universe)->IsChanged());
  EXPECT_EQ(Hand(universe)[kFirstSlotOffset], 3);
  EXPECT_FALSE(Out(universe)->IsChanged());
  EXPECT_EQ(universe->OutCount(), 1);
}

// A pass moves exactly the universes with a frame not yet moved, wherever they sit in
// the list, and a frame stored after a move is moved by the next pass.
TEST(HandOffPass, MovesEveryNewFrameAndOnlyThose) {
  Owner owner(1);
  UniverseTable table(-1);
  Captured([&] {
    for (int number = 1; number <= 200; ++number) Listed(&table, number, owner);
  });
  std::vector<Universe*> byNumber;
  for (Universe* universe : table.Universes()) byNumber.push_back(universe);
  const std::set<int> fresh = {1, 63, 64, 65, 128, 200};
  for (int number : fresh) Store(byNumber[number - 1], E131Packet(number, 3, 1));
  table.MoveNewFrames();
  for (Universe* universe : byNumber) EXPECT_EQ(Out(universe)->IsReady(), fresh.count(universe->UniverseNo()) == 1);
  EXPECT_TRUE(owner.TakeWake());

  table.MoveNewFrames();
  EXPECT_FALSE(owner.TakeWake()) << "nothing new since: nobody is woken";
  Store(byNumber[63], E131Packet(64, 3, 2));
  table.MoveNewFrames();
  EXPECT_TRUE(owner.TakeWake());
  EXPECT_EQ(Hand(byNumber[63])[kFirstSlotOffset], 2);
}

TEST_F(HandOff, SequenceNumbersStartAtOneAndWrap) {
  Store(universe, E131Packet(1, 6, 1, 200));
  Move(universe);
  for (int handOut = 1; handOut <= 257; ++handOut) {
    Bytes bytes = Hand(universe, handOut % 2 == 0);
    int sequence = handOut % 2 == 0 ? bytes[kMinimalSequenceOffset] : bytes[kSequenceOffset];
    ASSERT_EQ(sequence, handOut % 256) << "hand-out " << handOut;
  }
}

TEST_F(HandOff, TrimmingMeasuresAgainstThePreviousHandOut) {
  Bytes frame = E131Packet(1, 74, 1);
  Store(universe, frame);
  Move(universe);
  EXPECT_EQ(Hand(universe, false, true).size(), 200u) << "the first hand-out has nothing to compare with";
  frame[kFirstSlotOffset + 64] = 9;  // octet 190: nine unchanged slots after it
  Store(universe, frame);
  Move(universe);
  EXPECT_EQ(Hand(universe, false, true).size(), 191u);
  EXPECT_EQ(Hand(universe, true, true).size(), 79u) << "a repeat hand-out goes out whole";
  frame[kFirstSlotOffset] = 5;
  Store(universe, frame);
  Move(universe);
  EXPECT_EQ(Hand(universe, true, true).size(), 79u - 72u);
}

TEST_F(HandOff, AdjustmentsReachOnlyTheOutgoingCopy) {
  Bytes frame = E131Packet(1, 6, 255);
  Store(universe, frame);
  Move(universe);
  Bytes dimmed = Hand(universe, false, false, 128, 255);
  EXPECT_EQ(dimmed[kFirstSlotOffset], 128);
  EXPECT_FALSE(Out(universe)->IsChanged());
  Bytes white = Hand(universe, true, false, 255, 200);
  EXPECT_EQ(white[kMinimalHeaderLength + 1], 200);
  Bytes plain = Hand(universe);
  EXPECT_TRUE(std::equal(plain.begin() + kStartCodeOffset, plain.end(), frame.begin() + kStartCodeOffset));
}

TEST_F(HandOff, EmptySendSlotHandsOutNothing) {
  int length = -7;
  Packet outgoing(nullptr, 0);
  std::string printed = Captured([&] {
    EXPECT_EQ(Out(universe)->GetPacket(WireForm(false, false, 255, 255, 0), 0, &outgoing, &length), nullptr);
  });
  EXPECT_EQ(printed, "Odd ... _e131Packet should never be nullptr\n");
  EXPECT_EQ(length, -7);
  EXPECT_EQ(universe->OutCount(), 0);
}

// Universe 5 listed by controllers 1 and 2 (by 1 twice) with fan-out.
class FanOut : public ::testing::Test {
 protected:
  void SetUp() override {
    Captured([&] {
      universe = Listed(&table, 5, a, true);
      Listed(&table, 5, b, true);
      Listed(&table, 5, a, true);
    });
    ASSERT_EQ(universe->Outlets().size(), 2u) << "a universe listed twice by one controller is one outlet";
    outletA = universe->Outlets()[0].get();
    outletB = universe->Outlets()[1].get();
  }
  Owner a{1}, b{2};
  UniverseTable table{-1};
  Universe* universe = nullptr;
  Outlet* outletA = nullptr;
  Outlet* outletB = nullptr;
};

// Each controller that lists a universe hands it out through an outlet of its own: its own
// wake-up, sequence numbers, change filter and count, from one stored frame.
TEST_F(FanOut, EachControllerHasItsOwnOutlet) {
  Store(universe, E131Packet(5, 6, 1));
  Move(universe);
  EXPECT_TRUE(a.TakeWake());
  EXPECT_TRUE(b.TakeWake());
  for (int sequence : {1, 2, 3}) EXPECT_EQ(Hand(outletA)[kSequenceOffset], sequence);
  EXPECT_FALSE(outletA->IsChanged());
  EXPECT_TRUE(outletB->IsChanged()) << "what A sent is still new to B";
  EXPECT_EQ(outletB->MillisSinceSent(MonotonicMillis()), INT64_MAX);
  EXPECT_EQ(Hand(outletB)[kSequenceOffset], 1);
  EXPECT_EQ(outletA->OutCount(), 3);
  EXPECT_EQ(universe->OutCount(), 4) << "the statistics count every controller's hand-outs";
}

// A controller that synchronizes holds its outlets through a pass; the other controllers
// of the universe go on getting its frames, and the held one gets the newest on release.
TEST_F(FanOut, AHeldOutletHoldsBackOnlyItself) {
  Outlet* held = outletA;
  Outlet* free = outletB;
  held->Hold();
  for (uint8_t level : {2, 3}) {
    Store(universe, E131Packet(5, 6, level));
    table.MoveNewFrames();
    EXPECT_EQ(Hand(free)[kFirstSlotOffset], level);
  }
  EXPECT_FALSE(held->IsReady());
  EXPECT_TRUE(held->PassedOver());
  EXPECT_FALSE(a.TakeWake());
  EXPECT_TRUE(b.TakeWake());

  held->Release();
  table.MoveNewFrames();
  EXPECT_TRUE(a.TakeWake());
  EXPECT_FALSE(b.TakeWake()) << "a frame B has taken is not moved to it again";
  EXPECT_FALSE(free->IsChanged());
  EXPECT_FALSE(held->PassedOver());
  EXPECT_EQ(Hand(held)[kFirstSlotOffset], 3);
  table.MoveNewFrames();
  EXPECT_FALSE(a.TakeWake()) << "nothing is left to move";
}

// A reload lists the universes anew. B's successor (another wake-up, B's key) takes over
// B's outlet as it stands; A, listed no more, loses its outlet, and universe 6, which only A
// listed, is set aside, to come back as it was when it is listed again.
TEST_F(FanOut, ARelistingHandsOutletsToSuccessorsAndSetsAsideWhatNobodyLists) {
  Captured([&] { Listed(&table, 6, a, true); });
  Universe* six = table.Find(6);
  Store(six, E131Packet(6, 6, 1));
  Store(universe, E131Packet(5, 6, 1));
  table.MoveNewFrames();
  EXPECT_TRUE(b.TakeWake());
  EXPECT_EQ(Hand(outletB)[kSequenceOffset], 1);
  Owner successor(2);
  std::vector<int> setAside;
  std::string printed = Captured([&] {
    table.Relist(-1);
    Listed(&table, 5, successor, true);
    Listed(&table, 7, successor, true);
    setAside = table.Settle();
  });
  EXPECT_EQ(printed, "                       Universe 7 created.\n");
  EXPECT_EQ(setAside, std::vector<int>{6});
  EXPECT_EQ(table.Find(6), nullptr);
  EXPECT_EQ(table.Numbers(), (std::vector<int>{5, 7}));
  ASSERT_EQ(universe->Outlets().size(), 1u);
  EXPECT_EQ(universe->Outlets()[0].get(), outletB);
  EXPECT_EQ(universe->OutCount(), 1) << "what A's outlet handed out stays counted";

  Store(universe, E131Packet(5, 6, 2));
  table.MoveNewFrames();
  EXPECT_TRUE(successor.TakeWake());
  EXPECT_FALSE(b.TakeWake()) << "the predecessor is rung no more";
  EXPECT_EQ(Hand(outletB)[kSequenceOffset], 2) << "the sequence goes on";

  Captured([&] {
    table.Relist(-1);
    Listed(&table, 5, successor, true);
    Listed(&table, 6, successor, true);
    table.Settle();
  });
  EXPECT_EQ(table.Find(6), six);
  table.MoveNewFrames();
  EXPECT_FALSE(six->Outlets()[0]->IsReady()) << "no levels from before it was set aside";
}

// A universe's only outlet takes each frame without a copy of it staying behind. An outlet
// that a reload makes, for a second controller or for a newcomer in place of the first,
// still gets the newest frame.
TEST(Relisting, AnOutletMadeByAReloadGetsTheNewestFrame) {
  for (bool firstStays : {true, false}) {
    UniverseTable table(-1);
    Owner first(1), second(2);
    Universe* universe = nullptr;
    Captured([&] { universe = Listed(&table, 9, first, true); });
    Store(universe, E131Packet(9, 6, 4));
    table.MoveNewFrames();
    EXPECT_TRUE(first.TakeWake());
    Captured([&] {
      table.Relist(-1);
      if (firstStays) Listed(&table, 9, first, true);
      Listed(&table, 9, second, true);
      table.Settle();
    });
    table.MoveNewFrames();
    EXPECT_TRUE(second.TakeWake()) << firstStays;
    ASSERT_EQ(universe->Outlets().size(), firstStays ? 2u : 1u);
    EXPECT_EQ(Hand(universe->Outlets().back().get())[kFirstSlotOffset], 4) << firstStays;
  }
}

TEST(Renaming, TheUniverseFieldCarriesTheNewNumberInBothForms) {
  Owner owner(1);
  UniverseTable table(-1);
  Universe* universe = nullptr;
  Captured([&] { universe = Listed(&table, 401, owner); });
  Store(universe, E131Packet(401, 6, 1));
  Move(universe);
  struct Case {
    bool minimal;
    int renamed;
    int offset;
    int high;
    int low;
  };
  for (const Case& c :
       {Case{false, 0, kUniverseOffset, 1, 145}, Case{false, 1, kUniverseOffset, 0, 1},
        Case{true, 0x1234, kMinimalUniverseOffset, 0x12, 0x34}, Case{true, 0, kMinimalUniverseOffset, 1, 145}}) {
    Bytes bytes = Hand(Out(universe), c.minimal, false, 255, 255, c.renamed);
    EXPECT_EQ(bytes[c.offset], c.high) << c.renamed << (c.minimal ? " minimal" : " full");
    EXPECT_EQ(bytes[c.offset + 1], c.low) << c.renamed << (c.minimal ? " minimal" : " full");
  }
}

TEST(Clock, WaitsAreCutToAnHourAndNeverNegative) {
  for (auto [asked, cut] : {std::pair<int64_t, int64_t>{-5, 0},
                            {0, 0},
                            {1500, 1500},
                            {kLongestWaitMillis, kLongestWaitMillis},
                            {kLongestWaitMillis + 1, kLongestWaitMillis},
                            {INT64_MAX, kLongestWaitMillis}}) {
    EXPECT_EQ(ClampWaitMillis(asked), cut) << asked;
  }
}

// Before its first hand-out a universe is overdue by any interval, so that a traced
// controller says so when it first sends it; afterwards the time counts from the hand-out.
TEST_F(HandOff, TimeSinceSentIsUnboundedBeforeTheFirstHandOut) {
  EXPECT_EQ(Out(universe)->MillisSinceSent(MonotonicMillis()), INT64_MAX);
  Store(universe, E131Packet(1, 3, 1));
  Move(universe);
  Hand(universe);
  EXPECT_GE(Out(universe)->MillisSinceSent(MonotonicMillis()), 0);
  EXPECT_LT(Out(universe)->MillisSinceSent(MonotonicMillis()), 1000);
}

// The intake side, two pacing threads and two senders on shared universes. Each frame
// carries a counter in its slots; no sender may ever see it go down, and the hand-outs
// of each universe must carry one unbroken run of sequence numbers.
TEST(HandOffConcurrency, FramesStayInOrderAndSequenceNumbersDoNotRepeat) {
  Owner owner(1);
  UniverseTable table(-1);
  std::vector<Universe*> universes;
  Captured([&] {
    universes.push_back(Listed(&table, 1, owner));
    universes.push_back(Listed(&table, 2, owner));
  });
  std::atomic<bool> stop{false};
  std::thread intake([&] {
    for (uint32_t counter = 1; !stop; ++counter) {
      for (Universe* universe : universes) {
        Bytes frame = E131Packet(universe->UniverseNo(), 8, 0);
        memcpy(frame.data() + kFirstSlotOffset, &counter, sizeof counter);
        Store(universe, frame);
      }
    }
  });
  auto pace = [&] {
    while (!stop) {
      for (Universe* universe : universes) Move(universe);
    }
  };
  std::thread pacerA(pace), pacerB(pace);

  struct Seen {
    std::map<int, std::vector<int>> sequences;
    int backwards = 0;
  };
  auto send = [&](Seen* seen) {
    std::map<int, uint32_t> last;
    while (!stop) {
      for (Universe* universe : universes) {
        if (!Out(universe)->IsReady()) continue;
        Bytes bytes = Hand(universe);
        uint32_t counter;
        memcpy(&counter, bytes.data() + kFirstSlotOffset, sizeof counter);
        if (counter < last[universe->UniverseNo()]) ++seen->backwards;
        last[universe->UniverseNo()] = counter;
        seen->sequences[universe->UniverseNo()].push_back(bytes[kSequenceOffset]);
      }
    }
  };
  Seen a, b;
  std::thread senderA(send, &a), senderB(send, &b);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto* thread : {&intake, &pacerA, &pacerB, &senderA, &senderB}) thread->join();

  EXPECT_EQ(a.backwards, 0);
  EXPECT_EQ(b.backwards, 0);
  for (Universe* universe : universes) {
    int number = universe->UniverseNo();
    std::map<int, int> counts;
    for (Seen* seen : {&a, &b}) {
      for (int sequence : seen->sequences[number]) ++counts[sequence];
    }
    long handOuts = universe->OutCount();
    ASSERT_GT(handOuts, 0);
    EXPECT_EQ(static_cast<long>(a.sequences[number].size() + b.sequences[number].size()), handOuts);
    for (int sequence = 0; sequence < 256; ++sequence) {
      long expected = handOuts / 256 + ((sequence >= 1 && sequence <= handOuts % 256) ? 1 : 0);
      ASSERT_EQ(counts[sequence], expected) << "universe " << number << " sequence " << sequence;
    }
  }
}
}  // namespace
