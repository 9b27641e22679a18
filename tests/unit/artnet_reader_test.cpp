// Art-Net's classifier and its answers to polls, from datagrams in memory.
#include "artnet_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artnet_packets.h"
#include "packet.h"
#include "poll_replies.h"
#include "universe_table.h"

using namespace Wire;

namespace {
constexpr uint32_t kConsole = 0xC6120009;  // 198.18.0.9, host byte order
constexpr uint32_t kLocal = 0xC6120001;

// Takes address and port in host byte order and converts both, so callers must not pass values
// that went through htonl or htons.
sockaddr_in From(uint32_t address, int port = 6454) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(address);
  source.sin_port = htons(static_cast<uint16_t>(port));
  return source;
}

struct Read {
  // The frame is copied from the store whatever the kind, so its bytes are an E1.31 packet only
  // when the kind is kFrame.
  Reading reading;
  Bytes frame;  // what the store holds afterwards
};

// Reads `bytes` the way the listener hands them over: received into the store itself.
Read ReadInPlace(ArtNetReader* reader, const Bytes& bytes, uint32_t from = kConsole) {
  // The store starts empty. ReceiveRoom gives the place to write to and Received then sets how
  // many bytes arrived, so the copy has to come between the two, held to kMaxPacketSize.
  Packet store(nullptr, 0);
  unsigned char* room = store.ReceiveRoom();
  std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), kMaxPacketSize), room);
  store.Received(static_cast<int>(std::min<size_t>(bytes.size(), kMaxPacketSize)));
  sockaddr_in source = From(from);
  Read read{reader->Read({room, static_cast<int>(bytes.size()), htonl(kLocal), &source, &store}), {}};
  // Fetched only after Read has returned, because the reader turns the ArtDmx into a frame inside
  // the store, and the frame's start and size are known only then.
  const unsigned char* frame = store.Buffer(false);
  read.frame.assign(frame, frame + store.Size(false, false));
  return read;
}

struct FrameCase {
  const char* name;
  int portAddress;
  int offset;
  int slots;
  // The number expected in the frame: the Port-Address plus the offset.
  int universe;
};

class ArtDmxFrames : public ::testing::TestWithParam<FrameCase> {};

// The frame is an E1.31 data packet in every field a receiver reads: nothing downstream
// can tell where it came from.
TEST_P(ArtDmxFrames, BecomeE131DataPacketsOfTheirUniverse) {
  const FrameCase& c = GetParam();
  ArtNetCounters counters;
  ArtNetReader reader(&counters);
  reader.Configure(c.offset, 150);
  Bytes dmx = ArtDmxPacket(c.portAddress, c.slots, 0, 77);
  // ArtDmx data starts at byte 18. Neighbouring slots differ by 7, so levels copied from one place
  // too early or too late would not compare equal.
  for (int slot = 0; slot < c.slots; ++slot) dmx[18 + slot] = static_cast<uint8_t>(slot * 7 + 1);
  Read read = ReadInPlace(&reader, dmx);
  ASSERT_EQ(read.reading.kind, Reading::Kind::kFrame);
  EXPECT_TRUE(read.reading.origin.artNet);
  EXPECT_TRUE(read.reading.origin.sequenced);
  const Bytes& frame = read.frame;
  // The frame ends with the last slot sent and nothing is padded: a single slot gives
  // kFirstSlotOffset + 1 bytes.
  ASSERT_EQ(frame.size(), static_cast<size_t>(kFirstSlotOffset + c.slots));
  EXPECT_TRUE(LengthsMatch(frame));
  EXPECT_EQ(UniverseOf(frame), c.universe);
  EXPECT_EQ(frame[kSequenceOffset], 77);
  // ArtDmx has no priority field, so the frame carries the one given to Configure.
  EXPECT_EQ(frame[kPriorityOffset], 150);
  EXPECT_EQ(frame[kOptionsOffset], 0);
  EXPECT_EQ(SyncAddressOf(frame), 0);
  EXPECT_EQ(frame[kFirstSlotOffset - 1], 0) << "start code";
  EXPECT_EQ(Bytes(frame.begin() + kFirstSlotOffset, frame.end()), Bytes(dmx.begin() + 18, dmx.end()));
  // Read as a C string, so the name must end in a zero byte within its field. It contains the
  // sender's address, as do the last four of the CID's 16 bytes checked next.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.data()) + kSourceNameOffset), "Art-Net 198.18.0.9");
  EXPECT_EQ(Bytes(frame.begin() + kCidOffset + 12, frame.begin() + kCidOffset + 16), (Bytes{198, 18, 0, 9}));
  EXPECT_EQ(counters.dmx, 1);
}

