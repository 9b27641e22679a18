// A source of frames inside Veltrane files them as a sender of the intake like any other:
// under its own CID, name and priority, numbered, merged with the network's senders by
// priority, and ended with Stream_Terminated.
#include "internal_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "intake.h"
#include "outlet.h"
#include "packet.h"
#include "packets.h"
#include "universe.h"
#include "universe_table.h"
#include "wire_form.h"

namespace {
int64_t theNow = 1000;
int64_t TestClock() { return theNow; }

const unsigned char kCid[E131::kCidLength] = {0x70, 0x61, 0x74, 0x74, 0x65, 0x72, 0x6e, 0x73,
                                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

struct Fixture {
  explicit Fixture(bool merge) {
    universe = table.FindOrCreate(1, UniverseOwner{1});
    outlet = universe->OutletFor(UniverseOwner{1}, 1, false);
    GlobalSettings settings;
    settings.mergeSources = merge;
    settings.sourceTimeoutMS = 2500;
    intake.AcceptInternalSources();
    intake.Apply(settings, IntakeChanges{});
  }
  // The frame a controller of universe 1 would hand out now, as it leaves.
  Bytes Shown() {
    table.MoveNewFrames();
    Packet outgoing(nullptr, 0);
    int length = 0;
    const unsigned char* buffer = outlet->GetPacket(WireForm(false, false, 255, 255, 0), 0, &outgoing, &length);
    return buffer == nullptr ? Bytes{} : Bytes(buffer, buffer + length);
  }
  void FromNetwork(const Bytes& bytes) {
    Packet store(nullptr, 0);
    Datagram datagram{bytes.data(), static_cast<int>(bytes.size()), 0, nullptr, &store};
    intake.Take(Input::kE131, &datagram, 1);
  }

  UniverseTable table{-1};
  Universe* universe;
  Outlet* outlet;
  Intake intake{&table, {}, {}, TestClock};
};

TEST(InternalSource, ItsFramesArriveUnderItsOwnSourceNumberedOneAfterAnother) {
  Fixture fixture(false);
  InternalSource source(&fixture.intake, kCid, "patterns", 150);
  for (int frame = 1; frame <= 3; ++frame) {
    Bytes levels(6, static_cast<uint8_t>(10 * frame));
    source.Send(1, levels.data(), static_cast<int>(levels.size()));
    Bytes shown = fixture.Shown();
    ASSERT_EQ(shown.size(), static_cast<size_t>(Wire::kFirstSlotOffset + 6)) << frame;
    EXPECT_EQ(Bytes(shown.begin() + Wire::kFirstSlotOffset, shown.end()), levels);
    EXPECT_EQ(Bytes(shown.begin() + Wire::kCidOffset, shown.begin() + Wire::kCidOffset + 16), Bytes(kCid, kCid + 16));
    EXPECT_STREQ(reinterpret_cast<const char*>(&shown[Wire::kSourceNameOffset]), "patterns");
    EXPECT_EQ(shown[Wire::kPriorityOffset], 150);
  }
  EXPECT_EQ(fixture.universe->InCount(), 3);
}

// Merged, it wins over a sender of lower priority for as long as it sends, and its end
// hands the universe back at once.
TEST(InternalSource, MergedItTakesOverByPriorityAndItsEndHandsBack) {
  Fixture fixture(true);
  InternalSource source(&fixture.intake, kCid, "patterns", 200);
  fixture.FromNetwork(FromSender(E131Packet(1, 4, 50), 1, 100, "sequencer"));
  EXPECT_EQ(fixture.universe->Merge()->Summary().winner.Json(), "sequencer");
  Bytes white(4, 255);
  for (int frame = 0; frame < 3; ++frame) source.Send(1, white.data(), 4);
  fixture.FromNetwork(FromSender(E131Packet(1, 4, 60, 1), 1, 100, "sequencer"));
  EXPECT_EQ(fixture.universe->Merge()->Summary().winner.Json(), "patterns");
  EXPECT_EQ(fixture.Shown()[Wire::kFirstSlotOffset], 255) << "its three frames were each taken, in order";
  source.End(1);
  EXPECT_EQ(fixture.universe->Merge()->Summary().winner.Json(), "sequencer");
  EXPECT_EQ(fixture.Shown()[Wire::kFirstSlotOffset], 60);
}
}  // namespace
