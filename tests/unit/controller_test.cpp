#include "controller.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <tuple>

#include "config_file.h"
#include "packet.h"
#include "packets.h"
#include "spinner.h"
#include "universe_table.h"

namespace {
TEST(Burst, EndsBackAtTheStartOrAtEitherLimit) {
  struct Case {
    bool backAtStart;
    int maxBurst, packets, byteLimit, bytes;
    bool goesOn;
  };
  for (const Case& c : {
           Case{false, -1, 5, -1, 3000, true},  // no limits: on until back at the start
           Case{true, -1, 0, -1, 0, false},     // back at the start ends even an empty burst
           Case{false, 1, 0, -1, 0, true},      // nothing sent yet
           Case{false, 1, 1, -1, 638, false},   // the packet limit reached
           Case{false, 2, 1, -1, 638, true},
           Case{false, -1, 1, 1000, 638, true},  // under the byte limit
           Case{false, -1, 2, 1000, 1276, false},
           Case{false, -1, 1, 100, 638, false},  // one datagram always gets through
           Case{false, 0, 0, -1, 0, false},      // zero or another negative: one visit per burst
           Case{false, -5, 0, -1, 0, false},
           Case{false, -1, 0, 0, 0, false},
           Case{false, -1, 0, -2, 0, false},
       }) {
    EXPECT_EQ(BurstGoesOn(c.backAtStart, c.maxBurst, c.packets, c.byteLimit, c.bytes), c.goesOn)
        << c.backAtStart << " " << c.maxBurst << " " << c.packets << " " << c.byteLimit << " " << c.bytes;
  }
}

// An idle sender wakes just as the first universe falls overdue, not a whole interval
// after it began to wait: otherwise a held scene would go out only every other interval.
TEST(KeepAlive, IdleWaitEndsWhenTheFirstUniverseIsOverdue) {
  for (auto [since, wait] : {std::pair{0, 1001L}, {400, 601L}, {1000, 1L}, {1001, 1L}, {5000, 1L}}) {
    EXPECT_EQ(MillisUntilOverdue(1000, since), wait) << since;
  }
  // An interval at the top of the range (integers saturate) is waited for without overflow.
  EXPECT_EQ(MillisUntilOverdue(INT64_MAX, 5), INT64_MAX - 4);
  EXPECT_EQ(MillisUntilOverdue(INT64_MAX, 0), INT64_MAX);
}

// Fails the `failAt`-th thread it is asked for, and starts the others.
int failAt = 0;
int threadsAsked = 0;
int CreateOrFail(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*), void* argument) {
  return ++threadsAsked == failAt ? EAGAIN : pthread_create(thread, attributes, entry, argument);
}

// A controller whose thread could not be started is reported, with the thread and the
// reason, and stopped whole: the one thread it did start ends and is joined.
TEST(Threads, AThreadThatCannotStartIsReportedAndTheControllerStopped) {
  tinyxml2::XMLDocument document;
  document.Parse(
      "<Veltrane><Controllers><Controller><Id>4</Id><IPAddress>127.0.0.1</IPAddress>"
      "<Universes><Universe>1</Universe></Universes></Controller></Controllers></Veltrane>");
  Configuration configuration = ReadConfiguration(document.RootElement(), GlobalSettings{}, {});
  ASSERT_EQ(configuration.controllers.size(), 1u);
  auto* original = Controller::createThread;
  Controller::createThread = CreateOrFail;
  for (auto [fail, thread, started] : {std::tuple{1, "sending", ""}, {2, "pacing", "Controller 4 sending thread"}}) {
    failAt = fail;
    threadsAsked = 0;
    UniverseTable table(-1);
    StartGate gate;
    testing::internal::CaptureStdout();
    {
      Controller controller(configuration.controllers[0],
                            GlobalsFor(configuration.controllers[0], configuration.globals),
                            {&table, &gate, nullptr, nullptr}, 0);
      EXPECT_FALSE(controller.Start());
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(std::string("**** Controller 4: its ") + thread +
                           " thread cannot be started : Resource temporarily unavailable.\n"),
              std::string::npos)
        << printed;
    if (*started != '\0') {
      EXPECT_NE(printed.find(std::string(started) + " exited.\n"), std::string::npos) << printed;
    }
  }
  Controller::createThread = original;
}

// Stopping ends both loops wherever they wait, so a controller can be taken down during a
// show: at the start gate, in an idle wait, and in a long pause after a burst.
TEST(Threads, StopEndsBothLoopsWhereverTheyWait) {
  tinyxml2::XMLDocument document;
  document.Parse(
      "<Veltrane><Controllers><Controller><Id>2</Id><IPAddress>127.0.0.1</IPAddress>"
      "<MinMillisBetweenPackets>99999999999999999999</MinMillisBetweenPackets>"
      "<Universes><Universe>1</Universe></Universes></Controller></Controllers></Veltrane>");
  Configuration configuration = ReadConfiguration(document.RootElement(), GlobalSettings{}, {});
  for (bool open : {false, true}) {
    UniverseTable table(-1);
    StartGate gate;
    testing::internal::CaptureStdout();
    auto controller = std::make_unique<Controller>(configuration.controllers[0],
                                                   GlobalsFor(configuration.controllers[0], configuration.globals),
                                                   ControllerShared{&table, &gate, nullptr, nullptr}, 0);
    ASSERT_TRUE(controller->Start());
    if (open) {
      gate.Open();
      // A frame, so that the sender bursts and then pauses for as long as a pause can be.
      Bytes frame = E131Packet(1, 3, 1);
      Packet packet(frame.data(), static_cast<int>(frame.size()));
      table.Get(1)->Store(&packet);
      for (int i = 0; i < 500 && controller->Bursts() == 0; ++i) usleep(10000);
      EXPECT_EQ(controller->Bursts(), 1);
    }
    controller.reset();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Controller 2 sending thread exited.\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Controller 2 copy thread exited.\n"), std::string::npos) << printed;
  }
}

TEST(Spinner, StartsWithSlashAndCycles) {
  Spinner spinner;
  std::string frames;
  for (int i = 0; i < 6; ++i) frames += spinner.Next();
  EXPECT_EQ(frames, "/-\\|/-");
}
}  // namespace