// Net 3, sub-net 2 and universe 7 make Port-Address 0x327, or 807, which offset 1 turns into
// universe 808. The highest Port-Address, 0x7FFF, becomes 32768 in the same way.
INSTANTIATE_TEST_SUITE_P(Numbering, ArtDmxFrames,
                         ::testing::Values(FrameCase{"PortAddressZeroWithOffsetOne", 0, 1, 512, 1},
                                           FrameCase{"SameNumbersWithOffsetZero", 5, 0, 2, 5},
                                           FrameCase{"NetAndSubNetAboveZero", 3 << 8 | 2 << 4 | 7, 1, 170, 0x327 + 1},
                                           FrameCase{"OddLengthsAsSent", 1, 0, 1, 1},
                                           FrameCase{"HighestPortAddress", 0x7FFF, 1, 3, 0x8000}),
                         [](const auto& info) { return info.param.name; });

TEST(ArtDmxFrames, ASenderThatNumbersNothingAndAnotherSenderAreToldApart) {
  ArtNetCounters counters;
  ArtNetReader reader(&counters);
  reader.Configure(0, 100);
  Read first = ReadInPlace(&reader, ArtDmxPacket(1, 4, 9));
  Read second = ReadInPlace(&reader, ArtDmxPacket(1, 4, 9), 0xC612000A);
  EXPECT_FALSE(first.reading.origin.sequenced) << "sequence 0 numbers nothing";
  // The two datagrams are equal byte for byte and differ only in the address they come from, so
  // that address alone has to make the CIDs differ.
  EXPECT_NE(Bytes(first.frame.begin() + kCidOffset, first.frame.begin() + kCidOffset + 16),
            Bytes(second.frame.begin() + kCidOffset, second.frame.begin() + kCidOffset + 16));
  // Read after another sender's datagram, so the identity must follow from the address and not
  // from who was heard last or how many were heard.
  Read again = ReadInPlace(&reader, ArtDmxPacket(1, 4, 9));
  EXPECT_EQ(again.frame, first.frame) << "the same CID and name every time";
}

struct DropCase {
  const char* name;
  Bytes datagram;
  // A pointer to a member, so that one loop can check a different counter for each case.
  std::atomic<int64_t> ArtNetCounters::*counter;
};

