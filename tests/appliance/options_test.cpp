// The nas-appliance command line: every flag parsed into the appliances'
// options and faults, and malformed values refused.
#include <gtest/gtest.h>

#include <vector>

#include "options.h"

namespace {

nas::CommandLine Parse(std::vector<const char *> args)
{
    args.insert(args.begin(), "nas-appliance");
    return nas::ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, FlagsApplyToTheLatestAppliance)
{
    auto cl = Parse({"--no-open-confirm",
                     "--listen",
                     "127.1.1.1",
                     "--export",
                     "/vol/ds1=/tmp/a",
                     "--listen",
                     "::1",
                     "--export=/vol/ds2=/tmp/b",
                     "--read-delegation",
                     "--copy-mode",
                     "async-above=1M",
                     "--copy-pacing",
                     "per-poll=64K:every=599",
                     "--copy-final-status",
                     "NFS4ERR_SERVERFAULT",
                     "--owner-format",
                     "names",
                     "--location",
                     "netaddr:tcp:127.1.1.1.8.1",
                     "--location",
                     "name:filer",
                     "--port",
                     "3049",
                     "--print-records"});
    ASSERT_EQ(cl.error, "");
    ASSERT_EQ(cl.appliances.size(), 2u);
    EXPECT_EQ(cl.port, 3049);
    EXPECT_TRUE(cl.print_records);
    const auto &a = cl.appliances[0];
    EXPECT_EQ(a.address, "127.1.1.1");
    EXPECT_FALSE(a.options.open_confirm);
    ASSERT_EQ(a.exports.size(), 1u);
    EXPECT_EQ(a.exports[0].first, "/vol/ds1");
    EXPECT_EQ(a.exports[0].second, "/tmp/a");
    const auto &b = cl.appliances[1];
    EXPECT_EQ(b.address, "::1");
    EXPECT_TRUE(b.options.open_confirm);
    EXPECT_TRUE(b.options.read_delegation);
    EXPECT_EQ(b.exports[0].first, "/vol/ds2");
    EXPECT_EQ(b.options.copy.mode, nas::CopyMode::kAsyncAbove);
    EXPECT_EQ(b.options.copy.async_threshold, 1u << 20);
    EXPECT_EQ(b.options.copy.pacing, nas::CopyPacing::kPerPoll);
    EXPECT_EQ(b.options.copy.bytes_per_poll, 64u << 10);
    EXPECT_EQ(b.options.copy.polls_per_step, 599u);
    EXPECT_EQ(a.options.copy.polls_per_step, 1u);
    EXPECT_EQ(b.options.copy.final_status, 10006u);
    EXPECT_EQ(b.options.owner_format, nas::OwnerFormat::kNames);
    ASSERT_EQ(b.options.locations.size(), 2u);
    EXPECT_EQ(b.options.locations[0].netid, "tcp");
    EXPECT_EQ(b.options.locations[0].addr, "127.1.1.1.8.1");
    EXPECT_EQ(b.options.locations[1].type, 0u);
    EXPECT_EQ(b.options.locations[1].text, "filer");
}

TEST(CommandLine, Faults)
{
    auto cl = Parse({"--fault-delay",
                     "3:tag=COPY:op=OPEN",
                     "--fault-delay",
                     "5:every=2",
                     "--fault-status",
                     "CLOSE=10015:count=2",
                     "--fault-status",
                     "34=NFS4ERR_NOTSUPP:attr=77",
                     "--fault-drop",
                     "GETFH:after",
                     "--fault-raw-reply",
                     "00000000 00000000:count=2",
                     "--fault-refuse-null",
                     "--fault-reply-delay",
                     "250",
                     "--fault-read-short",
                     "64K",
                     "--fault-read-stop",
                     "1M:silent",
                     "--pull-deadline",
                     "1500"});
    ASSERT_EQ(cl.error, "");
    const auto &s = cl.appliances.at(0);
    ASSERT_EQ(s.delays.size(), 2u);
    EXPECT_EQ(s.delays[0].count, 3u);
    EXPECT_EQ(s.delays[0].tag, "COPY");
    EXPECT_EQ(s.delays[0].op, 18);
    EXPECT_EQ(s.delays[0].every, 1u);
    EXPECT_EQ(s.delays[1].count, 5u);
    EXPECT_EQ(s.delays[1].every, 2u);
    ASSERT_EQ(s.statuses.size(), 2u);
    EXPECT_EQ(s.statuses[0].op, 4);
    EXPECT_EQ(s.statuses[0].status, 10015u);
    EXPECT_EQ(s.statuses[0].count, 2);
    EXPECT_EQ(s.statuses[1].op, 34);
    EXPECT_EQ(s.statuses[1].status, 10004u);
    EXPECT_EQ(s.statuses[1].count, -1);
    EXPECT_EQ(s.statuses[1].attr, 77);
    ASSERT_EQ(s.drops.size(), 1u);
    EXPECT_EQ(s.drops[0].op, 10);
    EXPECT_TRUE(s.drops[0].after);
    ASSERT_EQ(s.raws.size(), 1u);
    EXPECT_EQ(s.raws[0].bytes, std::string(8, '\0'));
    EXPECT_EQ(s.raws[0].count, 2u);
    EXPECT_TRUE(s.refuse_null);
    EXPECT_EQ(s.reply_delay_ms, 250);
    EXPECT_EQ(s.read_fault.max_bytes, 64u << 10);
    EXPECT_EQ(s.read_fault.after, 1u << 20);
    EXPECT_EQ(s.read_fault.then, nas::ReadFault::kSilent);
    EXPECT_EQ(s.options.pull_deadline, std::chrono::milliseconds(1500));
    EXPECT_EQ(Parse({"--fault-read-stop", "0:eof"}).appliances[0].read_fault.then,
              nas::ReadFault::kEof);
    EXPECT_EQ(Parse({"--fault-read-stop", "2K:empty"}).appliances[0].read_fault.then,
              nas::ReadFault::kEmpty);
}

TEST(CommandLine, MalformedValuesAreRefused)
{
    const std::vector<std::vector<const char *>> bad = {
        {"--bogus"},
        {"--listen"},
        {"--export", "/vol/ds1"},
        {"--port", "70000"},
        {"--copy-mode", "sometimes"},
        {"--copy-pacing", "rate=0"},
        {"--owner-format", "uuid"},
        {"--fault-delay", "x"},
        {"--fault-status", "NOSUCHOP=1"},
        {"--fault-drop", "44"},  // an operation the appliance has no row for
        {"--fault-status", "10045=1"},
        {"--fault-drop", "OPEN:sideways"},
        {"--fault-raw-reply", "abc"},
        {"--location", "carrier-pigeon:x"},
        {"--fault-status", "OPEN=NFS4ERR_DELAY:count=abc"},
        {"--fault-status", "OPEN=NFS4ERR_DELAY:count=-2"},
        {"--fault-drop", "OPEN:count=5000000000"},
        {"--fault-raw-reply", "00:count=1x"},
        {"--listen", "127.0.0.256"},
        {"--listen", "filer.example"},
        {"--listen", "[127.0.0.1"},
        {"--copy-pacing", "rate=17179869184G"},
        {"--copy-mode", "async-above=18446744073709551616"},
        {"--fault-raw-reply", "-1"},
        {"--fault-delay", "1:tag"},
        {"--fault-delay", "1:every=0"},
        {"--copy-pacing", "per-poll=1M:every=0"},
        {"--copy-pacing", "per-poll=1M:often"},
        {"--fault-status", "OPEN=NFS4ERR_DELAY:attr=4294967296"},
        {"--trace=yes"},
        {"--pull-deadline", "0"},
        {"--pull-deadline", "2s"},
        {"--fault-read-short", "0"},
        {"--fault-read-stop", "1M"},
        {"--fault-read-stop", "1M:loud"},
    };
    for (const auto &args : bad)
        EXPECT_NE(Parse(args).error, "") << args[0];
    EXPECT_TRUE(Parse({"--help"}).help);
}

TEST(CommandLine, ListenTakesLocalhostAndIPv6InBrackets)
{
    auto cl = Parse({"--listen", "localhost", "--listen", "[::1]", "--listen", "::1", "--trace"});
    ASSERT_EQ(cl.error, "");
    ASSERT_EQ(cl.appliances.size(), 3u);
    EXPECT_EQ(cl.appliances[0].address, "127.0.0.1");
    EXPECT_EQ(cl.appliances[1].address, "::1");
    EXPECT_EQ(cl.appliances[2].address, "::1");
    EXPECT_TRUE(cl.trace);
}

TEST(CommandLine, FaultCountsAreWholeNumbersOrMinusOne)
{
    auto cl = Parse({"--fault-status", "OPEN=NFS4ERR_DELAY:count=-1", "--fault-status",
                     "CLOSE=NFS4ERR_DELAY:count=0"});
    ASSERT_EQ(cl.error, "");
    EXPECT_EQ(cl.appliances[0].statuses[0].count, -1);
    EXPECT_EQ(cl.appliances[0].statuses[1].count, 0);
}

}  // namespace
