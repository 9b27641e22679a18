// A burst leaves in runs that the kernel cuts into datagrams. What the controllers and the
// mirror receive must be what they receive when every datagram goes alone: the same bytes,
// each datagram whole, in the same order. Each show runs twice, on hosts of the test's own:
// once where runs go out, and once where every link's MTU is below a frame, which refuses
// runs (a datagram alone is fragmented instead), so that the program falls back.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "artnet_packets.h"
#include "ddp_header.h"
#include "namespaces.h"
#include "network.h"
#include "packets.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {
constexpr int kListenPort = 5568;
const char* kMirrorAddress = "198.18.44.2";
constexpr int kRefusingMtu = 400;
const char* kRefusal = "the system refuses segmented sends";
// Runs of full frames, split where the size changes, the last of them shorter.
const std::vector<int> kSlots = {512, 512, 512, 512, 200, 200, 100};

enum class Kind { kE131, kTrimmed, kMinimal, kDdp, kArtNet };

struct Form {
  const char* name;
  std::string settings;
  Kind kind;
};

// What one receiver got: every datagram in arrival order.
using Stream = std::vector<Bytes>;

struct Capture {
  Stream controller;
  Stream mirror;
  int refusals = 0;
};

// The show of two rounds, each universe once a round, the second changed in part so that
// trimming has something to cut, sent by the program on hosts whose links have `mtu`.
Capture Show(const Form& form, int mtu) {
  Capture capture;
  Namespace near("near"), far("far");
  if (!near.Ready() || !far.Ready() || !Join(near, "v0", "198.18.44.1/24", far, "v1", "198.18.44.2/24")) return capture;
  if (mtu != 0) {
    for (auto [host, device] : {std::pair{&near, "lo"}, {&near, "v0"}, {&far, "v1"}}) {
      if (!host->Ip("link set " + std::string(device) + " mtu " + std::to_string(mtu))) return capture;
    }
  }
  far.Enter();
  Receiver mirror(kMirrorAddress, kListenPort);
  near.Enter();
  Receiver controller;
  std::vector<int> universes;
  for (size_t i = 0; i < kSlots.size(); ++i) universes.push_back(static_cast<int>(i) + 1);
  {
    Relay relay(
        Config(std::string("<CopyToIP>") + kMirrorAddress + "</CopyToIP>",
               {ControllerXml(1, controller.Port(), universes,
                              "<MaxBurst>-1</MaxBurst><MaximumMillisBetweenSends>60000</MaximumMillisBetweenSends>" +
                                  form.settings)}),
        {"-q"});
    if (relay.WaitFor("Starting to listen now")) {
      for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < kSlots.size(); ++i) {
          Bytes frame = E131Packet(universes[i], kSlots[i], static_cast<uint8_t>(10 + i));
          // The second round changes only the first slots: the rest is trimmed where asked.
          if (round == 1) frame[Wire::kFirstSlotOffset] = 0xEE;
          SendTo(kListenPort, frame);
        }
        std::this_thread::sleep_for(300ms);
      }
      capture.controller = controller.ReceiveAll(300);
      capture.refusals = relay.Count(kRefusal);
    }
  }
  far.Enter();
  capture.mirror = mirror.ReceiveAll(300);
  Namespace::Leave();
  return capture;
}

// By universe, each one's datagrams in the order they came: the order across universes
// follows when each pass happened to find each frame, which no two runs share.
std::map<int, Stream> ByUniverse(const Stream& stream, Kind kind) {
  std::map<int, Stream> split;
  for (const Bytes& datagram : stream) {
    int universe = 0;
    if (kind == Kind::kArtNet) {
      ArtDmxFields fields;
      EXPECT_TRUE(ReadArtDmxFields(datagram, &fields));
      EXPECT_EQ(fields.length, static_cast<int>(fields.data.size())) << "as long as its Length says";
      universe = fields.portAddress;
    } else if (kind == Kind::kMinimal) {
      // The minimal header: a marker, the sequence number, the universe, most significant first.
      EXPECT_GE(datagram.size(), 5u);
      universe = datagram[2] << 8 | datagram[3];
    } else {
      // Trimming cuts the datagram and leaves its layers' lengths as they were.
      EXPECT_TRUE(kind == Kind::kTrimmed || LengthsMatch(datagram)) << "as long as its layers say";
      universe = UniverseOf(datagram);
    }
    split[universe].push_back(datagram);
  }
  return split;
}

// DDP carries the controller's channels at offsets: what matters is what the last frame
// left at each one, and that every datagram is as long as its header says.
Bytes DdpChannels(const Stream& stream) {
  Bytes channels;
  for (const Bytes& datagram : stream) {
    if (datagram.size() < kHeaderLength) continue;
    DdpHeader header = HeaderOf(datagram.data());
    EXPECT_EQ(static_cast<size_t>(header.length), datagram.size() - kHeaderLength);
    if (channels.size() < header.offset + header.length) channels.resize(header.offset + header.length);
    std::copy(datagram.begin() + kHeaderLength, datagram.end(), channels.begin() + header.offset);
  }
  return channels;
}

class Segments : public ::testing::TestWithParam<Form> {};

TEST_P(Segments, RunsGiveTheSameDatagramsAsSendingEachAlone) {
  const Form& form = GetParam();
  Capture runs = Show(form, 0);
  if (runs.controller.empty() && runs.mirror.empty()) GTEST_SKIP() << "needs root and network namespaces";
  Capture alone = Show(form, kRefusingMtu);
  EXPECT_EQ(runs.refusals, 0);
  EXPECT_EQ(alone.refusals, 2) << "one line for the controller, one for the mirror";
  for (auto [name, ran, sentAlone] :
       {std::tuple{"controller", &runs.controller, &alone.controller}, {"mirror", &runs.mirror, &alone.mirror}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(ran->empty());
    if (form.kind == Kind::kDdp) {
      EXPECT_EQ(DdpChannels(*ran), DdpChannels(*sentAlone));
      continue;
    }
    // Every other form: each universe's datagrams, byte for byte, each one whole.
    std::map<int, Stream> split = ByUniverse(*ran, form.kind);
    EXPECT_EQ(split, ByUniverse(*sentAlone, form.kind));
    EXPECT_EQ(split.size(), kSlots.size());
    for (const auto& [universe, each] : split) EXPECT_EQ(each.size(), 2u) << "universe " << universe;
  }
}

std::string FormName(const ::testing::TestParamInfo<Form>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Forms, Segments,
    ::testing::Values(Form{"Full", "", Kind::kE131},
                      Form{"MinimalHeader", "<MinimalHeader>true</MinimalHeader>", Kind::kMinimal},
                      Form{"Trimmed", "<TrimUnchangedTrailingData>true</TrimUnchangedTrailingData>", Kind::kTrimmed},
                      Form{"DDP", "<Protocol>DDP</Protocol>", Kind::kDdp},
                      Form{"ArtNet", "<Protocol>Art-Net</Protocol>", Kind::kArtNet}),
    FormName);
}  // namespace
