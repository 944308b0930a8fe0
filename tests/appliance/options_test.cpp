// The nas-appliance command line: every flag parsed into the appliances'
// options and faults, and malformed values refused.
#include <gtest/gtest.h>

#include <vector>

#include "options.h"

namespace {

// Turns lists of flags into nas::CommandLine values and compares the parsed fields with literal
// ones. Each test goes through Parse, which puts a program name in front of the flags and hands
// the array to nas::ParseCommandLine. The result carries an error text, settings of the whole
// command line such as the port, and a list of appliances with their own options and faults. Tests
// of valid flags check the error first, since the appliances' fields mean little after a refusal.
// The tests share no state, so they can run in any order.
nas::CommandLine Parse(std::vector<const char *> args)
{
    // The vector came by value, so the insertion leaves the caller's list alone. Element 0 is the
    // program name, as in main's argv. Unlike main's argv, the array has no null pointer at its
    // end, so the count is its only bound.
    args.insert(args.begin(), "nas-appliance");
    return nas::ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// The order of the flags is what is under test. --no-open-confirm comes before any --listen and
// still belongs to the first appliance, which the first --listen then names; the second --listen
// begins another one with default options.
TEST(CommandLine, FlagsApplyToTheLatestAppliance)
{
    // Values come both as the next argument and after an equals sign. In --export=/vol/ds2=/tmp/b
    // only the first equals sign ends the flag's name; the second one separates path from
    // directory.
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
    // Fatal, because the references below index elements 0 and 1. A count of 3 would mean that the
    // first --listen had opened a new appliance instead of naming the one already begun.
    ASSERT_EQ(cl.appliances.size(), 2u);
    // The port and the print switch sit on the command line itself, though both flags follow the
    // second --listen.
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
    // Back at the default: an option set for the first appliance is not inherited by the next.
    EXPECT_TRUE(b.options.open_confirm);
    EXPECT_TRUE(b.options.read_delegation);
    EXPECT_EQ(b.exports[0].first, "/vol/ds2");
    EXPECT_EQ(b.options.copy.mode, nas::CopyMode::kAsyncAbove);
    // Size suffixes are binary: 1M is 1 << 20, or 1048576 bytes, and 64K below is 65536.
    EXPECT_EQ(b.options.copy.async_threshold, 1u << 20);
    EXPECT_EQ(b.options.copy.pacing, nas::CopyPacing::kPerPoll);
    EXPECT_EQ(b.options.copy.bytes_per_poll, 64u << 10);
    EXPECT_EQ(b.options.copy.polls_per_step, 599u);
    // The first appliance keeps the default of 1, so the 599 given after the second --listen has
    // not leaked back.
    EXPECT_EQ(a.options.copy.polls_per_step, 1u);
    EXPECT_EQ(b.options.copy.final_status, 10006u);
    EXPECT_EQ(b.options.owner_format, nas::OwnerFormat::kNames);
    ASSERT_EQ(b.options.locations.size(), 2u);
    EXPECT_EQ(b.options.locations[0].netid, "tcp");
    // The universal address is kept as text. Its last two numbers are the port's high and low
    // bytes: 8 * 256 + 1 = 2049.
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
    // No --listen was given, yet the faults need an appliance to land on, so one must exist. at()
    // throws on an empty list where operator[] would read out of bounds.
    const auto &s = cl.appliances.at(0);
    // A repeated fault flag adds an entry instead of replacing the last, and the entries keep the
    // order of the flags.
    ASSERT_EQ(s.delays.size(), 2u);
    EXPECT_EQ(s.delays[0].count, 3u);
    EXPECT_EQ(s.delays[0].tag, "COPY");
    EXPECT_EQ(s.delays[0].op, 18);
    // Without an every= part the value is 1; zero is refused, as the table of malformed values
    // shows.
    EXPECT_EQ(s.delays[0].every, 1u);
    EXPECT_EQ(s.delays[1].count, 5u);
    EXPECT_EQ(s.delays[1].every, 2u);
    ASSERT_EQ(s.statuses.size(), 2u);
    // Operations and statuses are each taken by name or by number, in either mix: CLOSE=10015
    // here, and 34=NFS4ERR_NOTSUPP in the next entry.
    EXPECT_EQ(s.statuses[0].op, 4);
    EXPECT_EQ(s.statuses[0].status, 10015u);
    EXPECT_EQ(s.statuses[0].count, 2);
    EXPECT_EQ(s.statuses[1].op, 34);
    EXPECT_EQ(s.statuses[1].status, 10004u);
    // A status fault without count= gets -1, the same value that an explicit count=-1 gives.
    EXPECT_EQ(s.statuses[1].count, -1);
    EXPECT_EQ(s.statuses[1].attr, 77);
    ASSERT_EQ(s.drops.size(), 1u);
    EXPECT_EQ(s.drops[0].op, 10);
    EXPECT_TRUE(s.drops[0].after);
    ASSERT_EQ(s.raws.size(), 1u);
    // Sixteen hex digits make eight bytes, and the space between the groups adds none. The
    // expected string is built by length because a literal of zero bytes would end at the first
    // one.
    EXPECT_EQ(s.raws[0].bytes, std::string(8, '\0'));
    EXPECT_EQ(s.raws[0].count, 2u);
    EXPECT_TRUE(s.refuse_null);
    EXPECT_EQ(s.reply_delay_ms, 250);
    // Two flags fill one read_fault: --fault-read-short sets max_bytes, --fault-read-stop sets
    // after and then, and neither clears what the other wrote.
    EXPECT_EQ(s.read_fault.max_bytes, 64u << 10);
    EXPECT_EQ(s.read_fault.after, 1u << 20);
    EXPECT_EQ(s.read_fault.then, nas::ReadFault::kSilent);
    EXPECT_EQ(s.options.pull_deadline, std::chrono::milliseconds(1500));
    // A stop at offset 0 is valid, while --fault-read-short refuses 0.
    EXPECT_EQ(Parse({"--fault-read-stop", "0:eof"}).appliances[0].read_fault.then,
              nas::ReadFault::kEof);
    EXPECT_EQ(Parse({"--fault-read-stop", "2K:empty"}).appliances[0].read_fault.then,
              nas::ReadFault::kEmpty);
}

// Each refusal says what is wrong and which forms the flag accepts.
TEST(CommandLine, MalformedValuesAreRefusedNamingTheAcceptedForms)
{
    const char *const pacing = "free, rate=SIZE or per-poll=SIZE[:every=K]";
    const char *const status = "OP=STATUS[:count=N][:attr=A]";
    const char *const drop = "OP[:after|:before][:count=N][:tag=T]";
    const char *const raw = "HEX[:count=N][:tag=T]";
    const char *const listen = "an IPv4 or IPv6 address of this machine";
    const char *const read_stop = "SIZE:eof, SIZE:empty or SIZE:silent";
    // Several rows sit just past a limit. 18446744073709551616 is 2^64, one more than 64 bits
    // hold; 17179869184G is 2^34 * 2^30, also 2^64, so it overflows only once the suffix is
    // applied; 4294967296 is 2^32, one past 32 bits. The raw reply abc has an odd number of hex
    // digits, which cannot form whole bytes.
    const struct Row {
        std::vector<const char *> args;
        std::string error_starts, names;  // the error's start, and text it holds
    } rows[] = {
        {{"--bogus"}, "unknown flag --bogus", ""},
        {{"--trace=yes"}, "--trace takes no value", ""},
        {{"--listen"}, "--listen needs ADDR: expected ", listen},
        {{"--copy-mode"}, "--copy-mode needs M: expected ", "sync, async or async-above=SIZE"},
        {{"--export", "/vol/ds1"}, "bad --export /vol/ds1: expected ", "PATH=DIR"},
        {{"--export", "vol=/tmp"}, "bad --export vol=/tmp: expected ", "an absolute path"},
        {{"--export", "/vol/../x=/tmp"}, "bad --export /vol/../x=/tmp: expected ", "PATH=DIR"},
        {{"--port", "70000"}, "bad --port 70000: expected ", "a port number from 1 to 65535"},
        {{"--copy-mode", "fast"}, "bad --copy-mode fast: expected ", "sync, async or async-above"},
        {{"--copy-mode", "async-above=18446744073709551616"}, "bad --copy-mode", "async-above"},
        {{"--copy-pacing", "rate=0"}, "bad --copy-pacing rate=0: expected ", pacing},
        {{"--copy-pacing", "rate=17179869184G"}, "bad --copy-pacing", pacing},
        {{"--copy-pacing", "per-poll=1M:every=0"}, "bad --copy-pacing", pacing},
        {{"--copy-pacing", "per-poll=1M:often"}, "bad --copy-pacing", pacing},
        {{"--owner-format", "uuid"}, "bad --owner-format uuid: expected ", "numeric or names"},
        {{"--location", "carrier-pigeon:x"}, "bad --location", "netaddr:NETID:UADDR"},
        {{"--lease-seconds", "-5"}, "bad --lease-seconds -5: expected ", "seconds"},
        {{"--copy-final-status", "bad"}, "bad --copy-final-status", "by name or number"},
        {{"--program", "x"}, "bad --program x: expected ", "a program number"},
        {{"--program-version", "x"}, "bad --program-version x: expected ", "a version number"},
        {{"--fault-delay", "x"}, "bad --fault-delay x: expected ", "N[:tag=T][:op=OP][:every=K]"},
        {{"--fault-delay", "1:tag"}, "bad --fault-delay", "N[:tag=T]"},
        {{"--fault-delay", "1:every=0"}, "bad --fault-delay", "K at least 1"},
        {{"--fault-status", "NOSUCHOP=1"}, "bad --fault-status NOSUCHOP=1: expected ", status},
        {{"--fault-status", "10045=1"}, "bad --fault-status", status},
        {{"--fault-status", "OPEN=NFS4ERR_DELAY:count=abc"}, "bad --fault-status", status},
        {{"--fault-status", "OPEN=NFS4ERR_DELAY:count=-2"}, "bad --fault-status", status},
        {{"--fault-status", "OPEN=NFS4ERR_DELAY:attr=4294967296"}, "bad --fault-status", status},
        {{"--fault-drop", "44"}, "bad --fault-drop 44: expected ", drop},  // no row for 44
        {{"--fault-drop", "OPEN:sideways"}, "bad --fault-drop", drop},
        {{"--fault-drop", "OPEN:count=5000000000"}, "bad --fault-drop", drop},
        {{"--fault-raw-reply", "abc"}, "bad --fault-raw-reply abc: expected ", raw},
        {{"--fault-raw-reply", "00:count=1x"}, "bad --fault-raw-reply", raw},
        {{"--fault-raw-reply", "-1"}, "bad --fault-raw-reply", raw},
        {{"--listen", "127.0.0.256"}, "bad --listen 127.0.0.256: expected ", listen},
        {{"--listen", "filer.example"}, "bad --listen", listen},
        {{"--listen", "[127.0.0.1"}, "bad --listen", listen},
        {{"--pull-deadline", "0"}, "bad --pull-deadline 0: expected ", "from 1 to 3600000"},
        {{"--pull-deadline", "2s"}, "bad --pull-deadline", "milliseconds"},
        {{"--fault-reply-delay", "3600001"}, "bad --fault-reply-delay", "up to 3600000"},
        {{"--fault-read-short", "0"}, "bad --fault-read-short 0: expected ", "above 0"},
        {{"--fault-read-stop", "1M"}, "bad --fault-read-stop 1M: expected ", read_stop},
        {{"--fault-read-stop", "1M:loud"}, "bad --fault-read-stop", read_stop},
    };
    for (const Row &row : rows) {
        const std::string error = Parse(row.args).error;
        // Compares only the beginning of the message. An error shorter than the expected start
        // gives a nonzero result, not an exception, since position 0 is valid in any string.
        EXPECT_EQ(error.compare(0, row.error_starts.size(), row.error_starts), 0)
            << row.args[0] << ": " << error;
        // The accepted forms may stand anywhere in the message. Both checks are non-fatal and
        // print the flag, so one bad row does not hide the rest.
        EXPECT_NE(error.find(row.names), std::string::npos) << row.args[0] << ": " << error;
    }
    EXPECT_TRUE(Parse({"--help"}).help);
}

TEST(CommandLine, ListenTakesLocalhostAndIPv6InBrackets)
{
    // The address ::1 is given twice, once in brackets, and yields two appliances: equal addresses
    // are neither merged nor refused while parsing.
    auto cl = Parse({"--listen", "localhost", "--listen", "[::1]", "--listen", "::1", "--trace"});
    ASSERT_EQ(cl.error, "");
    ASSERT_EQ(cl.appliances.size(), 3u);
    // The name is stored as the numeric IPv4 address, and the brackets are gone from the next one.
    EXPECT_EQ(cl.appliances[0].address, "127.0.0.1");
    EXPECT_EQ(cl.appliances[1].address, "::1");
    EXPECT_EQ(cl.appliances[2].address, "::1");
    EXPECT_TRUE(cl.trace);
}

// -1 is the one negative count accepted; the table of malformed values has -2 refused.
TEST(CommandLine, FaultCountsAreWholeNumbersOrMinusOne)
{
    auto cl = Parse({"--fault-status", "OPEN=NFS4ERR_DELAY:count=-1", "--fault-status",
                     "CLOSE=NFS4ERR_DELAY:count=0"});
    ASSERT_EQ(cl.error, "");
    EXPECT_EQ(cl.appliances[0].statuses[0].count, -1);
    // An explicit zero stays 0 and is not taken for a missing count, which would give -1.
    EXPECT_EQ(cl.appliances[0].statuses[1].count, 0);
}

}  // namespace
