/*
 * Tests how configuration text becomes settings and how two configurations are compared for a
 * reload. The first tests call the value parsers directly with text at the edge of what they
 * accept. The later ones parse whole XML documents with ReadConfiguration and look at the
 * settings, the universe targets and the echo lines kept for printing. PlanReload then takes a
 * running and a next configuration, decides for each controller whether it is kept, replaced or
 * added, and may write to the next one. The path of the configuration file and the command line
 * flags are tested on their own in between.
 */
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "command_line.h"
#include "config_file.h"
#include "configuration.h"
#include "reload_plan.h"
#include "setting_row.h"
#include "values.h"

namespace {
// Keeps a parsed document alive together with its root element. The root points into the document,
// so it may be used only as long as this object exists.
class Element {
 public:
  explicit Element(const char* xml) {
    // The result of the parse is not looked at; text without any element leaves the root null.
    _document.Parse(xml);
    _root = _document.FirstChildElement();
  }
  const tinyxml2::XMLElement* get() const { return _root; }

 private:
  tinyxml2::XMLDocument _document;
  const tinyxml2::XMLElement* _root;
};

TEST(ValueKinds, IntegersReadLikeAtoiAndSaturate) {
  struct Case {
    const char* text;
    int value;
  };
  // Blanks in front are skipped and reading stops at the first character that is no digit, so
  // "5568abc" gives 5568 and "0x10" gives 0. Numbers too large for an int end at INT_MAX or
  // INT_MIN instead of wrapping round.
  for (const Case& c :
       {Case{"5568", 5568}, Case{"5568abc", 5568}, Case{"\n  42", 42}, Case{"-7", -7}, Case{"+3", 3}, Case{"abc", 0},
        Case{"", 0}, Case{"99999999999999999999", INT_MAX}, Case{"-99999999999999999999", INT_MIN}, Case{"0x10", 0}}) {
    EXPECT_EQ(ParseInteger(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(ValueKinds, PortsAreDigitsOnlyFromOneTo65535) {
  // Unlike ParseInteger, nothing but digits is accepted: a blank, a sign or a letter refuses the
  // whole text. A leading zero is allowed and does not mean octal, so "080" is port 80.
  for (auto [text, valid] : {std::pair{"8080", true},
                             {"1", true},
                             {"65535", true},
                             {"0", false},
                             {"65536", false},
                             {"080", true},
                             {"", false},
                             {" 80", false},
                             {"80 ", false},
                             {"-80", false},
                             {"+80", false},
                             {"8o", false},
                             {"999999999999", false}}) {
    int port = -1;
    EXPECT_EQ(ParsePort(text, &port), valid) << '"' << text << '"';
    if (valid) {
      EXPECT_EQ(port, atoi(text));
    }
  }
  // Both pointers are null, so the text has to be refused before anything is written through the
  // second one.
  EXPECT_FALSE(ParsePort(nullptr, nullptr));
}

TEST(ValueKinds, DecimalsHaveAtMostTwoPlacesAndAreKeptInHundredths) {
  for (auto [text, hundredths] : {std::pair<const char*, int>{"2.2", 220},
                                  {"2.20", 220},
                                  {"3", 300},
                                  {"1.05", 105},
                                  {"0.1", 10},
                                  {"100", 10000},
                                  {"2.225", -1},
                                  {"2.", -1},
                                  {".5", -1},
                                  {"", -1},
                                  {" 2", -1},
                                  {"2 ", -1},
                                  {"-2", -1},
                                  {"2,2", -1},
                                  {"1e2", -1},
                                  {"99999999999", -1}}) {
    // -1 is both the starting value and the value expected for refused text, so the comparison
    // below also shows that a refusal writes nothing.
    int value = -1;
    EXPECT_EQ(ParseHundredths(text, 0, 1000000, &value), hundredths >= 0) << '"' << text << '"';
    EXPECT_EQ(value, hundredths) << '"' << text << '"';
  }
  int value = -1;
  // The limits are in hundredths like the result: "3.01" becomes 301, one above 300, and "0.99"
  // becomes 99, one below 100.
  EXPECT_FALSE(ParseHundredths("3.01", 100, 300, &value)) << "above the range";
  EXPECT_FALSE(ParseHundredths("0.99", 100, 300, &value)) << "below it";
  EXPECT_FALSE(ParseHundredths(nullptr, 100, 300, &value));
  EXPECT_EQ(value, -1) << "left alone when refused";
}

TEST(ValueKinds, DottedQuadsAreFourNumbersUpTo255) {
  // Stricter than inet_aton, which also takes short forms such as "1.2.3" and hexadecimal such as
  // "0x7f.0.0.1". Here it must be four decimal numbers, none written with four digits, and nothing
  // before or after them.
  for (auto [text, valid] : {std::pair{"127.0.0.1", true},
                             {"0.0.0.0", true},
                             {"255.255.255.255", true},
                             {"256.0.0.1", false},
                             {"1.2.3", false},
                             {"1.2.3.4.5", false},
                             {"1.2.3.", false},
                             {"localhost", false},
                             {"1.2.3.4 ", false},
                             {" 1.2.3.4", false},
                             {"1..3.4", false},
                             {"0x7f.0.0.1", false},
                             {"1.2.3.0004", false},
                             {"", false}}) {
    EXPECT_EQ(IsDottedQuad(text), valid) << '"' << text << '"';
  }
  EXPECT_FALSE(IsDottedQuad(nullptr));
}

TEST(ValueKinds, BytesKeepTheLowEightBits) {
  // 300 is 256 + 44, so 44 is left; 256 leaves 0 and -1 leaves 255. Text that is no number reads
  // as 0 and does not keep the 255 passed in as the value so far.
  for (auto [text, value] : {std::pair{"300", 44L}, {"256", 0L}, {"-1", 255L}, {"255", 255L}, {"x", 0L}}) {
    EXPECT_EQ(ReadValue(ValueKind::kByte, text, 255), value) << text;
  }
}

TEST(ValueKinds, OnAndOffWordsNeedTheWholeWord) {
  struct Case {
    const char* text;
    bool on;   // on-word result starting from off
    bool off;  // off-word result starting from on
  };
  // Each kind knows a single word: an on-word switches on for "true" alone, an off-word switches
  // off for "false" alone, both in any case. Any other text leaves the value as it was, so "no",
  // "0" and "off" do not switch an off-word off. Blanks are not trimmed, which is why " true" does
  // not switch on.
  for (const Case& c : {Case{"true", true, true}, Case{"TRUE", true, true}, Case{" true", false, true},
                        Case{"true\n", false, true}, Case{"false", false, false}, Case{"FaLsE", false, false},
                        Case{"no", false, true}, Case{"0", false, true}, Case{"off", false, true}}) {
    EXPECT_EQ(ReadValue(ValueKind::kOnWord, c.text, 0), c.on) << '"' << c.text << '"';
    EXPECT_EQ(ReadValue(ValueKind::kOffWord, c.text, 1), c.off) << '"' << c.text << '"';
  }
}

// What the rows read, seen through the whole file as the program reads it.
Configuration Read(const std::string& xml) {
  tinyxml2::XMLDocument document;
  document.Parse(xml.c_str());
  // The root is looked up by name and would be null under any other one, so each text given to
  // this helper has to use that element as its root.
  return ReadConfiguration(document.FirstChildElement("Veltrane"), GlobalSettings{}, {});
}

TEST(ValueKinds, FirstDirectChildOfTheExactNameCountsAndOneWithoutTextKeepsTheDefault) {
  Configuration read = Read(
      "<Veltrane><port>1</port><Nested><Port>2</Port></Nested><Port>3</Port><Port>4</Port>"
      "<Controllers><Controller><Id>1</Id><Port/><TTL></TTL><MaxBurst>7x</MaxBurst></Controller></Controllers>"
      "</Veltrane>");
  // The lower-case element has another name and the one holding 2 is not a direct child, so 3 is
  // the first that counts, and the 4 after it is ignored.
  EXPECT_EQ(read.globals.listenPort, 3);
  ASSERT_EQ(read.controllers.size(), 1u);
  // An element without text counts as not given, whether written as <Port/> or as an empty pair,
  // so port and TTL keep their defaults of 5568 and 1. "7x" does have text and is read as 7.
  EXPECT_EQ(read.controllers[0].settings.port, 5568);
  EXPECT_EQ(read.controllers[0].settings.ttl, 1);
  EXPECT_EQ(read.controllers[0].settings.maxBurst, 7);
}

TEST(ValueKinds, AddressTextThatDoesNotFitIsRefused) {
  // 100 characters, one more than the longest address text accepted.
  Configuration read = Read("<Veltrane><Controllers><Controller><Id>1</Id><IPAddress>" + std::string(100, '1') +
                            "</IPAddress></Controller><Controller><Id>2</Id><IPAddress>127.0.0.1</IPAddress>"
                            "</Controller></Controllers></Veltrane>");
  // The text is dropped whole, not cut to 99 characters, and the refusal is reported in this
  // controller's own echo. The controller after it is read as usual.
  EXPECT_STREQ(read.controllers[0].settings.ipAddressText, "");
  EXPECT_NE(read.controllers[0].echo.Lines().back().find("longer than 99 characters"), std::string::npos);
  EXPECT_STREQ(read.controllers[1].settings.ipAddressText, "127.0.0.1");
}

// Every setting of a controller decides whether a reload keeps it: one that differs in any
// row, or in a global it reads, is replaced.
TEST(ReloadRows, AControllerIsKeptOnlyWhileEveryRowAndEveryGlobalItReadsAgree) {
  const std::string kHead = "<Veltrane><TraceUniverse>9</TraceUniverse><Controllers><Controller><Id>1</Id>";
  const std::string kTail = "<Universes><Universe>1</Universe></Universes></Controller></Controllers></Veltrane>";
  struct Case {
    std::string settings;
    bool kept;
  };
  // What counts is the value read, not the text: a port of 5568 written out equals the default and
  // keeps the controller. MilliampsPerChannel without a MaxMilliamps keeps it too. Each other row
  // changes one setting and must lead to a replacement; a new row that the plan did not compare
  // would leave a running controller on its old setting.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"<Port>5568</Port>", true},
                                         {"<Port>6000</Port>", false},
                                         {"<TTL>3</TTL>", false},
                                         {"<FilterUnchangedPackets>false</FilterUnchangedPackets>", false},
                                         {"<TrimUnchangedTrailingData>true</TrimUnchangedTrailingData>", false},
                                         {"<MinimalHeader>true</MinimalHeader>", false},
                                         {"<MinMillisBetweenPackets>5</MinMillisBetweenPackets>", false},
                                         {"<MaxBurst>4</MaxBurst>", false},
                                         {"<BurstByteLimit>900</BurstByteLimit>", false},
                                         {"<MaximumMillisBetweenSends>900</MaximumMillisBetweenSends>", false},
                                         {"<Brightness>9</Brightness>", false},
                                         {"<WhiteAdjustment>9</WhiteAdjustment>", false},
                                         {"<IPAddress>127.0.0.2</IPAddress>", false},
                                         {"<Protocol>DDP</Protocol>", false},
                                         {"<SyncUniverse>7</SyncUniverse>", false},
                                         {"<Gamma>2.2</Gamma>", false},
                                         {"<Gamma>0.5</Gamma>", true},  // refused: no curve, as before
                                         {"<MaxMilliamps>9000</MaxMilliamps>", false},
                                         {"<MilliampsPerChannel>12</MilliampsPerChannel>", true}}) {
    // Read again for each case, and so is the next one, because PlanReload may change the
    // configuration it is given by pointer.
    Configuration running = Read(kHead + kTail);
    Configuration next = Read(kHead + c.settings + kTail);
    ReloadPlan plan = PlanReload(running, &next);
    EXPECT_EQ(plan.controllers[0].fate == ReloadPlan::Fate::kKept, c.kept) << c.settings;
  }
  Configuration running = Read(kHead + kTail);
  for (const char* globals :
       {"<TraceUniverse>1</TraceUniverse>", "<TraceController>1</TraceController>", "<FanOut>true</FanOut>"}) {
    // Cuts the head at <Controllers>, which drops its TraceUniverse of 9 and leaves just the
    // global under test. Universe 1 and controller 1 are the ones this controller has, so tracing
    // either concerns it.
    Configuration next = Read(std::string("<Veltrane>") + globals + kHead.substr(kHead.find("<Controllers>")) + kTail);
    ReloadPlan plan = PlanReload(running, &next);
    EXPECT_EQ(plan.controllers[0].fate, ReloadPlan::Fate::kReplaced) << globals;
    EXPECT_FALSE(plan.changed.empty()) << globals;
  }
  // A trace setting that concerns neither the controller nor its universes leaves it.
  Configuration next =
      Read("<Veltrane><TraceUniverse>8</TraceUniverse>" + kHead.substr(kHead.find("<Controllers>")) + kTail);
  // The traced universe goes from 9 to 8 while the controller lists only universe 1, so it is
  // kept. The plan still has to report the change, or the trace lines would go on following
  // universe 9.
  ReloadPlan plan = PlanReload(running, &next);
  EXPECT_EQ(plan.controllers[0].fate, ReloadPlan::Fate::kKept);
  EXPECT_TRUE(plan.Changes(OnReload::kTraceLines));
  EXPECT_FALSE(plan.Changes(OnReload::kMirror));
}

TEST(ConfigPath, IsTheExecutablesDirectoryOrTheWorkingDirectory) {
  char path[kExecutablePathSize];
  // The program's name is cut off after the last slash and the file's name put in its place.
  // Without a slash nothing is left in front, which means the working directory, while "/relay"
  // must keep its slash to stay in the root directory.
  ConfigPathFor("/opt/light/bin/relay", path, sizeof path);
  EXPECT_STREQ(path, "/opt/light/bin/Veltrane.xml");
  ConfigPathFor("relay", path, sizeof path);
  EXPECT_STREQ(path, "Veltrane.xml");
  ConfigPathFor("/relay", path, sizeof path);
  EXPECT_STREQ(path, "/Veltrane.xml");
  // The directory with both slashes is 507 characters and the file name 12, so with the closing
  // zero the path needs 520 bytes. The test relies on that being more than kExecutablePathSize;
  // the result is then the bare file name and not a path cut short.
  std::string deep = "/" + std::string(505, 'd') + "/relay";
  ConfigPathFor(deep.c_str(), path, sizeof path);
  EXPECT_STREQ(path, "Veltrane.xml");
}

TEST(Flags, AreComparedWholeIgnoringCase) {
  // "-ds" is not taken as -d and -s together, nor "--q" as -q, and a word that is no flag does not
  // stop the reading: the "-S" after it still counts.
  const char* words[] = {"veltrane", "-D", "-ds", "--q", "x", "-S"};
  GlobalSettings settings;
  // The cast is there for an argv-like parameter. The words are string literals, so ReadFlags must
  // only read them.
  ReadFlags(6, const_cast<char**>(words), &settings);
  EXPECT_TRUE(settings.debug);
  EXPECT_FALSE(settings.quiet);
  EXPECT_TRUE(settings.statistics);
}
// A controller's universe list: As renames an entry, and a second input that would leave
// as the same number is refused, with a line naming both, in its place in the list.
TEST(Targets, AsRenamesAndASecondInputToATakenNumberIsRefused) {
  // One entry is expected for each listed universe, refused ones included, in the order of the
  // list.
  struct Expected {
    int universe;
    int output;
    bool refused;
    std::vector<std::string> lines;
  };
  struct Case {
    const char* name;
    std::string settings;
    std::string universes;
    std::vector<Expected> targets;
  };
  // The common end of the line for a bad As; each case puts the text it found in front.
  const std::string kBadAs = " of universe 7 of controller 4 is not a universe from 1 to 63999 ... not renamed.";
  const std::string kSentAsOne = "                   Sent as universe: 1";
  // An output number belongs to the first input that takes it. After 401 leaves as 1, universe 402
  // as 1 is refused, but 401 listed again is not, since it is the same input. A refused entry
  // keeps the output it asked for. A bad As leaves the number unchanged, and "1x" is bad here
  // although ParseInteger would read it as 1. With DDP the As is ignored, so 401 stays 401.
  for (const Case& c : std::vector<Case>{
           {"Renamed",
            "",
            "<Universe As='1'>401</Universe><Universe>5</Universe>",
            {{401, 1, false, {kSentAsOne}}, {5, 5, false, {}}}},
           {"NotAUniverse",
            "",
            "<Universe As='0'>7</Universe><Universe As='64000'>7</Universe><Universe As='1x'>7</Universe>"
            "<Universe As=''>7</Universe>",
            {{7, 7, false, {"**** As '0'" + kBadAs}},
             {7, 7, false, {"**** As '64000'" + kBadAs}},
             {7, 7, false, {"**** As '1x'" + kBadAs}},
             {7, 7, false, {"**** As ''" + kBadAs}}}},
           {"TwoInputsAsOne",
            "",
            "<Universe As='1'>401</Universe><Universe As='1'>402</Universe>",
            {{401, 1, false, {kSentAsOne}},
             {402,
              1,
              true,
              {kSentAsOne,
               "**** Universe 402 of controller 4 would leave as universe 1, as universe 401 does ... not sent."}}}},
           {"RenamedOntoAListedNumber",
            "",
            "<Universe>1</Universe><Universe As='1'>401</Universe>",
            {{1, 1, false, {}},
             {401,
              1,
              true,
              {kSentAsOne,
               "**** Universe 401 of controller 4 would leave as universe 1, as universe 1 does ... not sent."}}}},
           {"OneInputListedTwice",
            "",
            "<Universe As='1'>401</Universe><Universe As='1'>401</Universe><Universe As='2'>401</Universe>",
            {{401, 1, false, {kSentAsOne}},
             {401, 1, false, {kSentAsOne}},
             {401, 2, false, {"                   Sent as universe: 2"}}}},
           {"DdpPlacesByOrder",
            "<Protocol>DDP</Protocol>",
            "<Universe As='1'>401</Universe>",
            {{401, 401, false, {"**** As of universe 401 of controller 4 does not apply to DDP ... ignored."}}}},
       }) {
    // The joined string lives only until the end of this statement. That is enough, because
    // tinyxml2 parses from its own copy of the text.
    Element root(("<Veltrane><Controllers><Controller><Id>4</Id>" + c.settings + "<Universes>" + c.universes +
                  "</Universes></Controller></Controllers></Veltrane>")
                     .c_str());
    Configuration configuration = ReadConfiguration(root.get(), GlobalSettings{}, {});
    const std::vector<TargetConfig>& targets = configuration.controllers.at(0).targets;
    // Stops the test when the counts differ, since the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(targets.size(), c.targets.size()) << c.name;
    for (size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(targets[i].universe, c.targets[i].universe) << c.name << " " << i;
      EXPECT_EQ(targets[i].output, c.targets[i].output) << c.name << " " << i;
      EXPECT_EQ(targets[i].refused, c.targets[i].refused) << c.name << " " << i;
      std::vector<std::string> lines = c.targets[i].lines;
      for (std::string& line : lines) line += '\n';  // the echo keeps each line's break
      EXPECT_EQ(targets[i].echo.Lines(), lines) << c.name << " " << i;
    }
  }
}

TEST(Targets, FanOutIsOnlyReadWhenOnAndSaysSo) {
  // The last value is the number of lines expected about fan-out: none when it is missing or
  // false, one when it is on.
  for (auto [xml, on, lines] : {std::tuple{"<Veltrane/>", false, 0u},
                                {"<Veltrane><FanOut>false</FanOut></Veltrane>", false, 0u},
                                {"<Veltrane><FanOut>true</FanOut></Veltrane>", true, 1u}}) {
    Element root(xml);
    Configuration configuration = ReadConfiguration(root.get(), GlobalSettings{}, {});
    EXPECT_EQ(configuration.globals.fanOut, on) << xml;
    std::vector<std::string> fanOutLines;
    for (const std::string& line : configuration.globalEcho.Lines()) {
      // Other settings may add lines to the same echo, so only those that mention fan-out are
      // collected.
      if (line.find("Fan-out") != std::string::npos) fanOutLines.push_back(line);
    }
    // Must stop the test on a mismatch, because the first line is read right after it.
    ASSERT_EQ(fanOutLines.size(), lines) << xml;
    if (on) {
      EXPECT_EQ(fanOutLines[0], "Fan-out: every controller that lists a universe receives it.\n");
    }
  }
}
// A successor is found by Id, in order among controllers that share one; what cannot change
// while the program runs is set back to its running value.
TEST(ReloadPlan, MatchesControllersByIdAndKeepsWhatCannotChange) {
  // Builds a controller with one universe that is sent under its own number, as a list without As
  // would give it. Everything else keeps its default, so two with the same arguments compare as
  // equal.
  auto controller = [](int id, int universe, int maxBurst = 1) {
    ControllerConfig config;
    config.settings.id = id;
    config.settings.maxBurst = maxBurst;
    TargetConfig target;
    target.universe = target.output = universe;
    config.targets.push_back(target);
    return config;
  };
  Configuration running;
  running.globals.listenPort = 5568;
  // The expected indexes refer to this order: 0 is controller 1, 1 and 2 are the two that share Id
  // 2, and 3 is controller 3.
  running.controllers = {controller(1, 1), controller(2, 2), controller(2, 3), controller(3, 4)};
  Configuration next;
  next.globals.listenPort = 6000;
  next.globals.inputPacketGapMS = 20;
  // Matching goes by Id and not by place: the first entry pairs with running index 1 and is the
  // same, the second with index 0 but has another burst. Id 7 is new, and the second controller 1
  // finds its only namesake already taken.
  next.controllers = {controller(2, 2), controller(1, 1, 5), controller(7, 9), controller(1, 8)};
  ReloadPlan plan = PlanReload(running, &next);
  using Fate = ReloadPlan::Fate;
  ASSERT_EQ(plan.controllers.size(), 4u);
  EXPECT_EQ(plan.controllers[0].fate, Fate::kKept);
  EXPECT_EQ(plan.controllers[0].running, 1u) << "the first controller 2 succeeds the first";
  EXPECT_EQ(plan.controllers[1].fate, Fate::kReplaced);
  EXPECT_EQ(plan.controllers[1].running, 0u);
  EXPECT_EQ(plan.controllers[2].fate, Fate::kAdded);
  EXPECT_EQ(plan.controllers[3].fate, Fate::kAdded) << "a second controller 1 where there was one";
  // Indexes into the running list that no next controller took up: the second controller 2 and
  // controller 3.
  EXPECT_EQ(plan.removed, (std::vector<size_t>{2, 3}));
  // A changed port is named here and not among the changes, and the plan writes the running 5568
  // back into the next configuration. The input gap can change while running, and it replaces no
  // controller: the first one above is still kept.
  EXPECT_EQ(plan.unchangeable, (std::vector<std::string>{"Port"}));
  EXPECT_EQ(plan.changed, (std::vector<std::string>{"InputPacketGapMS"}));
  EXPECT_EQ(next.globals.listenPort, 5568);

  // FanOut decides whose outlets a controller hands out from: every controller changes.
  Configuration fanned = running;
  fanned.globals.fanOut = true;
  plan = PlanReload(running, &fanned);
  // The controllers themselves are exact copies, so the global alone causes all four replacements.
  EXPECT_EQ(plan.Count(Fate::kReplaced), 4u);
}

}  // namespace
