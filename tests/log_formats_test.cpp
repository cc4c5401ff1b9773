// The matcher that the fuzzer's and the load test's log checks rest on: if it
// took every line, those checks would pass on any log.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "log_lines.h"

using zt::formatOf;
using zt::logFormats;
using zt::matchesFormat;

namespace {

struct MatchCase {
    const char *format;
    const char *line;
    bool matches;
};

const MatchCase matchCases[] = {
    {"Child %i: Quitting", "Child 4711: Quitting", true},
    {"Child %i: Quitting", "Child 4711: Quitting.", false},
    {"Child %i: Quitting", "Child 4711: Quit", false},
    {"Child %i: Quitting", "Child : Quitting", false},
    {"Child %i: Quitting", "Child -1: Quitting", false},
    {"Child %i: Quitting", "Child 12a: Quitting", false},
    {"port %d", "port 49999", true},
    {"port %d", "port x", false},
    {"Reading file %s", "Reading file ", true},
    {"Reading file %s", "Reading file a b\txc", true},
    {"Reading file %s", "Reading fil", false},
    {"open of %s failed: %s", "open of a failed: b failed: c", true},
    {"open of %s failed: %s", "open of a failed; b", false},
    {"'%s'", "''", true},
    {"'%s'", "'x", false},
};

TEST(LogFormats, MatcherTakesWhatPrintfWritesAndNothingElse)
{
    for (const auto &c : matchCases)
        EXPECT_EQ(matchesFormat(c.format, c.line), c.matches) << c.format << " against " << c.line;
}

// Each format is found for a line it writes, not shadowed by another one
// before it.
TEST(LogFormats, EveryFormatIsFoundForItsOwnLines)
{
    for (const auto &f : logFormats) {
        std::string line = std::regex_replace(std::regex_replace(f.format, std::regex("%i"), "7"),
                                              std::regex("%s"), "some text");
        EXPECT_EQ(formatOf(line), &f) << line;
    }
    EXPECT_EQ(formatOf("Child 7: quitting"), nullptr);
    const zt::LogFormat *refused = formatOf("Child 7: Refused data connection from 10.0.0.2");
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->needsFault);
    const zt::LogFormat *quitting = formatOf("Child 7: Quitting");
    ASSERT_NE(quitting, nullptr);
    EXPECT_FALSE(quitting->needsFault);
}

}  // namespace
