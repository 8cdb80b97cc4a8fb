// The reader of /proc/<pid>/stat on lines as the kernel writes them and on
// lines it never writes: the command name ends at the last ')', and the start
// time is field 22 or nothing.
#include "procfs.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using platform::procfs::ParseStat;
using platform::procfs::StatFacts;

// Fields 3 to 21 of a sleeping process, then starttime and the rest.
const std::string kMiddle = " S 1 1234 1234 0 -1 4194560 155 0 0 0 1 2 0 0 20 0 1 0 ";
// kTail starts with the blank that ends the start time and finishes with a newline, so a row built
// without it, such as "start time is the last field", gives ParseStat a line that stops right
// after the digits.
const std::string kTail = " 5574656 384 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 0\n";

// One row of the table: the text handed to ParseStat and whether it must succeed; comm and
// startTime are compared only when ok is true, so failing rows carry "" and 0 that are never read.
struct StatCase {
    const char* what;
    std::string text;
    bool ok;
    std::string comm;
    std::uint64_t startTime;
};

class StatLines : public ::testing::TestWithParam<StatCase> {};

TEST_P(StatLines, GiveCommandNameAndStartTimeOrFail) {
    const StatCase& c = GetParam();
    StatFacts facts;
    // A known value is placed in comm beforehand so a failed read can be shown to leave the output
    // as it was; startTime is not checked on failure.
    facts.comm = "untouched";
    // ASSERT stops the row here on a wrong result, so the fields are never compared after a parse
    // that was meant to fail; the length goes along with the data, so "empty text" passes size 0.
    ASSERT_EQ(ParseStat(c.text.data(), c.text.size(), facts), c.ok) << c.what;
    if (c.ok) {
        EXPECT_EQ(facts.comm, c.comm) << c.what;
        EXPECT_EQ(facts.startTime, c.startTime) << c.what;
    } else {
        EXPECT_EQ(facts.comm, "untouched") << c.what << ": a failed read changed the facts";
    }
}

// In "42 (a) (b c)" the name runs from the first '(' to the last ')', giving "a) (b c";
// 18446744073709551615 is the largest 64-bit value and is accepted, while one more must fail as
// too large.
INSTANTIATE_TEST_SUITE_P(
    Kernel, StatLines,
    ::testing::Values(StatCase{"plain", "1234 (sleep)" + kMiddle + "98765" + kTail, true, "sleep", 98765},
                      StatCase{"blanks and parentheses in the name", "42 (a) (b c)" + kMiddle + "7" + kTail,
                               true, "a) (b c", 7},
                      StatCase{"empty name", "42 ()" + kMiddle + "7" + kTail, true, "", 7},
                      StatCase{"largest start time", "42 (x)" + kMiddle + "18446744073709551615" + kTail,
                               true, "x", 18446744073709551615u},
                      StatCase{"start time is the last field", "42 (x)" + kMiddle + "31", true, "x", 31},
                      StatCase{"start time past 64 bits", "42 (x)" + kMiddle + "18446744073709551616" + kTail,
                               false, "", 0},
                      StatCase{"start time not a number", "42 (x)" + kMiddle + "12a4" + kTail, false, "", 0},
                      StatCase{"line ends before the start time", "42 (x) S 1 1234\n", false, "", 0},
                      StatCase{"no opening parenthesis", "42 x)" + kMiddle + "7" + kTail, false, "", 0},
                      StatCase{"no closing parenthesis", "42 (x" + kMiddle + "7" + kTail, false, "", 0},
                      StatCase{"name longer than any kernel gives",
                               "42 (" + std::string(65, 'n') + ")" + kMiddle + "7" + kTail, false, "", 0},
                      StatCase{"empty text", "", false, "", 0}));

} // namespace
