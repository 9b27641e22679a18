// An independent peer reads what the controllers receive: the datagrams are written to a
// capture file and handed to Wireshark's E1.31 dissector (tshark). Skipped without tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "capture.h"
#include "process.h"

namespace {
// The frame numbers that the dissector marks as malformed.
std::vector<int> MalformedFrames(const std::string& capture, std::string* report) {
  *report = CommandOutput("tshark -r " + capture +
                          " --enable-heuristic acn -o acn.dmx_enable:TRUE -T fields -e frame.number -e acn.dmp_data"
                          " -e _ws.malformed 2>/dev/null");
  std::vector<int> malformed;
  std::istringstream lines(*report);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Malformed") != std::string::npos) malformed.push_back(atoi(line.c_str()));
  }
  return malformed;
}

TEST(Interop, IndependentDissectorAcceptsUntrimmedFullDatagrams) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  int port = FreePort();
  Receiver whole, trimmed;
  Relay relay(
      Config("<Port>" + std::to_string(port) + "</Port>",
             {ControllerXml(1, whole.Port(), {1, 2}, "<MaxBurst>-1</MaxBurst><Brightness>200</Brightness>"),
              ControllerXml(2, trimmed.Port(), {3}, "<TrimUnchangedTrailingData>true</TrimUnchangedTrailingData>")}),
      {"-q"});
  ASSERT_TRUE(relay.WaitFor("Starting to listen now"));
  std::vector<Bytes> received;
  for (int frame = 1; frame <= 5; ++frame) {
    for (int universe : {1, 2, 3}) {
      // Later frames change only slot 1, so there is something to trim.
      Bytes packet = E131Packet(universe, universe == 2 ? 100 : 512, 50);
      packet[Wire::kFirstSlotOffset] = static_cast<uint8_t>(frame * 10);
      SendTo(port, packet);
    }
    Bytes data;
    for (int count = 0; count < 2; ++count) {
      ASSERT_TRUE(whole.Receive(&data)) << "frame " << frame;
      received.push_back(data);
    }
    ASSERT_TRUE(trimmed.Receive(&data)) << "frame " << frame;
    received.push_back(data);
  }
  char directory[] = "/tmp/veltrane-interop-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::string capture = std::string(directory) + "/controllers.pcap";
  WriteCapture(capture, received);
  std::string report;
  std::vector<int> malformed = MalformedFrames(capture, &report);
  std::remove(capture.c_str());
  rmdir(directory);

  ASSERT_EQ(std::count(report.begin(), report.end(), '\n'), static_cast<long>(received.size())) << report;
  int trimmedMalformed = 0;
  for (int frame : malformed) {
    const Bytes& data = received[frame - 1];
    bool isTrimmed = data.size() < Wire::kMaxPacketSize && UniverseOf(data) == 3;
    EXPECT_TRUE(isTrimmed) << "frame " << frame << " of " << data.size() << " bytes is malformed:\n" << report;
    trimmedMalformed += isTrimmed;
  }
  // What the dissector makes of trimmed datagrams, whose length fields still describe the
  // whole datagram: reported, not required.
  printf("tshark: %d of %zu datagrams malformed, all of them trimmed (%d trimmed datagrams sent)\n",
         static_cast<int>(malformed.size()), received.size(),
         static_cast<int>(std::count_if(received.begin(), received.end(), [](const Bytes& data) {
           return data.size() < Wire::kMaxPacketSize && UniverseOf(data) == 3;
         })));
}
}  // namespace
