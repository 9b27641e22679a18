// The AllowedSources rules as the file writes them.
#include "source_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "network.h"

namespace {
// Parses each entry of a table and, where it is valid, checks the rule it gave against one address
// inside its range and one outside. A null address in the table skips that check, as for the
// refused entries and for a prefix of 0, which leaves nothing outside.
TEST(SourceRules, EntriesAreAddressesWithAnOptionalPrefix) {
  struct Case {
    const char* text;
    bool valid;
    const char* inside;
    const char* outside;
  };
  for (const Case& c : {
           Case{"127.0.0.1", true, "127.0.0.1", "127.0.0.2"},
           Case{" \n 127.0.0.1\t", true, "127.0.0.1", "127.0.0.2"},  // blanks around it are ignored
           Case{"198.18.0.0/15", true, "198.19.255.255", "198.20.0.0"},
           Case{"198.18.7.9/16", true, "198.18.0.1", "198.19.0.1"},  // host bits beyond the prefix are ignored
           Case{"10.1.2.3/32", true, "10.1.2.3", "10.1.2.4"},
           Case{"1.2.3.4/0", true, "255.255.255.255", nullptr},
           Case{"127.0.0.1/33", false, nullptr, nullptr},
           Case{"127.0.0.1/", false, nullptr, nullptr},
           Case{"127.0.0.1/-1", false, nullptr, nullptr},
           Case{"127.0.0/8", false, nullptr, nullptr},
           Case{"localhost", false, nullptr, nullptr},
           Case{"127.0.0.1 /8", false, nullptr, nullptr},
           Case{"", false, nullptr, nullptr},
       }) {
    SourceRule rule;
    ASSERT_EQ(ParseSourceRule(c.text, &rule), c.valid) << '"' << c.text << '"';
    if (c.inside != nullptr) {
      EXPECT_TRUE(SourceAllowed({rule}, HostAddress(c.inside))) << c.text;
    }
    if (c.outside != nullptr) {
      EXPECT_FALSE(SourceAllowed({rule}, HostAddress(c.outside))) << c.text;
    }
  }
  EXPECT_FALSE(ParseSourceRule(nullptr, nullptr));
  EXPECT_FALSE(SourceAllowed({}, HostAddress("127.0.0.1"))) << "an empty list accepts nothing";
}
}  // namespace
