/*
 * Checks how configuration text becomes settings, from single values up to a controller's whole
 * universe list. The early tests call the value parsers directly or hand them one small XML
 * element, and compare the return value with what was written to the output variable. The last two
 * run a complete document through ReadConfiguration and check both the resulting settings and the
 * lines echoed for the console. Most tests are tables, so a new rule usually means a new row, and
 * each failure message carries the row's text or name.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace {
// Owns a parsed document together with a pointer to its root. The pointer refers into the
// document, so whatever get() returns is valid only while this object lives; that is why the tests
// keep it in a named variable.
class Element {
 public:
  explicit Element(const char* xml) {
    // The parser works on its own copy of the text, so callers may pass the c_str() of a temporary
    // string.
    _document.Parse(xml);
    _root = _document.FirstChildElement();
  }
  const tinyxml2::XMLElement* get() const { return _root; }

 private:
  tinyxml2::XMLDocument _document;
  const tinyxml2::XMLElement* _root;
};

// Leading white space is skipped, reading stops at the first character that is not a digit, and no
// digits at all give 0. Thus "5568abc" is 5568 and "0x10" is 0, as the x ends it. Numbers too
// large for an int stop at its limits instead of wrapping.
TEST(ValueKinds, IntegersReadLikeAtoiAndSaturate) {
  struct Case {
    const char* text;
    int value;
  };
  for (const Case& c :
       {Case{"5568", 5568}, Case{"5568abc", 5568}, Case{"\n  42", 42}, Case{"-7", -7}, Case{"+3", 3}, Case{"abc", 0},
        Case{"", 0}, Case{"99999999999999999999", INT_MAX}, Case{"-99999999999999999999", INT_MIN}, Case{"0x10", 0}}) {
    EXPECT_EQ(ParseInteger(c.text), c.value) << '"' << c.text << '"';
  }
}

// Ports are stricter than other integers: a sign, a space or a trailing letter refuses the whole
// text instead of being skipped. A leading zero is accepted and stays decimal, so "080" is port
// 80.
TEST(ValueKinds, PortsAreDigitsOnlyFromOneTo65535) {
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
    // Starts at a value no port can have, so a success that wrote nothing would show below.
    int port = -1;
    EXPECT_EQ(ParsePort(text, &port), valid) << '"' << text << '"';
    // After a refusal only the return value is checked; what the variable then holds is not part
    // of the rule.
    if (valid) {
      EXPECT_EQ(port, atoi(text));
    }
  }
  // Null text has to be refused before anything is written, as the output pointer is null here
  // too.
  EXPECT_FALSE(ParsePort(nullptr, nullptr));
}

// The form counts as well as the value: "1.2.3.0004" is refused although its last part is only 4,
// and so is any space around the address.
TEST(ValueKinds, DottedQuadsAreFourNumbersUpTo255) {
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
  // The number is read first and then cut to eight bits: 300 is 256 + 44 and gives 44, while -1
  // gives 255. Text without digits reads as 0 and still counts as present.
  for (auto [text, value] : {std::pair{"300", 44}, {"256", 0}, {"-1", 255}, {"255", 255}, {"x", 0}}) {
    Element element((std::string("<C><Brightness>") + text + "</Brightness></C>").c_str());
    int read = 255;
    EXPECT_TRUE(ReadByte(element.get(), "Brightness", &read));
    EXPECT_EQ(read, value) << text;
  }
}

TEST(ValueKinds, OnAndOffWordsNeedTheWholeWord) {
  struct Case {
    const char* text;
    bool on;   // on-word result starting from off
    bool off;  // off-word result starting from on
  };
  for (const Case& c : {Case{"true", true, true}, Case{"TRUE", true, true}, Case{" true", false, true},
                        Case{"true\n", false, true}, Case{"false", false, false}, Case{"FaLsE", false, false},
                        Case{"no", false, true}, Case{"0", false, true}, Case{"off", false, true}}) {
    std::string xml = std::string("<C><Flag>") + c.text + "</Flag></C>";
    Element element(xml.c_str());
    // Each flag starts opposite to the only value its reader can set, so a change is visible. With
    // " true" the space spoils the match and both keep their start, off and on.
    bool on = false;
    bool off = true;
    ReadOnWord(element.get(), "Flag", &on);
    ReadOffWord(element.get(), "Flag", &off);
    EXPECT_EQ(on, c.on) << '"' << c.text << '"';
    EXPECT_EQ(off, c.off) << '"' << c.text << '"';
  }
}

TEST(ValueKinds, FirstDirectChildOfTheExactNameCounts) {
  // Three decoys surround the 3: a lower-case name, a Port one level too deep, and a later
  // duplicate.
  Element element("<C><port>1</port><Nested><Port>2</Port></Nested><Port>3</Port><Port>4</Port></C>");
  int value = 0;
  EXPECT_TRUE(ReadInteger(element.get(), "Port", &value));
  EXPECT_EQ(value, 3);
}

TEST(ValueKinds, PresentWithoutTextKeepsTheDefault) {
  Element element("<C><Port/><TTL></TTL></C>");
  int port = 5568;
  long ttl = 1;
  // The return value tells whether the element exists, not whether a value was read, so true does
  // not mean that the variable changed.
  EXPECT_TRUE(ReadInteger(element.get(), "Port", &port));
  EXPECT_TRUE(ReadLong(element.get(), "TTL", &ttl));
  EXPECT_FALSE(ReadInteger(element.get(), "Missing", &port));
  EXPECT_EQ(port, 5568);
  EXPECT_EQ(ttl, 1);
}

TEST(ValueKinds, AddressTextThatDoesNotFitIsRefused) {
  std::string longText(100, '1');
  Element element(("<C><A>127.0.0.1</A><B>" + longText + "</B></C>").c_str());
  char address[kAddressTextSize] = "";
  // Starts true, so the first call has to clear it.
  bool tooLong = true;
  EXPECT_TRUE(ReadAddress(element.get(), "A", address, sizeof address, &tooLong));
  EXPECT_FALSE(tooLong);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_TRUE(ReadAddress(element.get(), "B", address, sizeof address, &tooLong));
  EXPECT_TRUE(tooLong);
  // The refused text leaves the earlier address whole, with no truncated part of the new one.
  EXPECT_STREQ(address, "127.0.0.1");
}

TEST(ConfigPath, IsTheExecutablesDirectoryOrTheWorkingDirectory) {
  char path[kExecutablePathSize];
  ConfigPathFor("/opt/light/bin/relay", path, sizeof path);
  EXPECT_STREQ(path, "/opt/light/bin/Veltrane.xml");
  ConfigPathFor("relay", path, sizeof path);
  EXPECT_STREQ(path, "Veltrane.xml");
  // For a program in the root directory the slash must stay, or the path would mean the working
  // directory.
  ConfigPathFor("/relay", path, sizeof path);
  EXPECT_STREQ(path, "/Veltrane.xml");
  // The directory with both slashes is 507 characters and the file name adds 12. The result is the
  // bare file name, not a path cut short.
  std::string deep = "/" + std::string(505, 'd') + "/relay";
  ConfigPathFor(deep.c_str(), path, sizeof path);
  EXPECT_STREQ(path, "Veltrane.xml");
}

TEST(Flags, AreComparedWholeIgnoringCase) {
  // "-D" and "-S" match despite their case, but "-ds" is not taken as two flags joined, and "--q"
  // does not turn on quiet.
  const char* words[] = {"veltrane", "-D", "-ds", "--q", "x", "-S"};
  GlobalSettings settings;
  ReadFlags(6, const_cast<char**>(words), &settings);
  EXPECT_TRUE(settings.debug);
  EXPECT_FALSE(settings.quiet);
  EXPECT_TRUE(settings.statistics);
}
// A controller's universe list: As renames an entry, and a second input that would leave
// as the same number is refused, with a line naming both, in its place in the list.
TEST(Targets, AsRenamesAndASecondInputToATakenNumberIsRefused) {
  // One entry of the resulting list: the number it listens for, the number it leaves as, and its
  // echo without line breaks.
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
  // Universe 7 and controller 4 are written into this ending, so rows that use it must list
  // universe 7, and the document below must keep Id 4.
  const std::string kBadAs = " of universe 7 of controller 4 is not a universe from 1 to 63999 ... not renamed.";
  const std::string kSentAsOne = "                   Sent as universe: 1";
  // The first entry to take an output number keeps it. In TwoInputsAsOne, 401 takes 1, so 402 is
  // refused; its output still reads 1, and only the refused flag tells them apart. Repeating the
  // same input is no conflict, so 401 may leave as 1 twice and as 2 as well. A bad As value costs
  // only the renaming: the entry keeps its own number and is not refused.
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
    Element root(("<Veltrane><Controllers><Controller><Id>4</Id>" + c.settings + "<Universes>" + c.universes +
                  "</Universes></Controller></Controllers></Veltrane>")
                     .c_str());
    Configuration configuration = ReadConfiguration(root.get(), GlobalSettings{}, {});
    const std::vector<TargetConfig>& targets = configuration.controllers.at(0).targets;
    // Stops the test on a mismatch, since the loop indexes both lists by the same position.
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
  // Leaving the element out and writing false come to the same: off, with no line about it.
  for (auto [xml, on, lines] : {std::tuple{"<Veltrane/>", false, 0u},
                                {"<Veltrane><FanOut>false</FanOut></Veltrane>", false, 0u},
                                {"<Veltrane><FanOut>true</FanOut></Veltrane>", true, 1u}}) {
    Element root(xml);
    Configuration configuration = ReadConfiguration(root.get(), GlobalSettings{}, {});
    EXPECT_EQ(configuration.globals.fanOut, on) << xml;
    std::vector<std::string> fanOutLines;
    // The global echo may hold other lines too, so only those that mention fan-out are counted.
    for (const std::string& line : configuration.globalEcho.Lines()) {
      if (line.find("Fan-out") != std::string::npos) fanOutLines.push_back(line);
    }
    // Has to stop the test on a wrong count, because the first line is read below.
    ASSERT_EQ(fanOutLines.size(), lines) << xml;
    if (on) {
      EXPECT_EQ(fanOutLines[0], "Fan-out: every controller that lists a universe receives it.\n");
    }
  }
}
}  // namespace
