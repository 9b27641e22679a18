// The intake without sockets: datagrams handed in from memory, on a clock of the test's.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

#include "artnet_packets.h"
#include "intake.h"
#include "packet.h"
#include "packets.h"
#include "source_merge.h"
#include "universe.h"
#include "universe_table.h"

namespace {
// Shared by all the tests here, so one that moves it would shift the next one's start; each
// Fixture sets it back to 1000.
int64_t theNow = 1000;
// The intake asks this for the time, so nothing times out unless a test adds to theNow, and a loss
// is tested without sleeping.
int64_t TestClock() { return theNow; }

// One controller's universes and an intake that files into them.
struct Fixture {
  explicit Fixture(const GlobalSettings& settings) {
    theNow = 1000;
    // Only these two universes exist, under one owner, so data for another number, such as 7,
    // counts as unexpected.
    for (int number : {1, 2}) table.FindOrCreate(number, UniverseOwner{1});
    intake.Apply(settings, IntakeChanges{});
  }
  // Hands `datagrams` of `input` to the intake as one batch, from `from` when it is not 0.
  Intake::Batch Take(const std::vector<Bytes>& datagrams, uint32_t from = 0, Input input = Input::kE131) {
    std::vector<Datagram> batch;
    // The batch holds bare pointers into these packets and to `source`, so both must live until
    // the intake's Take returns; unique_ptr keeps each packet's address fixed while the vector
    // grows.
    std::vector<std::unique_ptr<Packet>> stores;
    sockaddr_in source{};
    source.sin_addr.s_addr = htonl(from);
    for (const Bytes& bytes : datagrams) {
      stores.push_back(std::make_unique<Packet>(nullptr, 0));
      batch.push_back(
          {bytes.data(), static_cast<int>(bytes.size()), 0, from == 0 ? nullptr : &source, stores.back().get()});
    }
    // An empty list makes a batch of 0 datagrams: the tests use it after moving the clock, to let
    // the intake act on time alone.
    return intake.Take(input, batch.data(), static_cast<int>(batch.size()));
  }
  // The result of Find is used unchecked, so ask only for universes 1 and 2, which the constructor
  // creates.
  long Stored(int number) const { return table.Find(number)->InCount(); }

