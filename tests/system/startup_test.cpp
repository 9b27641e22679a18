// Start-up as a user sees it: the console text for configurations good and bad.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "process.h"

namespace {
// Splits console text for the line-by-line matching below. Empty lines in the middle are kept, and
// a final newline adds none: "a\n\nb\n" gives "a", "" and "b". The Defaults case relies on this,
// since one of its patterns is the empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Every pattern must match a whole line, each after the one before.
void ExpectLinesInOrder(const std::string& text, const std::vector<std::string>& patterns) {
  // Lines that match no pattern are stepped over, so a case lists just the lines it cares about.
  // This also means that an unexpected extra line goes unnoticed here; cases use ExpectNoLine or a
  // count for that.
  auto lines = Lines(text);
  // The position is kept from one pattern to the next and only moves forward. That is what
  // enforces the order: a line printed earlier than its place is already behind and cannot match.
  size_t at = 0;
  for (const auto& pattern : patterns) {
    // Patterns are regular expressions, so literal dots, asterisks and brackets in the console
    // text must be escaped in the cases. They must also cover leading blanks, which is why many
    // begin with " +".
    std::regex expression(pattern);
    while (at < lines.size() && !std::regex_match(lines[at], expression)) ++at;
    // A fatal assertion returns from this helper alone, so the calling test goes on with its
    // remaining checks. Stopping here also matters for the step below, which would otherwise move
    // past the end for the patterns still to come.
    ASSERT_LT(at, lines.size()) << "no line matching \"" << pattern << "\" in order in:\n" << text;
    // A matched line is used up. Two equal patterns therefore need two lines, as with "Target
    // universe: 7" in EverySettingAsRead.
    ++at;
  }
}

// Here the fragment is plain text found anywhere, not a pattern for a whole line. "****" means
// four asterisks as written, while the ordered patterns need each one escaped. An empty fragment
// would be found in every text and fail.
void ExpectNoLine(const std::string& text, const std::string& fragment) {
  EXPECT_EQ(text.find(fragment), std::string::npos) << "unexpected \"" << fragment << "\" in:\n" << text;
}

// The two string lists follow different rules: lines holds regular expressions for whole lines in
// order, absent holds literal fragments that may occur nowhere. The last two members have
// defaults, so a case may end after lines. The name becomes part of the test's name, so it must be
// unique and made of letters and digits, without blanks or dashes.
struct StartupCase {
  const char* name;
  std::string xml;
  std::vector<std::string> lines;
  std::vector<std::string> absent = {};
  std::vector<std::string> arguments = {};
};

// Wraps settings in a root element whose first child is a port obtained from FreePort on each
// call, instead of one fixed number. The extra text goes in as it is, with no escaping, so it has
// to be XML already. Cases about the port itself write their own root, because this Port would
// come before theirs: PortWithTrailingText has two, and the first one, 6001, is used.
std::string Globals(const std::string& extra) {
  return "<Veltrane><Port>" + std::to_string(FreePort()) + "</Port>" + extra + "</Veltrane>";
}

// One controller with `settings`.
std::string OneController(const std::string& settings) {
  // The id 4 is part of the expected messages ("of controller 4"), and port 7000 is expected by
  // ArtNetKeepAliveWithinASecond, so changing either means changing those patterns. The settings
  // stand inside the Controller element that ControllerXml builds.
  return Globals("<Controllers>" + ControllerXml(4, 7000, {1}, settings) + "</Controllers>");
}

// An empty fixture: it only carries the parameter, and the cases share no state through it.
class Startup : public ::testing::TestWithParam<StartupCase> {};

// The text of one run serves both kinds of check. When a line is missing or out of order, the
// absent fragments are still looked for, so a failure can report both.
TEST_P(Startup, PrintsTheSettingsAsRead) {
  const StartupCase& c = GetParam();
  std::string text = StartupText(c.xml, c.arguments);
  ExpectLinesInOrder(text, c.lines);
  for (const auto& fragment : c.absent) ExpectNoLine(text, fragment);
}

// The table for PrintsTheSettingsAsRead. Many cases sit on or beside a limit: SourceTimeoutMS 99
// is just under the lowest value of 100 and falls back to 2500, while 60000 is the highest and is
// kept. SyncUniverse is tried at 63999, which is taken, and at 0 and 64000, which are not. A
// number too large for an int stops at 2147483647 instead of wrapping. The table is built while
// the tests are registered, so the ports from FreePort are chosen before the first case runs.
std::vector<StartupCase> StartupCases() {
  // Shared by three cases that end at the same value: 1 and -4 are below 2, and "lots", having no
  // digits, is treated as too low as well. The pattern is for the whole line, hence the escaped
  // asterisks and dots.
  const std::string kOverride = "\\*\\*\\*\\* BufferMultiplier less than 2 wont work \\.\\.\\. value overridden\\.";
  // The sums behind ArtNetPortAddresses, with an offset of 1: universe 290 becomes 289, which is 1
  // * 256 + 2 * 16 + 1, so net 1, sub-net 2, universe 1. As replaces that sum when it is usable;
  // 32768 is one too high, so universe 3 falls back to 3 - 1 = 2. Universe 4 asks for 0, which
  // universe 1 already has through 1 - 1. Universe 0 gives -1 and 32770 gives 32769, both out of
  // range. So the monitored list holds just 1, 290, 2 and 3.
  return {
      {"Defaults",
       "<Veltrane/>",
       {"Runnning .*/veltrane", "Config file .*/Veltrane.xml",
        "Debug statements OFF. To turn them on run with the -d option.", "Port to listen to not found in XML file.",
        "BufferMultiplier=2\\.", "InputPacketGapMS=50\\.", "Listen port 5568",
        "UniquePortPerOutput not found in XML file.", "Creating controllers\\.", "Controllers created\\.", "",
        "Copy to IP address to not found in XML file\\.", "Full list of universes being monitored: "},
       {"****", "Unique port per output", "Not copying"}},
      {"DebugFlagInCapitals", Globals(""), {"Debug statements ON\\."}, {"Debug statements OFF"}, {"-x", "-D"}},
      {"MultiplierOfOne", Globals("<BufferMultiplier>1</BufferMultiplier>"), {kOverride, "BufferMultiplier=2\\."}},
      {"MultiplierNegative", Globals("<BufferMultiplier>-4</BufferMultiplier>"), {kOverride, "BufferMultiplier=2\\."}},
      {"MultiplierWithoutDigits",
       Globals("<BufferMultiplier>lots</BufferMultiplier>"),
       {kOverride, "BufferMultiplier=2\\."}},
      {"MultiplierOfThree", Globals("<BufferMultiplier>3</BufferMultiplier>"), {"BufferMultiplier=3\\."}, {"****"}},
      {"NegativeGap",
       Globals("<InputPacketGapMS>-5</InputPacketGapMS>"),
       {"\\*\\*\\*\\* InputPacketGapMS less than 0 wont work \\.\\.\\. value overridden\\.", "InputPacketGapMS=0\\."}},
      {"PortWithTrailingText", "<Veltrane><Port>\n6001xyz</Port><Port>6002</Port></Veltrane>", {"Listen port 6001"}},
      {"PortInLowerCase",
       "<Veltrane><port>6001</port></Veltrane>",
       {"Port to listen to not found in XML file\\.", "Listen port 5568"}},
      {"TraceControllerZero",
       Globals("<TraceController>0</TraceController><TraceUniverse>0</TraceUniverse>"),
       {"\\*\\*\\*\\*\\*\\* Trace Controller 0\\."},
       {"Trace Universe"}},
      {"TraceUniverse",
       Globals("<TraceUniverse>7</TraceUniverse>"),
       {"\\*\\*\\*\\*\\*\\* Trace Universe 7\\."},
       {"Trace Controller"}},
      {"UniquePortInCapitals",
       Globals("<UniquePortPerOutput>TRUE</UniquePortPerOutput>"),
       {"Unique port per output: TRUE"}},
      {"UniquePortBetweenBlanks",
       Globals("<UniquePortPerOutput> true </UniquePortPerOutput>"),
       {"Unique port per output:  true "}},
      {"UniquePortWithoutText",
       Globals("<UniquePortPerOutput/>"),
       {"Listen port [0-9]+"},
       {"Unique port per output", "UniquePortPerOutput not found"}},
      {"MirrorAddressRejectedSharedSockets",
       Globals("<CopyToIP>not an address</CopyToIP>"),
       {"Error converting copy to ip address not an address\\."},
       {"Not copying", "Copy to IP Address:"}},
      {"MirrorAddressRejectedUniquePorts",
       Globals("<UniquePortPerOutput>true</UniquePortPerOutput><CopyToIP>nowhere</CopyToIP>"),
       {"Error converting copy to ip address nowhere\\.", "Not copying to IP Address 'nowhere'"}},
      // The mirror sends to the listening port: at an address of this machine it would feed
      // the output back in. (The mirror lines themselves are tested between namespaces.)
      {"MirrorToLoopbackRefusedSharedSockets",
       Globals("<CopyToIP>127.0.0.1</CopyToIP>"),
       {"\\*\\*\\*\\* CopyToIP 127\\.0\\.0\\.1 is an address of this machine: the mirror would feed Veltrane's "
        "output back into it \\.\\.\\. not copying\\."},
       {"Copy to IP Address:", "Not copying"}},
      {"MirrorToLoopbackRefusedUniquePorts",
       Globals("<UniquePortPerOutput>true</UniquePortPerOutput><CopyToIP>127.0.0.9</CopyToIP>"),
       {"\\*\\*\\*\\* CopyToIP 127\\.0\\.0\\.9 is an address of this machine.*"},
       {"Copy to IP Address:", "Not copying"}},
      {"MirrorToAnyAddressRefused",
       Globals("<CopyToIP>0.0.0.0</CopyToIP>"),
       {"\\*\\*\\*\\* CopyToIP 0\\.0\\.0\\.0 is an address of this machine.*"},
       {"Copy to IP Address:"}},
      {"MirrorAddressTooLong",
       Globals("<CopyToIP>" + std::string(1600, '1') + "</CopyToIP>"),
       {"Copy to IP address longer than 1499 characters \\.\\.\\. not copying\\."},
       {"Copy to IP Address:"}},
      {"MirrorWithoutText", Globals("<CopyToIP></CopyToIP>"), {"Copy to IP address to not found in XML file\\."}},
      {"MergeSourcesWithDefaultTimeout",
       Globals("<MergeSources>true</MergeSources>"),
       {"Merging sources: the highest priority wins, the highest level at equal priority; a source is lost after "
        "2500 ms\\."}},
      {"SourceTimeoutOutOfRange",
       Globals("<MergeSources>TRUE</MergeSources><SourceTimeoutMS>99</SourceTimeoutMS>"),
       {"\\*\\*\\*\\* SourceTimeoutMS '99' is not from 100 to 60000 \\.\\.\\. 2500 used\\.",
        "Merging sources: .* a source is lost after 2500 ms\\."}},
      {"SourceTimeoutInRange",
       Globals("<MergeSources>true</MergeSources><SourceTimeoutMS>60000</SourceTimeoutMS>"),
       {"Merging sources: .* a source is lost after 60000 ms\\."}},
      {"SourceTimeoutWithoutMergingIsNotRead",
       Globals("<MergeSources>no</MergeSources><SourceTimeoutMS>5</SourceTimeoutMS>"),
       {"Listen port [0-9]+"},
       {"Merging sources", "SourceTimeoutMS"}},
      {"ReceiveSyncOn",
       Globals("<ReceiveSync>TRUE</ReceiveSync>"),
       {"Receiving synchronization: data that names a synchronization address is held until its synchronization "
        "packet arrives\\."}},
      {"ReceiveSyncOffSaysNothing", Globals("<ReceiveSync>yes</ReceiveSync>"), {"Listen port [0-9]+"}, {"synchroniz"}},
      {"SyncUniverse", OneController("<SyncUniverse>63999</SyncUniverse>"), {" +Synchronization universe: 63999"}},
      {"SyncUniverseZero",
       OneController("<SyncUniverse>0</SyncUniverse>"),
       {"\\*\\*\\*\\* SyncUniverse '0' of controller 4 is not a universe from 1 to 63999 \\.\\.\\. not "
        "synchronizing\\."},
       {"Synchronization universe"}},
      {"SyncUniverseTooHigh",
       OneController("<SyncUniverse>64000</SyncUniverse>"),
       {"\\*\\*\\*\\* SyncUniverse '64000' of controller 4 is not a universe .*"}},
      {"SyncUniverseNotANumber",
       OneController("<SyncUniverse>7b</SyncUniverse>"),
       {"\\*\\*\\*\\* SyncUniverse '7b' of controller 4 is not a universe .*"}},
      {"SyncUniverseEmpty",
       OneController("<SyncUniverse/>"),
       {"\\*\\*\\*\\* SyncUniverse '' of controller 4 is not a universe .*"}},
      {"SyncUniverseWithMinimalHeader",
       OneController("<MinimalHeader>true</MinimalHeader><SyncUniverse>9</SyncUniverse>"),
       {"\\*\\*\\*\\* SyncUniverse of controller 4 needs the full header, and MinimalHeader is set \\.\\.\\. not "
        "synchronizing\\."},
       {"Synchronization universe"}},
      {"DdpWithItsDefaults",
       OneController("<Protocol>DDP</Protocol>"),
       {" +Protocol: DDP", " +Channels per universe: 510", " +DDP data per packet: 1440"},
       {"****", "4048"}},
      {"DdpSettings",
       OneController("<Protocol>ddp</Protocol><ChannelsPerUniverse>512</ChannelsPerUniverse><DDPMaxData>599</"
                     "DDPMaxData>"),
       {" +Protocol: DDP", " +Channels per universe: 512", " +DDP data per packet: 599"}},
      {"DdpSettingsOutOfRange",
       OneController("<Protocol>DDP</Protocol><ChannelsPerUniverse>513</ChannelsPerUniverse><DDPMaxData>0x10</"
                     "DDPMaxData>"),
       {"\\*\\*\\*\\* ChannelsPerUniverse '513' of controller 4 is not a number from 1 to 512 \\.\\.\\. 510 used\\.",
        "\\*\\*\\*\\* DDPMaxData '0x10' of controller 4 is not a number from 1 to 1440 \\.\\.\\. 1440 used\\.",
        " +Channels per universe: 510", " +DDP data per packet: 1440"}},
      {"UnknownProtocol",
       OneController("<Protocol>ArtNet</Protocol>"),
       {"\\*\\*\\*\\* Protocol 'ArtNet' of controller 4 is not E1\\.31, DDP or Art-Net \\.\\.\\. sending E1\\.31\\.",
        " +Protocol: E1\\.31"},
       {"Channels per universe"}},
      // What Art-Net has no field for is named and switched off; without a Port it sends to
      // Art-Net's own, and without a re-send within a second it is warned of blank nodes.
      {"ArtNetIgnoresWhatOnlyE131Has",
       Globals("<Controllers><Controller><Id>4</Id><IPAddress>127.0.0.1</IPAddress><Protocol>art-NET</Protocol>"
               "<TrimUnchangedTrailingData>true</TrimUnchangedTrailingData><MinimalHeader>true</MinimalHeader>"
               "<SyncUniverse>9</SyncUniverse><Universes><Universe>1</Universe></Universes></Controller>"
               "</Controllers>"),
       {" +Protocol: Art-Net", " +Send to port: 6454, Art-Net's own, as Port is absent",
        "\\*\\*\\*\\* TrimUnchangedTrailingData of controller 4 does not apply to Art-Net \\.\\.\\. ignored\\.",
        "\\*\\*\\*\\* MinimalHeader of controller 4 does not apply to Art-Net \\.\\.\\. ignored\\.",
        "\\*\\*\\*\\* Controller 4 sends Art-Net without a re-send within 1000 ms: nodes blank a few seconds after "
        "the last data, so set MaximumMillisBetweenSends to 1000 or less\\.",
        "\\*\\*\\*\\* SyncUniverse of controller 4 does not apply to Art-Net, which synchronizes with ArtSync "
        "\\.\\.\\. ignored\\.",
        " +Sent as Art-Net Port-Address 1 \\(net 0, sub-net 0, universe 1\\)"},
       {"Synchronization universe", "ArtSync:"}},
      {"ArtNetKeepAliveWithinASecond",
       OneController("<Protocol>Art-Net</Protocol><MaximumMillisBetweenSends>1000</MaximumMillisBetweenSends>"
                     "<ArtSync>true</ArtSync>"),
       {" +Send to port: 7000", " +Protocol: Art-Net", " +ArtSync: after each pass that sent data"},
       {"without a re-send", "Art-Net's own"}},
      {"ArtSyncOnAnE131Controller",
       OneController("<ArtSync>true</ArtSync>"),
       {"\\*\\*\\*\\* ArtSync of controller 4 applies to Art-Net alone \\.\\.\\. ignored\\."},
       {"ArtSync:"}},
      // Port-Addresses in both forms, from the offset or from As; those outside 15 bits, and a
      // second universe on one Port-Address, are not sent.
      {"ArtNetPortAddresses",
       Globals("<ArtNetUniverseOffset>1</ArtNetUniverseOffset><Controllers>" +
               ControllerXml(4, 7000, {},
                             "<Protocol>Art-Net</Protocol><Universes><Universe>1</Universe>"
                             "<Universe>290</Universe><Universe As=\"32767\">2</Universe>"
                             "<Universe As=\"32768\">3</Universe><Universe As=\"0\">4</Universe>"
                             "<Universe>0</Universe><Universe>32770</Universe></Universes>") +
               "</Controllers>"),
       {" +Target universe: 1", " +Sent as Art-Net Port-Address 0 \\(net 0, sub-net 0, universe 0\\)",
        " +Target universe: 290", " +Sent as Art-Net Port-Address 289 \\(net 1, sub-net 2, universe 1\\)",
        " +Target universe: 2", " +Sent as Art-Net Port-Address 32767 \\(net 127, sub-net 15, universe 15\\)",
        " +Target universe: 3",
        "\\*\\*\\*\\* As '32768' of universe 3 of controller 4 is not a Port-Address from 0 to 32767 \\.\\.\\. not "
        "used\\.",
        " +Sent as Art-Net Port-Address 2 \\(net 0, sub-net 0, universe 2\\)", " +Target universe: 4",
        " +Sent as Art-Net Port-Address 0 \\(net 0, sub-net 0, universe 0\\)",
        "\\*\\*\\*\\* Universe 4 of controller 4 would leave as Art-Net Port-Address 0, as universe 1 does \\.\\.\\. "
        "not sent\\.",
        " +Target universe: 0",
        "\\*\\*\\*\\* Universe 0 of controller 4 would leave on Art-Net Port-Address -1, not one from 0 to 32767 "
        "\\.\\.\\. not sent\\.",
        " +Target universe: 32770",
        "\\*\\*\\*\\* Universe 32770 of controller 4 would leave on Art-Net Port-Address 32769, not one from 0 to "
        "32767 \\.\\.\\. not sent\\.",
        "Full list of universes being monitored: 1 290 2 3 "}},
      {"DdpSettingOnAnE131Controller",
       OneController("<DDPMaxData>599</DDPMaxData>"),
       {"\\*\\*\\*\\* DDPMaxData of controller 4 applies to DDP alone \\.\\.\\. ignored\\."},
       {"Protocol:", "DDP data per packet"}},
      {"DdpIgnoresWhatOnlyE131Has",
       OneController("<Protocol>DDP</Protocol><TrimUnchangedTrailingData>true</TrimUnchangedTrailingData>"
                     "<MinimalHeader>true</MinimalHeader><SyncUniverse>9</SyncUniverse>"),
       {"\\*\\*\\*\\* TrimUnchangedTrailingData of controller 4 does not apply to DDP \\.\\.\\. ignored\\.",
        "\\*\\*\\*\\* MinimalHeader of controller 4 does not apply to DDP \\.\\.\\. ignored\\.",
        "\\*\\*\\*\\* SyncUniverse of controller 4 does not apply to DDP, whose PUSH shows each frame whole "
        "\\.\\.\\. ignored\\."},
       {"Synchronization universe"}},
      {"DdpWithoutAPortSendsToDdpsOwn",
       Globals("<Controllers><Controller><Id>4</Id><IPAddress>127.0.0.1</IPAddress><Protocol>DDP</Protocol>"
               "</Controller></Controllers>"),
       {"Error reading port for controller 4\\.", " +Send to port: 4048, DDP's own, as Port is absent"}},
      {"DdpWithUniquePorts",
       Globals("<UniquePortPerOutput>true</UniquePortPerOutput><Controllers>" +
               ControllerXml(4, 7000, {1, 2}, "<Protocol>DDP</Protocol>") + "</Controllers>"),
       {" +Unique port per output: DDP leaves by one socket per controller\\.",
        " +IP Address: 127\\.0\\.0\\.1 Port [0-9]+\\."}},
      {"EntitiesAreReplaced", "<Veltrane><Port>&#54;&#48;01</Port></Veltrane>", {"Listen port 6001"}},
      {"HugeNumberSaturates",
       Globals("<TraceUniverse>" + std::string(5000, '9') + "</TraceUniverse>"),
       {"\\*\\*\\*\\*\\*\\* Trace Universe 2147483647\\."}},
  };
}

// The lambda names each test after its case, as in
// Configurations/Startup.PrintsTheSettingsAsRead/Defaults, so one case can be picked by name with
// a filter.
INSTANTIATE_TEST_SUITE_P(Configurations, Startup, ::testing::ValuesIn(StartupCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The first string is what Relay is started with: configuration text, or one of the constants
// kNoFile and kDirectory. The second is the end of the expected error line. It is joined to a
// pattern unescaped, so it is itself a regular expression and has to escape its own dots.
class MissingRoot : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// Each cause of a missing root says which it is, after the line that every one prints.
TEST_P(MissingRoot, EndsWithStatusTwo) {
  // This uses Relay directly because the exit status is wanted as well as the text.
  Relay relay(GetParam().first);
  // Waiting for the end comes first, so the output is looked at once the program has finished
  // writing. It also shows that the program ends by itself when there is no usable root.
  EXPECT_EQ(relay.WaitForExit(), 2);
  ExpectLinesInOrder(relay.Output(),
                     {"Config file .*", "Debug statements OFF.*", "Veltrane node not found in XML file\\.",
                      "\\*\\*\\*\\* Configuration file .*/Veltrane\\.xml " + GetParam().second});
  // The program must give up before it builds controllers, not merely report the error and carry
  // on with defaults, as it does for an empty Veltrane element.
  ExpectNoLine(relay.Output(), "Creating controllers");
}

// There is no name function here, so the tests are numbered 0 to 8 by position, and a case put in
// the middle renumbers those after it. The pair type is written out because Values cannot deduce a
// type from bare braces. The last case gives a length, since a literal of null characters would
// end at the first one and repeat the empty file. The root's name is compared with its case, and a
// Veltrane element below another root does not count.
INSTANTIATE_TEST_SUITE_P(
    Files, MissingRoot,
    ::testing::Values(
        std::pair<std::string, std::string>{Relay::kNoFile, "cannot be read : No such file or directory\\."},
        std::pair<std::string, std::string>{Relay::kDirectory, "cannot be read : Is a directory\\."},
        std::pair<std::string, std::string>{"", "is not well-formed XML : XML_ERROR_EMPTY_DOCUMENT\\."},
        std::pair<std::string, std::string>{"not xml at all",
                                            "is not well-formed XML : XML_ERROR_PARSING_TEXT at line 1\\."},
        std::pair<std::string, std::string>{"<Veltrane><Port>1</Veltrane>",
                                            "is not well-formed XML : XML_ERROR_MISMATCHED_ELEMENT at line 1\\."},
        std::pair<std::string, std::string>{"<veltrane/>", "has root element <veltrane>, not <Veltrane>\\."},
        std::pair<std::string, std::string>{"<Other><Veltrane/></Other>",
                                            "has root element <Other>, not <Veltrane>\\."},
        std::pair<std::string, std::string>{"<Veltrane", "is not well-formed XML : .* at line 1\\."},
        std::pair<std::string, std::string>{std::string(3, '\0'),
                                            "is not well-formed XML : XML_ERROR_EMPTY_DOCUMENT\\."}));

// The controllers' echo, in the order the settings are read, for the cases that matter.
TEST(ControllerEcho, DefaultsForAnEmptyController) {
  // With no Id the controller counts as number 0, which is why the messages below name controller
  // 0.
  std::string text = StartupText(Globals("<Controllers><Controller/></Controllers>"));
  ExpectLinesInOrder(
      text, {"Creating controllers\\.", "Error reading controller id\\.", "Error reading port for controller 0\\.",
             "Error reading Filter Unchanged Packets setting for controller 0\\.",
             "Error reading Trim Unchanged Bytes setting for controller 0\\.",
             "Error reading Minimal Header setting for controller 0\\.", "Error TTL for controller 0\\.",
             "Error reading Minimum Milliseconds Between Packets setting for controller 0\\.",
             "Error reading Max Burst setting for controller 0\\.",
             "Error reading Burst Byte Limit setting for controller 0\\.",
             "Error reading Maximum Milliseconds Between Sends setting for controller 0\\.",
             "Error reading Brightness setting for controller 0\\.",
             "Error reading WhiteAdjustment setting for controller 0\\.", "Error converting ip address \\.",
             "                   IP Address: 0\\.0\\.0\\.0 Port [1-9][0-9]*\\.", "Controllers created\\."});
  // Zero is an id that can be traced, as the TraceControllerZero case shows. This controller has
  // that id while no trace is set, so an unset trace must stay distinct from 0.
  EXPECT_EQ(text.find("Trace Controller"), std::string::npos);
}

// Checks the order of three console messages rather than their wording. Relay is used directly
// because the test has to wait for a line that appears once the program is running.
TEST(ControllerEcho, TheSendingThreadStartsBeforeItsLoopBegins) {
  Relay relay(Globals("<Controllers><Controller/></Controllers>"));
  // The created line is expected last of the three, so once it has arrived the other two should be
  // in the text already.
  ASSERT_TRUE(relay.WaitFor("Controller 0 sending thread created.\n"));
  // The start line may land inside one of start-up's lines, so positions are compared.
  const std::string& text = relay.Output();
  // Each search includes the whole message, so that "created" and "started", which share their
  // beginning, are told apart. The created line needs no check of its own, as the wait above has
  // seen it.
  size_t created = text.find("Controller 0 sending thread created.\n");
  size_t started = text.find("Controller 0 sending thread started.\n");
  size_t listening = text.find("Starting to listen now");
  // A missing line gives npos, the largest value, which would fail the comparisons below as if the
  // line had come late. Checking first keeps "missing" and "late" apart in the report.
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(listening, std::string::npos) << text;
  EXPECT_LT(started, created) << text;
  // The created line stands for the loop running, so the listening line must have been printed
  // before it.
  EXPECT_LT(listening, created) << "the loop began before start-up had printed everything:\n" << text;
}

// Gives each setting a value and follows it to the echo, including values that do not fit where
// they are kept.
TEST(ControllerEcho, EverySettingAsRead) {
  // FALSE and True show that the flags are read without regard to case. Brightness and
  // WhiteAdjustment are echoed as a single byte: 300 becomes 300 - 256 = 44, and -1 becomes 255.
  std::string settings =
      "<FilterUnchangedPackets>FALSE</FilterUnchangedPackets><TrimUnchangedTrailingData>true</"
      "TrimUnchangedTrailingData>"
      "<MinimalHeader>True</MinimalHeader><TTL>4</TTL><MinMillisBetweenPackets>25</MinMillisBetweenPackets>"
      "<MaxBurst>-1</MaxBurst><BurstByteLimit>1000</BurstByteLimit>"
      "<MaximumMillisBetweenSends>1000</MaximumMillisBetweenSends><Brightness>300</Brightness>"
      "<WhiteAdjustment>-1</WhiteAdjustment>";
  // Port 70000 is beyond what a port can hold, yet the echo is expected to show it as written.
  // Universe 7 is listed twice on purpose.
  std::string text =
      StartupText(Globals("<Controllers>" + ControllerXml(3, 70000, {7, 7, 8}, settings) + "</Controllers>"));
  // The repeated universe 7 is echoed a second time as a target, but no second "created" line
  // follows it, and the final list names it once. That list ends in a blank, which the pattern
  // must include because it has to match the whole line.
  ExpectLinesInOrder(
      text, {"               Controller created Id: 3", "                   Send to port: 70000",
             "                   Filter unchanged packets: 0", "                   Trim unchanged bytes: 1",
             "                   Minimal header: 1", "                   TTL: 4",
             "                   Min millisecs between packets: 25", "                   Max burst packets: -1",
             "                   Burst packet byte limit: 1000",
             "                   Max millisecs between mandatory sends: 1000", "                   Brightness: 44",
             "                   WhiteAdjustment: 255", "                   Target universe: 7",
             "                       Universe 7 created\\.", "                   Target universe: 7",
             "                   Target universe: 8", "                       Universe 8 created\\.",
             "                   IP Address: 127\\.0\\.0\\.1 Port [1-9][0-9]*\\.",
             "Full list of universes being monitored: 7 8 "});
  // The ordered match would step over a second "created" line, so the count is checked separately.
  EXPECT_EQ(Relay::CountIn(text, "Universe 7 created."), 1);
}

// Shows which elements count as list entries: the name matters for finding the first entry, and
// after that siblings of other names are taken too.
TEST(ControllerEcho, ListRulesForControllersAndUniverses) {
  // Stray comes before the first Controller and is passed over, while Other comes after it and is
  // read as controller 2. Inside Other, Skipped is passed over in the same way, and Extra and
  // Named are read because they follow a Universe. Named has text without digits and so becomes
  // universe 0. The empty Universe and the comment add nothing.
  std::string controllers =
      "<Controllers><Stray><Id>9</Id></Stray>" + ControllerXml(1, 7000, {5}) +
      "<Other><Id>2</Id><Universes><Skipped>4</Skipped><Universe>5</Universe><Universe></Universe>"
      "<Extra>6</Extra><Named>none</Named><!-- a comment --></Universes></Other></Controllers>";
  std::string text = StartupText(Globals(controllers));
  // Target 0 comes after 6, which ties it to Named and not to the empty Universe that stands
  // before Extra.
  ExpectLinesInOrder(
      text, {"               Controller created Id: 1", "                   Target universe: 5",
             "                       Universe 5 created\\.", "               Controller created Id: 2",
             "                   Target universe: 5", "                   Target universe: 6",
             "                       Universe 6 created\\.", "                   Target universe: 0",
             "                       Universe 0 created\\.", "Full list of universes being monitored: 5 6 0 "});
  EXPECT_EQ(text.find("Id: 9"), std::string::npos);
  EXPECT_EQ(text.find("Target universe: 4"), std::string::npos);
  // Two controllers use universe 5, but it is created once and shared.
  EXPECT_EQ(Relay::CountIn(text, "Universe 5 created."), 1);
  // One target from the first controller and three from the second, 5, 6 and 0. A fifth would mean
  // that the empty element or the comment had been taken as an entry.
  EXPECT_EQ(Relay::CountIn(text, "Target universe:"), 4);
}

// Covers two addresses that cannot be used, one for its length and one for a blank, and checks
// that the program still goes on to the next controller.
TEST(ControllerEcho, OverlongAndUnconvertibleAddresses) {
  // 120 characters are over the limit of 99, so the address is dropped and the conversion then
  // fails on empty text. The second address is valid but for its leading blank, which is not
  // trimmed, unlike the blanks in an AllowedSources entry.
  std::string controllers = "<Controllers><Controller><Id>1</Id><IPAddress>" + std::string(120, '7') +
                            "</IPAddress></Controller><Controller><Id>2</Id><IPAddress> 127.0.0.1</IPAddress>"
                            "<MinMillisBetweenPackets>-9</MinMillisBetweenPackets></Controller></Controllers>";
  std::string text = StartupText(Globals(controllers));
  // The last pattern has two blanks before 127: one belongs to the message, the other to the
  // address. The -9 is raised to -1, the lowest value allowed, and this is reported before the
  // address is converted.
  ExpectLinesInOrder(
      text,
      {"IP address of controller 1 longer than 99 characters \\.\\.\\. ignored\\.", "Error converting ip address \\.",
       "\\*\\*\\*\\* MinMillisBetweenPackets less than -1 wont work for controller 2 \\.\\.\\. value "
       "overridden\\.",
       "                   Min millisecs between packets: -1", "Error converting ip address  127\\.0\\.0\\.1\\."});
}

// With unique ports the address line belongs to a universe and comes just before its "created"
// line, instead of once for the controller.
TEST(ControllerEcho, UniquePortsGiveEveryUniverseItsOwnAddressLine) {
  std::string text = StartupText(Globals("<UniquePortPerOutput>true</UniquePortPerOutput><Controllers>" +
                                         ControllerXml(1, 7000, {1, 2}) + "</Controllers>"));
  std::smatch first;
  // The expression spans a line break to tie each port to the universe printed below it, so it is
  // run over the whole text and not through ExpectLinesInOrder, which sees one line at a time.
  std::regex line(
      "                   IP Address: 127\\.0\\.0\\.1 Port ([0-9]+)\n                       Universe ([12]) "
      "created\\.");
  std::vector<std::string> ports;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    // Group 1 is the port. The universe number in group 2 is matched but not compared.
    ports.push_back((*it)[1]);
  }
  // This has to be fatal, since the lines below read the first two entries.
  ASSERT_EQ(ports.size(), 2u) << text;
  EXPECT_NE(ports[0], ports[1]);
  // The line for a whole controller ends with a dot after the port, and the line for a universe
  // does not. Looking for the first port with a dot therefore finds the controller's form alone.
  EXPECT_EQ(text.find("Port " + ports[0] + "."), std::string::npos) << "a controller address line was printed";
}
}  // namespace
