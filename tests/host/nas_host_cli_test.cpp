// nas-host's parts without the program: the command line and its refusals,
// the exit status of each result code, and the three progress displays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "progress_view.h"
#include "vixDiskLibNasPlugin.h"
#include "vix_names.h"

namespace nas_host {
namespace {

// A text shorter than the prefix gives false and does not throw, because compare() clamps the
// length to what the text has. An empty prefix matches every text.
bool Begins(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Taken by value, so the program name can be put in front without changing the caller's list. The
// array has no null pointer after its last element, unlike the argv of main(), so the parser has
// to stop at the count.
CommandLine Parse(std::vector<const char *> args)
{
    args.insert(args.begin(), "nas-host");
    return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// A complete set of datastore options. Rows that test some other refusal start from it, so that a
// missing server, export or mount is not what gets reported.
const std::vector<const char *> kDs = {"--server", "[::1]",   "--export",
                                       "/vol/ds1", "--mount", "/m"};

// The datastore options come first and the command after them, so each parse through here also has
// options standing before the command.
std::vector<const char *> With(std::vector<const char *> args)
{
    std::vector<const char *> all = kDs;
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Mixes the two ways of giving a value, --server=filer and --export followed by its path, with
// operands standing between the options. After the bare -- everything is an operand, which is how
// -b gets through as a file name and not as an unknown option.
TEST(CommandLine, OptionsGoAnywhereAndValuesAreRead)
{
    CommandLine cl = Parse({"clone",
                            "--guarded",
                            "--server=filer",
                            "--export",
                            "/vol/ds2",
                            "a",
                            "--mount",
                            "/m2",
                            "--update-bytes",
                            "4M",
                            "--src-server",
                            "[fe80::1]",
                            "--src-export",
                            "/vol/ds1",
                            "--src-mount",
                            "/m1",
                            "--fs-type",
                            "NFS41",
                            "--timeout-ms",
                            "5000",
                            "--json",
                            "--skip-zeroes",
                            "--",
                            "-b"});
    ASSERT_EQ(cl.error, "");
    EXPECT_EQ(cl.command, Command::kClone);
    EXPECT_EQ(cl.operands, (std::vector<std::string>{"a", "-b"}));
    EXPECT_EQ(cl.ds.server, "filer");
    EXPECT_EQ(cl.ds.export_path, "/vol/ds2");
    EXPECT_EQ(cl.ds.mount, "/m2");
    EXPECT_EQ(cl.src.server, "fe80::1") << "brackets are taken off";
    EXPECT_EQ(cl.update_bytes, 4u << 20);
    EXPECT_EQ(cl.fs_type, "NFS41");
    EXPECT_EQ(cl.timeout_ms, 5000u);
    EXPECT_TRUE(cl.json);
    EXPECT_EQ(cl.clone_flags,
              static_cast<uint32_t>(VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED |
                                    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES));

    cl = Parse(With({"support"}));
    EXPECT_EQ(cl.error, "");
    EXPECT_EQ(cl.update_bytes, 1u << 20) << "the default reporting step";
    EXPECT_EQ(cl.fs_type, "NFS");
}

// The whole message is compared, so a change of wording in the parser has to be made here too.
// Rows without With() either test a missing datastore option or stop before one is needed. In the
// row with --update-bytes -1 the dash does not make the value an option: it is read as the value
// and then refused as a count.
TEST(CommandLine, RefusalsNameWhatIsWrong)
{
    struct Row {
        std::vector<const char *> args;
        const char *error;
    } rows[] = {
        {{}, "no command given (support, statx, reserve, clone, doctor or demo)"},
        {{"stat"}, "unknown command 'stat' (support, statx, reserve, clone, doctor or demo)"},
        {With({"statx", "--verbose", "a"}), "unknown option '--verbose'"},
        {With({"statx"}), "statx takes FILE"},
        {With({"clone", "a"}), "clone takes SRC DST"},
        {{"statx", "--server", "x", "--mount", "/m", "a"},
         "statx needs --export PATH (the export on the appliance)"},
        {{"support", "--server"},
         "--server needs ADDR (the appliance: host name, IPv4 or IPv6 address)"},
        {{"support", "--server="},
         "--server needs ADDR (the appliance: host name, IPv4 or IPv6 address)"},
        {With({"clone", "a", "b", "--update-bytes"}),
         "--update-bytes needs N (a byte count such as 1048576 or 1M)"},
        {{"demo", "--fs-type", "NFS41"},
         "demo starts its own appliances and datastores; it takes no datastore options"},
        {With({"reserve", "--lazy", "a"}), "--lazy is an option of clone, not of reserve"},
        {With({"statx", "--update-bytes", "1", "a"}),
         "--update-bytes is an option of clone, not of statx"},
        {With({"clone", "--src-server", "y", "a", "b"}),
         "--src-server, --src-export and --src-mount go together"},
        {With({"statx", "--src-server", "y", "--src-export", "/e", "--src-mount", "/s", "a"}),
         "--src-server, --src-export and --src-mount are options of clone and doctor, not of "
         "statx"},
        {With({"clone", "--update-bytes", "-1", "a", "b"}),
         "bad --update-bytes '-1': a byte count such as 1048576 or 1M"},
        {With({"statx", "--timeout-ms", "soon", "a"}),
         "bad --timeout-ms 'soon': a number of milliseconds"},
        {With({"support", "copy"}),
         "unknown primitive 'copy' (clonefile, resvspace, statx, or a number)"},
        {With({"statx", "--json=yes", "a"}), "--json takes no value"},
        {{"demo", "--server", "x"},
         "demo starts its own appliances and datastores; it takes no datastore options"},
        {With({"support", "--quick"}), "--quick is an option of demo, not of support"},
        {With({"statx", "--file", "f", "a"}), "--file is an option of doctor, not of statx"},
        {With({"doctor", "--probe-timeout-ms", "0"}),
         "bad --probe-timeout-ms '0': a number of milliseconds, at least 1"},
    };
    for (const Row &row : rows) {
        CommandLine cl = Parse(row.args);
        EXPECT_EQ(cl.error, row.error);
    }
}

TEST(CommandLine, HelpForTheProgramAndEachCommand)
{
    // Both forms, the help command with a name after it and -h after the command, must leave the
    // command set, since that selects the text to print.
    CommandLine cl = Parse({"help", "clone"});
    EXPECT_TRUE(cl.help);
    EXPECT_EQ(cl.command, Command::kClone);
    cl = Parse({"reserve", "-h"});
    EXPECT_TRUE(cl.help);
    EXPECT_EQ(cl.command, Command::kReserve);
    for (Command c : {Command::kNone, Command::kSupport, Command::kStatx, Command::kReserve,
                      Command::kClone, Command::kDemo}) {
        std::string text = HelpText(c);
        EXPECT_TRUE(Begins(text, "Usage: ")) << text;
        EXPECT_NE(text.find("xample"), std::string::npos)
            << "examples in the help of " << CommandName(c);
    }
    EXPECT_NE(HelpText(Command::kStatx).find("keeps its own fixed call time-out"),
              std::string::npos);
    // Every flag's line says what it does, not only the flag's name again.
    for (Command c : {Command::kNone, Command::kClone, Command::kDoctor, Command::kDemo}) {
        std::istringstream lines(HelpText(c));
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, 4, "  --") != 0 && line.compare(0, 4, "  -h") != 0 &&
                line.compare(0, 4, "  -q") != 0)
                continue;
            // The long name is cut out even where a short flag comes first on the line, so a line
            // for -h or -q needs its long form as well.
            std::string flag = line.substr(line.find("--") + 2);
            flag = flag.substr(0, flag.find(' '));
            // The flag's name in the form a placeholder would repeat it: update-bytes becomes
            // UPDATEBYTES. A description equal to that tells the user nothing.
            std::string shout;
            for (char ch : flag)
                if (ch != '-')
                    shout += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            // Descriptions are expected from column 23 on, counted from 0. A line with nothing
            // there gives an empty text, which then fails the check for a space.
            std::string help = line.size() > 23 ? line.substr(23) : "";
            EXPECT_NE(help, shout) << line;
            EXPECT_NE(help.find(' '), std::string::npos) << "more than a word: " << line;
        }
    }
    std::string top = HelpText(Command::kNone);
    EXPECT_NE(top.find("STATX figures"), std::string::npos) << top;
    EXPECT_NE(top.find("total less 4096"), std::string::npos) << top;
    EXPECT_NE(top.find("may exceed total"), std::string::npos) << top;
}

// Names are matched without regard to case, and a number need not belong to a known primitive, as
// 7 shows. The limit is 32 bits: 4294967296 is one more than the largest uint32_t and must be
// refused, not cut down to 0. A bare 0x has no digits and is refused too.
TEST(CommandLine, PrimitivesByNameOrNumber)
{
    struct Row {
        const char *text;
        bool ok;
        uint32_t id;
    } rows[] = {
        {"CloneFile", true, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE},
        {"statx", true, VIXDISKLIB_NASPLUGIN_PRIM_STATX},
        {"0x4E415330", true, VIXDISKLIB_NASPLUGIN_PRIM_INVALID},
        {"7", true, 7},
        {"0x1FFFFFFFF", false, 0},
        {"4294967296", false, 0},
        {"0x", false, 0},
    };
    for (const Row &row : rows) {
        uint32_t id = 0;
        EXPECT_EQ(ParsePrimitive(row.text, &id), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(id, row.id) << row.text;
        }
    }
}

// Exit statuses are coarser than result codes: VIX_E_DISK_FULL and VIX_E_FILE_TOO_BIG both give 8,
// and the three host connection codes give 4. A code with no name of its own still prints with its
// number and gives the general status 1, as 9999 does.
TEST(ExitStatus, EachResultCodeHasItsClass)
{
    struct Row {
        VixError code;
        const char *text;
        int exit;
    } rows[] = {
        {VIX_OK, "VIX_OK (0)", 0},
        {VIX_E_FAIL, "VIX_E_FAIL (1)", 1},
        {VIX_E_OUT_OF_MEMORY, "VIX_E_OUT_OF_MEMORY (2)", 1},
        {VIX_E_INVALID_ARG, "VIX_E_INVALID_ARG (3)", 11},
        {VIX_E_FILE_NOT_FOUND, "VIX_E_FILE_NOT_FOUND (4)", 5},
        {VIX_E_OBJECT_IS_BUSY, "VIX_E_OBJECT_IS_BUSY (5)", 10},
        {VIX_E_NOT_SUPPORTED, "VIX_E_NOT_SUPPORTED (6)", 9},
        {VIX_E_DISK_FULL, "VIX_E_DISK_FULL (8)", 8},
        {VIX_E_CANCELLED, "VIX_E_CANCELLED (10)", 130},
        {VIX_E_FILE_READ_ONLY, "VIX_E_FILE_READ_ONLY (11)", 7},
        {VIX_E_FILE_ACCESS_ERROR, "VIX_E_FILE_ACCESS_ERROR (13)", 7},
        {VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, "VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT (20)", 9},
        {VIX_E_FILE_TOO_BIG, "VIX_E_FILE_TOO_BIG (21)", 8},
        {VIX_E_ALREADY_EXISTS, "VIX_E_ALREADY_EXISTS (23)", 6},
        {VIX_E_HOST_NOT_CONNECTED, "VIX_E_HOST_NOT_CONNECTED (26)", 4},
        {VIX_E_OPERATION_ALREADY_IN_PROGRESS, "VIX_E_OPERATION_ALREADY_IN_PROGRESS (31)", 10},
        {VIX_E_AUTHENTICATION_FAIL, "VIX_E_AUTHENTICATION_FAIL (35)", 7},
        {VIX_E_HOST_CONNECTION_LOST, "VIX_E_HOST_CONNECTION_LOST (36)", 4},
        {VIX_E_CANNOT_CONNECT_TO_HOST, "VIX_E_CANNOT_CONNECT_TO_HOST (18000)", 4},
        {9999, "VixError (9999)", 1},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(VixErrorText(row.code), row.text);
        EXPECT_EQ(ExitStatusFor(row.code), row.exit) << row.text;
    }
}

// A display writing into a temporary file, read back whole.
class View : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // tmpfile() opens for both writing and reading, which Output() needs, and the file goes
        // away when it is closed.
        file_ = tmpfile();
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override { fclose(file_); }
    std::string Output()
    {
        // A stream that was just written must be flushed or repositioned before it is read, and
        // rewind() makes the reading start at the first byte.
        fflush(file_);
        rewind(file_);
        std::string s;
        // c is an int so that EOF stays apart from a byte of value 255.
        for (int c; (c = fgetc(file_)) != EOF;)
            s.push_back(static_cast<char>(c));
        return s;
    }
    FILE *file_ = nullptr;
};

TEST_F(View, LinesOneReportEachAndTheCompletedEnd)
{
    {
        // The inner block ends the view before the file is read, so whatever it writes up to its
        // destruction is in the output.
        ProgressView v(ViewMode::kLines, file_, "clone");
        v.Start(4 << 20);
        v.Add(1 << 20);
        v.Add(2 << 20);
        v.Finish(true);
        EXPECT_EQ(v.bytes(), 4u << 20) << "the last step is never reported; VIX_OK completes it";
        // The completion is not counted as a report: two calls of Add(), yet three lines in the
        // output.
        EXPECT_EQ(v.reports(), 2u);
    }
    std::string out = Output();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_EQ(out.find("clone: 1.00 MiB / 4.00 MiB  25%"), 0u) << out;
    EXPECT_NE(out.find("\nclone: 3.00 MiB / 4.00 MiB  75%"), std::string::npos) << out;
    EXPECT_NE(out.find("\nclone: 4.00 MiB / 4.00 MiB  100%"), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST_F(View, AFailureIsNotCompleted)
{
    ProgressView v(ViewMode::kLines, file_, "clone");
    v.Start(4 << 20);
    v.Add(1 << 20);
    // A failure keeps the count at what was reported, 1 of 4 MiB, and must not write a completed
    // line.
    v.Finish(false);
    EXPECT_EQ(v.bytes(), 1u << 20);
    EXPECT_EQ(Output().find("100%"), std::string::npos);
}

TEST_F(View, JsonOneObjectPerReportNothingAtTheEnd)
{
    ProgressView v(ViewMode::kJson, file_, "reserve");
    // A total of 0 means that the size is not known, so even a successful end has nothing to fill
    // the count up to.
    v.Start(0);
    v.Set(5000);
    v.Finish(true);
    std::string out = Output();
    // The comparison stops at elapsed_s because its value differs from run to run.
    EXPECT_TRUE(Begins(out, "{\"event\":\"progress\",\"command\":\"reserve\",\"bytes\":5000,"
                            "\"total\":0,\"elapsed_s\":"))
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find("percent"), std::string::npos) << "no percent of an unknown total";
}

// 500 of 1000 bytes fill 15 of the 30 cells. Each redraw starts with a carriage return and no
// newline, so the stream holds every state drawn, and the last one is what follows the last
// carriage return.
TEST_F(View, BarRedrawsOneLineAndEndsFull)
{
    {
        ProgressView v(ViewMode::kBar, file_, "clone");
        v.Start(1000);
        v.Add(500);
        v.Finish(true);
    }
    std::string out = Output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line, ended once";
    EXPECT_GE(std::count(out.begin(), out.end(), '\r'), 3);
    EXPECT_NE(out.find("[###############               ] 500 B / 1000 B  50%"), std::string::npos)
        << out;
    size_t last = out.rfind('\r');
    EXPECT_TRUE(Begins(out.substr(last),
                       "\rclone    [##############################] 1000 B / 1000 B  100%"))
        << out.substr(last);
}

// Full bytes and a failed result must not look like success. The percentage is held at 99 and the
// bar at 29 of 30 cells, as 99 percent of 30 is 29.7 and is cut down.
TEST_F(View, AFailedPrimitiveNeverEndsFull)
{
    {
        ProgressView v(ViewMode::kBar, file_, "clone");
        v.Start(1000);
        v.Add(1000);  // every byte reported, then the primitive failed
        v.Finish(false);
    }
    std::string out = Output();
    std::string last = out.substr(out.rfind('\r'));
    EXPECT_NE(last.find("1000 B / 1000 B  99%"), std::string::npos) << last;
    EXPECT_NE(last.find("#############################"), std::string::npos) << last;
    EXPECT_EQ(last.find("##############################"), std::string::npos) << last;
}

// Values below 1024 are printed without decimals. 1536 / 1024 gives 1.50, and (1 << 30) - 1 is
// just under 1024 MiB: rounding would print 1024.00 MiB, so the digits are cut at two places
// instead.
TEST(HumanBytes, BinaryUnits)
{
    EXPECT_EQ(HumanBytes(0), "0 B");
    EXPECT_EQ(HumanBytes(1023), "1023 B");
    EXPECT_EQ(HumanBytes(1536), "1.50 KiB");
    EXPECT_EQ(HumanBytes(4ULL << 30), "4.00 GiB");
    EXPECT_EQ(HumanBytes((1ULL << 30) - 1), "1023.99 MiB") << "never rounded up to the whole";
}

}  // namespace
}  // namespace nas_host