// Bad input is counted by its cause, and no frame comes of it.
TEST(ArtNetDrops, EachIsCountedByItsCauseAndNoneBecomesAFrame) {
  Bytes longer = ArtDmxWith(1, 10, 11);  // Length says 11, ten slots follow
  Bytes otherId = ArtDmxPacket(1, 4, 9);
  otherId[0] = 'B';
  Bytes tooShort = ArtDmxPacket(1, 4, 9);
  // The fields in front of the levels take 18 bytes, so 17 is one too few, although the ID, OpCode
  // and version can still be read.
  tooShort.resize(17);
  Bytes shortHeader = ArtPollPacket();
  // The version is in bytes 10 and 11, so a datagram of 11 bytes ends in the middle of it.
  shortHeader.resize(11);
  const std::vector<DropCase> cases = {
      {"ShortHeader", shortHeader, &ArtNetCounters::shortHeader},
      {"ArtDmxTooShortForItsFields", tooShort, &ArtNetCounters::shortHeader},
      {"OtherId", otherId, &ArtNetCounters::otherId},
      {"VersionBelowFourteen", ArtDmxWith(1, 4, 4, 13), &ArtNetCounters::oldVersion},
      {"LengthZero", ArtDmxWith(1, 4, 0), &ArtNetCounters::badLength},
      {"LengthAbove512", ArtDmxWith(1, 514, 513), &ArtNetCounters::badLength},
      {"LengthBeyondTheDatagram", longer, &ArtNetCounters::badLength},
      {"ArtAddress", ArtHeaderOnly(0x6000), &ArtNetCounters::otherOpCodes},
      {"ArtIpProg", ArtHeaderOnly(0xF800), &ArtNetCounters::otherOpCodes},
      {"ArtCommand", ArtHeaderOnly(0x2400), &ArtNetCounters::otherOpCodes},
      {"ArtFirmwareMaster", ArtHeaderOnly(0xF200), &ArtNetCounters::otherOpCodes},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New counters for each case, so the 1 expected below can only come from this datagram.
    ArtNetCounters counters;
    ArtNetReader reader(&counters);
    EXPECT_EQ(ReadInPlace(&reader, c.datagram).reading.kind, Reading::Kind::kPassedOver);
    EXPECT_EQ((counters.*c.counter).load(), 1);
    EXPECT_EQ(counters.dmx, 0);
  }
}

TEST(ArtNetKinds, PollsAndSyncsAreCountedAndHandedOn) {
  ArtNetCounters counters;
  ArtNetReader reader(&counters);
  EXPECT_EQ(ReadInPlace(&reader, ArtPollPacket()).reading.kind, Reading::Kind::kPoll);
  Read sync = ReadInPlace(&reader, ArtSyncPacket());
  EXPECT_EQ(sync.reading.kind, Reading::Kind::kSync);
  EXPECT_TRUE(sync.reading.origin.artNet);
  EXPECT_EQ(counters.polls, 1);
  EXPECT_EQ(counters.syncs, 1);
}

// A poll reply holds the node's address where other datagrams hold the protocol version:
// a node at 0.0.0.1 to 0.13.255.255 still answers.
TEST(ArtNetKinds, APollReplyIsNeverTooOldForItHasNoVersion) {
  ArtNetCounters counters;
  ArtNetReader reader(&counters);
  // Bytes 10 and 11 are the first two numbers of the node's address here. Read as a version they
  // would give 0, 1 and 13, each below the 14 that other datagrams need.
  for (uint8_t second : {0, 1, 13}) {
    Bytes reply = ArtPollReplyPacket("node", 0, 0, {1});
    reply[10] = 0;
    reply[11] = second;
    EXPECT_EQ(ReadInPlace(&reader, reply).reading.kind, Reading::Kind::kPollReply) << int{second};
  }
  EXPECT_EQ(counters.oldVersion, 0);
  Bytes old = ArtPollPacket();
  old[11] = 13;
  EXPECT_EQ(ReadInPlace(&reader, old).reading.kind, Reading::Kind::kPassedOver) << "a poll has a version";
  EXPECT_EQ(counters.oldVersion, 1);
}

// Replies as a poller collects them.
struct Poller {
  // The callback keeps `this` and records into this object, so a Poller has to stay where it was
  // built. Returning true reports each reply as sent.
  Poller()
      : replies(&counters, [this](const unsigned char* data, int length, const sockaddr_in& to) {
          sent.emplace_back(data, data + length);
          destinations.push_back(to);
          return true;
        }) {}

  ArtNetCounters counters;
  std::vector<Bytes> sent;
  std::vector<sockaddr_in> destinations;
  // Declared last so that the counters and lists it uses are built before it and destroyed after
  // it.
  PollReplies replies;
};