  // Declared before the intake, which is handed its address: members are destroyed in reverse
  // order, so the table outlives its user.
  UniverseTable table{-1};
  Intake intake{&table, {}, {}, TestClock};
};

// The packet comes by value, so the caller's own keeps its byte; `offset` is not checked and must
// lie inside the packet.
Bytes WithVector(Bytes packet, int offset, uint8_t value) {
  packet[offset] = value;
  return packet;
}

TEST(IntakeCore, EachDatagramIsCountedUnderItsKindAndOnlyDataIsStored) {
  Fixture fixture{GlobalSettings{}};
  Bytes truncated = E131Packet(1, 4, 9);
  truncated.resize(100);  // E1.31, too short to reach a start code
  Bytes foreign = WithVector(E131Packet(1, 4, 9), Wire::kIdentifierOffset, 'X');
  // Each of the seven has one outcome: 2 stored, 1 unexpected, 2 not data and 2 invalid make up
  // the 7 received.
  fixture.Take({E131Packet(1, 4, 9), E131Packet(2, 4, 9), E131Packet(7, 4, 9), SyncPacketFor(1, 1),
                WithVector(E131Packet(1, 4, 9), Wire::kRootVectorOffset + 3, 0x08), truncated, foreign});
  const IntakeCounters& counts = fixture.intake.Counters();
  EXPECT_EQ(counts.received, 7);
  EXPECT_EQ(counts.unexpected, 1);  // universe 7
  // Synchronization nobody asked for and another root vector; data with no start code is
  // broken, as is what is not E1.31.
  EXPECT_EQ(counts.notData, 2);
  EXPECT_EQ(counts.invalid, 2);
  EXPECT_EQ(fixture.Stored(1), 1);
  EXPECT_EQ(fixture.Stored(2), 1);
}

TEST(IntakeCore, TheAllowListRefusesStrangersAndABatchTakenWithoutSenders) {
  GlobalSettings settings;
  settings.filterSources = true;
  SourceRule rule;
  ASSERT_TRUE(ParseSourceRule("127.0.0.0/8", &rule));
  settings.allowedSources = {rule};
  Fixture fixture(settings);
  EXPECT_TRUE(fixture.intake.AsksSources());
  fixture.Take({E131Packet(1, 4, 9)}, 0x7F000001);
  fixture.Take({E131Packet(1, 4, 9)}, 0xC6120001);  // 198.18.0.1
  fixture.Take({E131Packet(1, 4, 9)});              // taken before the list asked for senders
  // The stranger and the datagram without a sender: while the list is on, a sender that is not
  // known is refused, not let through.
  EXPECT_EQ(fixture.intake.Counters().refused, 2);
  EXPECT_EQ(fixture.Stored(1), 1);
}

TEST(IntakeCore, HeldDataIsStoredAtItsSynchronizationPacketAndForcedDataAtOnceOnceTheStreamIsLost) {
  GlobalSettings settings;
  settings.receiveSync = true;
  Fixture fixture(settings);
  // This starts the stream at address 9 before any data names it, and from then on the intake has
  // a loss to time.
  EXPECT_EQ(fixture.Take({SyncPacketFor(9, 1)}).timers, true);
  fixture.Take({WithSyncAddress(E131Packet(1, 4, 9), 9), WithSyncAddress(E131Packet(2, 4, 9), 9)});
  EXPECT_EQ(fixture.Stored(1), 0);
  // One packet at address 9 releases both universes, since both frames named that address.
  Intake::Batch batch = fixture.Take({SyncPacketFor(9, 2)});
  EXPECT_EQ(fixture.Stored(1), 1);
  EXPECT_EQ(fixture.Stored(2), 1);
  EXPECT_GT(batch.waitMillis, 0) << "an active stream bounds the wait, so that its loss is seen";
  theNow += SyncHold::kLossMillis + 200;
  // Gives the intake a turn to notice the loss before the next data comes.
  fixture.Take({});
  fixture.Take({WithSyncAddress(E131Packet(1, 4, 9), 9)});
  EXPECT_EQ(fixture.Stored(1), 1) << "other data waits for the packets to resume";
  // The count goes from 1 to 2 for the forced frame alone; the unforced one before it adds
  // nothing.
  fixture.Take({WithSyncAddress(E131Packet(1, 4, 9), 9, Wire::kForceSynchronization)});
  EXPECT_EQ(fixture.Stored(1), 2) << "with the stream lost, forced data is stored as it comes";
}

TEST(IntakeCore, AMergeFollowsPriorityAndLosesASilentSenderOnTheIntakesClock) {
  GlobalSettings settings;
  settings.mergeSources = true;
  settings.sourceTimeoutMS = 1000;
  Fixture fixture(settings);
  // The backup has the higher level, 90 against 50, but the lower priority, so a win for main
  // shows that priority decides.
  fixture.Take({FromSender(E131Packet(1, 4, 50), 1, 100, "main"), FromSender(E131Packet(1, 4, 90), 2, 50, "backup")});
  EXPECT_EQ(fixture.table.Find(1)->Merge()->Summary().winner.Json(), "main");
  // Twelve steps of 100 ms make 1200 ms, past the time-out of 1000. Only the backup sends
  // meanwhile, with rising sequence numbers, so only main falls silent.
  for (int step = 0; step < 12; ++step) {
    theNow += 100;
    fixture.Take({FromSender(E131Packet(1, 4, 90, static_cast<uint8_t>(step + 1)), 2, 50, "backup")});
  }
  SourceSummary summary = fixture.table.Find(1)->Merge()->Summary();
  EXPECT_EQ(summary.winner.Json(), "backup");
  EXPECT_EQ(summary.active, 1);
  // The backup can still be lost, so timers stay on even for a batch with nothing in it.
  Intake::Batch idle = fixture.Take({});
  EXPECT_TRUE(idle.timers);
  EXPECT_GT(idle.waitMillis, 0);
  // The upper bound is a tenth of the 1000 ms time-out.
  EXPECT_LE(idle.waitMillis, 100);
}

// Art-Net's synchronization is its sender's own: once its ArtSync comes, its ArtDmx waits
// for the next one, and another sender's data does not.
TEST(IntakeCore, AnArtNetSendersDataWaitsForItsOwnArtSyncUntilItFallsSilent) {
  constexpr uint32_t kConsole = 0xC6120009;  // 198.18.0.9
  constexpr uint32_t kOther = 0xC612000A;
  GlobalSettings settings;
  settings.receiveSync = true;
  settings.artNet = true;
  // With this offset Art-Net's universes 0 and 1 are filed as 1 and 2.
  settings.artNetUniverseOffset = 1;
  Fixture fixture(settings);
  auto dmx = [&](uint32_t from) { fixture.Take({ArtDmxPacket(0, 4, 9), ArtDmxPacket(1, 4, 9)}, from, Input::kArtNet); };
  dmx(kConsole);
  EXPECT_EQ(fixture.Stored(1), 1) << "before its first ArtSync a sender's data is stored as it comes";
  fixture.Take({ArtSyncPacket()}, kConsole, Input::kArtNet);
  dmx(kConsole);
  EXPECT_EQ(fixture.Stored(1), 1) << "the console's data waits";
  // This also starts kOther's own stream, which is why its data is held from here on.
  fixture.Take({ArtSyncPacket()}, kOther, Input::kArtNet);
  EXPECT_EQ(fixture.Stored(1), 1) << "another sender's ArtSync releases nothing of the console's";
  // Universe 1 now holds kOther's frame in place of the console's, so its release passes to
  // kOther's ArtSync.
  fixture.Take({ArtDmxPacket(0, 4, 9)}, kOther, Input::kArtNet);
  EXPECT_EQ(fixture.Stored(1), 1) << "the other sender's data waits for its own ArtSync";
  // Replaces the console's own held frame for universe 2; the ArtSync that follows then stores one
  // frame there, not two.
  fixture.Take({ArtDmxPacket(1, 4, 9)}, kConsole, Input::kArtNet);
  fixture.Take({ArtSyncPacket()}, kConsole, Input::kArtNet);
  EXPECT_EQ(fixture.Stored(1), 1) << "a universe's newer frame replaced the console's, as for E1.31";
  EXPECT_EQ(fixture.Stored(2), 2) << "the console's other universe";
  fixture.Take({ArtSyncPacket()}, kOther, Input::kArtNet);
  EXPECT_EQ(fixture.Stored(1), 2);
  // Held once more, in both universes, with no ArtSync to follow: only the loss of the stream can
  // release these.
  dmx(kConsole);
  theNow += SyncHold::kArtSyncLossMillis + 200;
  fixture.Take({});
  EXPECT_EQ(fixture.Stored(1), 3) << "what a silent sender's stream held is stored once it is lost";
  EXPECT_EQ(fixture.Stored(2), 3);
  dmx(kConsole);
  EXPECT_EQ(fixture.Stored(1), 4) << "and its data is stored as it comes again";
}

// A merge takes an Art-Net sender as one more source: at ArtNetPriority, known by its
// address, and with every frame taken when it numbers none.
TEST(IntakeCore, AnArtNetSenderMergesAtItsPriorityAndUnnumberedFramesAreAllTaken) {
  GlobalSettings settings;
  settings.mergeSources = true;
  settings.sourceTimeoutMS = 1000;
  settings.artNet = true;
  settings.artNetUniverseOffset = 1;
  settings.artNetPriority = 120;
  Fixture fixture(settings);
  fixture.Take({FromSender(E131Packet(1, 4, 50), 1, 100, "main")});
  for (int frame = 0; frame < 5; ++frame) {
    // Five steps of 10 ms stay far below the time-out, so the E1.31 sender still counts as active
    // beside the Art-Net one.
    theNow += 10;
    fixture.Take({ArtDmxPacket(0, 4, static_cast<uint8_t>(60 + frame))}, 0xC6120009, Input::kArtNet);
  }
  SourceSummary summary = fixture.table.Find(1)->Merge()->Summary();
  EXPECT_EQ(summary.winner.Json(), "Art-Net 198.18.0.9");
  EXPECT_EQ(summary.priority, 120);
  EXPECT_EQ(summary.active, 2);
  EXPECT_EQ(summary.artNet, 1);
  EXPECT_EQ(fixture.table.Find(1)->Merge()->Counts().outOfOrder, 0) << "sequence 0 numbers nothing";
  // One E1.31 frame and all five from Art-Net.
  EXPECT_EQ(fixture.Stored(1), 6);
}

TEST(IntakeCore, WithoutTimersTheListenerMayWaitForEver) {
  // Default settings neither merge nor synchronize, so there is nothing to time; a wait of 0 then
  // means no limit, not an immediate return.
  Fixture fixture{GlobalSettings{}};
  Intake::Batch batch = fixture.Take({E131Packet(1, 4, 9)});
  EXPECT_FALSE(batch.timers);
  EXPECT_EQ(batch.waitMillis, 0);
}

TEST(IntakeCore, TheReceiveWindowIsAMillisecondAtMostATenthOfTheGapAndNoneWithoutOne) {
  // A tenth of 50 ms would be 5000 microseconds and is cut to 1000; 10 ms reaches the limit
  // exactly, and 5 ms gives 500. Zero and negative gaps give no window.
  for (auto [gap, window] : {std::pair{50, 1000}, {10, 1000}, {5, 500}, {1, 100}, {0, 0}, {-1, 0}}) {
    EXPECT_EQ(ReceiveWindowMicros(gap), window) << "InputPacketGapMS " << gap;
  }
}
}  // namespace
