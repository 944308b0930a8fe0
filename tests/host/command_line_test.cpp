// The module both command lines parse numbers and sizes with, and lay out
// their help entries with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "command_line.h"

namespace {

// The two G rows sit on either side of the limit: 17179869183 is 2^34 - 1, and times 2^30 that is
// 2^64 - 2^30, which still fits, while 17179869184G is exactly 2^64. Signs, spaces, fractions and
// longer suffixes are refused. Each row starts from 7, so a refused text must leave the output as
// it was.
TEST(CommandLineValues, SizesTakeASuffixAndRefuseOverflow)
{
    const struct {
        const char *text;
        bool ok;
        uint64_t value;
    } rows[] = {
        {"0", true, 0},
        {"1048576", true, 1048576},
        {"1k", true, 1024},
        {"3M", true, 3u << 20},
        {"2g", true, 2ull << 30},
        {"18446744073709551615", true, UINT64_MAX},
        {"17179869183G", true, UINT64_MAX - (1ull << 30) + 1},
        {"17179869184G", false, 0},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"K", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1.5M", false, 0},
        {"1KB", false, 0},
        {"1T", false, 0},
    };
    for (const auto &row : rows) {
        uint64_t v = 7;
        EXPECT_EQ(command_line::ParseSize(row.text, &v), row.ok) << row.text;
        EXPECT_EQ(v, row.ok ? row.value : 7u) << row.text;
    }
}

// The limit is the largest value of the output's type unless a third argument lowers it: 3600001
// fits an int but is over the limit given, and ms keeps the value parsed before.
TEST(CommandLineValues, NumbersStopAtTheLargestTheFieldHolds)
{
    uint16_t port = 0;
    EXPECT_TRUE(command_line::ParseNumber("65535", &port));
    EXPECT_EQ(port, 65535);
    EXPECT_FALSE(command_line::ParseNumber("65536", &port));
    int count = 0;
    EXPECT_TRUE(command_line::ParseNumber("2147483647", &count));
    EXPECT_EQ(count, 2147483647);
    EXPECT_FALSE(command_line::ParseNumber("2147483648", &count));
    EXPECT_FALSE(command_line::ParseNumber("+1", &count));
    int ms = 0;
    EXPECT_TRUE(command_line::ParseNumber("3600000", &ms, 3600000));
    EXPECT_FALSE(command_line::ParseNumber("3600001", &ms, 3600000));
    EXPECT_EQ(ms, 3600000);
}

// "  --port N" is 10 characters, so four spaces bring the text to column 14. "  -h, --help" is 12
// and already past column 10, so its text starts on the next line.
TEST(CommandLineHelp, EntryBreaksBeforeTheColumnWhenTheFlagReachesIt)
{
    EXPECT_EQ(command_line::HelpEntry(nullptr, "--port", "N", "TCP port\nof each", 14),
              "  --port N    TCP port\n"
              "              of each\n");
    EXPECT_EQ(command_line::HelpEntry("-h", "--help", nullptr, "this text", 10),
              "  -h, --help\n"
              "          this text\n");
}

}  // namespace