void Poll(Poller* poller, const std::vector<int>& universes, int64_t nowMillis = 0) {
  // Each call builds its own table, so a poll is answered from the universes passed in and from
  // nothing an earlier poll used.
  UniverseTable table(-1);
  for (int number : universes) table.FindOrCreate(number, UniverseOwner{1});
  Bytes poll = ArtPollPacket();
  Packet store(nullptr, 0);
  // The poll comes from port 40000, not 6454, so a reply sent back to the source port would be
  // noticed.
  sockaddr_in source = From(kConsole, 40000);
  poller->replies.Answer({poll.data(), static_cast<int>(poll.size()), htonl(kLocal), &source, &store}, table,
                         nowMillis);
}

TEST(PollReplies, ListEveryPortAddressFourToAReplyThatShareNetAndSubNet) {
  Poller poller;
  poller.replies.Configure("Stage left", 1);
  // Universe 1 is Port-Address 0; 0x112 + 1 lies under another net and sub-net; universe 0
  // has no Port-Address with offset 1.
  Poll(&poller, {0, 1, 2, 3, 4, 5, 17, 0x112 + 1});
  // Universes 1 to 5 are Port-Addresses 0 to 4, which need two replies of four and one. Universe
  // 17 is Port-Address 16, in sub-net 1, and 0x113 is 0x112, in net 1, so each takes a reply of
  // its own: four in all.
  ASSERT_EQ(poller.sent.size(), 4u);
  std::vector<int> listed;
  for (size_t i = 0; i < poller.sent.size(); ++i) {
    ArtReply reply;
    ASSERT_TRUE(ReadArtReply(poller.sent[i], &reply));
    EXPECT_EQ(reply.bindIndex, static_cast<int>(i) + 1);
    EXPECT_EQ(reply.address, htonl(kLocal)) << "the address the poll came in to";
    EXPECT_EQ(reply.port, ArtWire::kPort);
    EXPECT_EQ(reply.shortName, "Stage left");
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the name open.
    EXPECT_EQ(reply.longName.rfind("Veltrane ", 0), 0u);
    EXPECT_EQ(reply.nodeReport.rfind("#0001 [0001] 0 ArtDmx received", 0), 0u) << reply.nodeReport;
    EXPECT_EQ(reply.style, 0);
    EXPECT_EQ(reply.status2 & 0x08, 0x08) << "15-bit Port-Addresses";
    EXPECT_EQ(reply.ports, static_cast<int>(reply.portAddresses.size()));
    listed.insert(listed.end(), reply.portAddresses.begin(), reply.portAddresses.end());
    EXPECT_EQ(poller.destinations[i].sin_addr.s_addr, htonl(kConsole));
    EXPECT_EQ(ntohs(poller.destinations[i].sin_port), ArtWire::kPort) << "replies go to the Art-Net port";
  }
  EXPECT_EQ(listed, (std::vector<int>{0, 1, 2, 3, 4, 16, 0x112}));
  // Counts the packets sent, not the polls: one poll made four.
  EXPECT_EQ(poller.counters.replies, 4);
}

TEST(PollReplies, ANodeWithNoPortStillAnswersOnce) {
  Poller poller;
  poller.replies.Configure("Veltrane", 0);
  Poll(&poller, {});
  ASSERT_EQ(poller.sent.size(), 1u);
  ArtReply reply;
  ASSERT_TRUE(ReadArtReply(poller.sent[0], &reply));
  EXPECT_EQ(reply.ports, 0);
}

TEST(PollReplies, AFloodOfPollsGetsABoundedNumberOfAnswersASecond) {
  Poller poller;
  poller.replies.Configure("Veltrane", 0);
  // The polls come 1 ms apart, from 5000 to 5099, so all fall within one second. The clock is an
  // argument, so the test does not wait.
  for (int poll = 0; poll < 100; ++poll) Poll(&poller, {1}, 5000 + poll);
  EXPECT_EQ(poller.counters.answered, PollReplies::kAnswersPerSecond);
  // 6200 is over a second after both the first poll and the last, 5099, so the budget is open
  // again from whichever of them the second is measured.
  Poll(&poller, {1}, 6200);
  EXPECT_EQ(poller.counters.answered, PollReplies::kAnswersPerSecond + 1) << "the next second answers again";
}
}  // namespace
