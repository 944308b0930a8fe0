// The README's examples, run as a reader runs them, so that none can drift
// from what the programs do. Each fenced block of README.md carries a
// comment a reader does not see, `<!-- example: NAME... -->`, naming rows of
// the table below; each row says how its example runs here and what the
// README says it prints or does, as patterns met in order in its output.
// Examples that cannot run inside the suite are listed (skipped) with why.
// The README's table of test labels is held to the labels of this build.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "host_fixture.h"
#include "loopback.h"

namespace host_test {
namespace {

const std::string kReadme = std::string(NAS_SOURCE_DIR) + "/README.md";

struct Block {
    std::vector<std::string> names;  // from the comment above it; empty when it has none
    std::string text;                // between the fences, each line ended by '\n'
    int line = 0;                    // of its opening fence in README.md
};

// Every fenced block of README.md, with the names of the comment just above it.
std::vector<Block> ReadmeBlocks()
{
    std::vector<Block> blocks;
    std::ifstream in(kReadme);
    const std::regex marker(R"(^<!-- example: ([a-z0-9 -]+) -->$)");
    std::string line, previous;
    Block *open = nullptr;
    for (int n = 1; std::getline(in, line); n++, previous = line) {
        if (line.compare(0, 3, "```") == 0) {
            if (open) {
                open = nullptr;
                continue;
            }
            blocks.emplace_back();
            open = &blocks.back();
            open->line = n;
            std::smatch m;
            if (std::regex_match(previous, m, marker)) {
                std::istringstream names(m[1].str());
                for (std::string name; names >> name;)
                    open->names.push_back(name);
            }
        } else if (open) {
            open->text += line + "\n";
        }
    }
    return blocks;
}

const Block *Find(const std::vector<Block> &blocks, const std::string &name)
{
    for (const Block &b : blocks) {
        for (const std::string &n : b.names) {
            if (n == name)
                return &b;
        }
    }
    return nullptr;
}

enum class Kind {
    kShell,       // the block runs in bash on its own
    kInside,      // the block runs inside example `host`, before its line `at`
    kHelp,        // the block is an excerpt of `nas-host --help`, verbatim
    kMakeDryRun,  // the block's line `at` is a make target: `make -n` shows what it does
    kNotRun,      // listed with `why`
};

struct Check {
    const char *says;     // what the README says, for the failure message
    const char *pattern;  // on one line; {A} and {B} are the two appliances' addresses
};

struct Example {
    const char *name;
    Kind kind;
    const char *host;  // kInside: the example it runs in
    const char *at;    // kInside: a line of `host`; kMakeDryRun, kNotRun: a line of its block
    std::vector<Check> checks;
    std::vector<const char *> may_fail;  // commands whose failure the README shows
    const char *why;                     // kNotRun
};

// Its name, for GoogleTest's messages.
void PrintTo(const Example &e, std::ostream *os) { *os << e.name; }

// How the background jobs of an example end, after its own last line: the
// README stops each appliance it starts, and says that they stop cleanly.
// (Ended jobs leave bash's job table; their statuses stay, by process ID.)
const char kJobStarted[] = "example_jobs=\"$example_jobs $!\"\n";
const char kEpilogue[] =
    "for j in $example_jobs; do wait \"$j\"; echo \"example: job exit $?\"; done\n";

const std::vector<Example> &Examples()
{
    static const std::vector<Example> table = {
        {"make-demo", Kind::kMakeDryRun, nullptr, "make demo", {}, {}, nullptr},
        {"make-test",
         Kind::kNotRun,
         nullptr,
         "make test",
         {},
         {},
         "runs every flavour's whole suite, this test among them"},
        {"hand-run",
         Kind::kShell,
         nullptr,
         nullptr,
         {
             {"support lists the three primitives", R"(^CLONEFILE +VIX_OK \(0\)$)"},
             {"support lists the three primitives", R"(^RESVSPACE +VIX_OK \(0\)$)"},
             {"support lists the three primitives", R"(^STATX +VIX_OK \(0\)$)"},
             {"statx of the sparse 1 GiB disk", R"(^/vmfs/volumes/ds1/disk\.vmdk: VIX_OK \(0\)$)"},
             {"a 1 GiB disk", R"(^  total +1073741824 B)"},
             // The file system may give the data a block or so more.
             {"with 64 MiB of data", R"(^  allocated +671[0-9]{5} B  \(64\.00 MiB\)$)"},
             {"with 64 MiB of data", R"(^  unique +671[0-9]{5} B  \(64\.00 MiB\)$)"},
             {"the appliance copies in the background: progress", R"(^clone: .*%)"},
             {"the clone",
              R"(^clone /vmfs/volumes/ds1/disk\.vmdk -> /vmfs/volumes/ds1/copy\.vmdk: )"
              R"(VIX_OK \(0\), 1\.00 GiB in )"},
             {"--guarded on an existing file", R"(: VIX_E_ALREADY_EXISTS \(23\)$)"},
             {"exit status 6", R"(^exit status 6$)"},
             {"--json reserve of the 64 MiB thin file",
              R"(^\{"event":"result",.*"command":"reserve","status":"VIX_OK",.*"bytes":67108864,)"},
             {"the trace: time, client and port, xid, tag, statuses, server and time taken",
              R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z )"
              R"(127\.[0-9.]+:[0-9]+ xid=0x[0-9a-f]{8} "COPY" NFS4_OK: RENEW NFS4_OK, PUTFH )"
              R"(NFS4_OK, SAVEFH NFS4_OK, .*, COPY NFS4_OK, GETFH NFS4_OK \(server {A}, )"
              R"([0-9]+\.[0-9]{3} ms\)$)"},
             {"kill %1: the appliance stops cleanly", R"(^example: job exit 0$)"},
         },
         {"clone --guarded"},
         nullptr},
        {"doctor",
         Kind::kInside,
         "hand-run",
         "kill %1",
         {
             {"the server name resolves", R"(^pass +resolve +{A} is {A}$)"},
             {"TCP port 2049 accepts", R"(^pass +connect +{A} port 2049 accepts)"},
             {"program 400010 version 1 answers NULL",
              R"(^pass +rpc +program 400010 version 1 answers NULL)"},
             {"a client identity is set and confirmed", R"(^pass +identity .* set and confirmed)"},
             {"the export path resolves component by component",
              R"(^pass +export +/vol/ds1 resolves component by component)"},
             {"the mount point fits the export", R"(^pass +mount )"},
             {"the attributes the primitives use", R"(^pass +attributes )"},
             {"the copy operations are offered", R"(^pass +copy-ops +offered: )"},
             {"STATX of --file through the plugin",
              R"(^pass +statx +/vmfs/volumes/ds1/disk\.vmdk: total 1073741824 B, )"
              R"(allocated 671[0-9]{5} B, unique 671[0-9]{5} B$)"},
             {"the round trip", R"(^pass +round-trip )"},
             {"its exit status is the first failure's class (none)",
              R"(^doctor: every check passes \(10 checks in )"},
         },
         {"clone --guarded"},
         nullptr},
        {"pull",
         Kind::kShell,
         nullptr,
         nullptr,
         {
             {"the clone across datastores",
              R"(^clone /vmfs/volumes/ds1/disk\.vmdk -> /vmfs/volumes/ds2/disk\.vmdk: VIX_OK \(0\))"},
             {"cmp: identical", R"(^identical$)"},
             {"the pull: GETATTR",
              R"(^[0-9T:.-]+Z {B}:[0-9]+ xid=0x[0-9a-f]{8} "GETATTR" NFS4_OK: PUTFH NFS4_OK, GETATTR NFS4_OK )"
              R"(\(server {A}, )"},
             {"the pull: SEEK",
              R"(^[0-9T:.-]+Z {B}:[0-9]+ xid=0x[0-9a-f]{8} "SEEK" NFS4_OK: PUTFH NFS4_OK, SEEK NFS4_OK )"
              R"(\(server {A}, )"},
             {"the pull: SEEK",
              R"(^[0-9T:.-]+Z {B}:[0-9]+ xid=0x[0-9a-f]{8} "SEEK" NFS4_OK: PUTFH NFS4_OK, SEEK NFS4_OK )"
              R"(\(server {A}, )"},
             {"the pull: READ",
              R"(^[0-9T:.-]+Z {B}:[0-9]+ xid=0x[0-9a-f]{8} "READ" NFS4_OK: PUTFH NFS4_OK, READ NFS4_OK )"
              R"(\(server {A}, )"},
             {"kill %1 %2: both stop cleanly", R"(^example: job exit 0$)"},
             {"kill %1 %2: both stop cleanly", R"(^example: job exit 0$)"},
         },
         {},
         nullptr},
        {"statx-help", Kind::kHelp, nullptr, nullptr, {}, {}, nullptr},
        {"trace-sample",
         Kind::kNotRun,
         nullptr,
         "xid=0x5f3a2b1c NULL",
         {},
         {},
         "sample lines; the hand-run and pull examples check the same form in their traces"},
        {"install",
         Kind::kNotRun,
         nullptr,
         "sudo make install",
         {},
         {},
         "installs into the system; the tests labelled install run the same rules into a "
         "temporary DESTDIR"},
    };
    return table;
}

std::string Replace(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string RegexEscaped(const std::string &s) { return Replace(s, ".", "\\."); }

// The tools the shell examples call, as $b/tools/DIR/NAME.
std::set<std::string> ToolsCalled(const std::vector<Block> &blocks)
{
    std::set<std::string> tools;
    const std::regex call(R"(\$b/tools/[a-z]+/([a-z-]+))");
    for (const Block &b : blocks) {
        for (std::sregex_iterator it(b.text.begin(), b.text.end(), call), end; it != end; ++it)
            tools.insert((*it)[1].str());
    }
    return tools;
}

// Finds each check on a line of `out`, in order; a failure names the first
// one missing.
void ExpectInOrder(const std::vector<Check> &checks, const std::string &out, const std::string &a,
                   const std::string &b)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    size_t at = 0;
    for (const Check &c : checks) {
        std::string pattern =
            Replace(Replace(c.pattern, "{A}", RegexEscaped(a)), "{B}", RegexEscaped(b));
        const std::regex re(pattern);
        while (at < lines.size() && !std::regex_search(lines[at], re))
            at++;
        if (at == lines.size()) {
            ADD_FAILURE() << "the README says: " << c.says << "\nno line (after those matched "
                          << "before) matches " << pattern << "\noutput:\n"
                          << out;
            return;
        }
        at++;
    }
}

// The lines where a command of the example failed (the ERR trap's) that
// the README does not show failing.
std::vector<std::string> UnexpectedFailures(const std::string &out,
                                            const std::vector<const char *> &may_fail)
{
    std::vector<std::string> failed;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 14, "example: exit ") != 0)
            continue;
        bool shown = false;
        for (const char *command : may_fail)
            shown = shown || line.find(command) != std::string::npos;
        if (!shown)
            failed.push_back(line);
    }
    return failed;
}

class ReadmeExample : public ::testing::TestWithParam<Example> {
  protected:
    void SetUp() override { blocks_ = ReadmeBlocks(); }

    // The block's script with the addresses and build of this run, in bash
    // with its errors on its output and every failed command named.
    std::string Script(const Example &e, const std::string &a, const std::string &b)
    {
        const Block *block = Find(blocks_, e.name);
        std::string text = block->text;
        if (e.kind == Kind::kInside) {
            const Block *host = Find(blocks_, e.host);
            EXPECT_NE(host, nullptr) << e.host;
            if (!host)
                return "";
            std::string mark = std::string("\n") + e.at;
            size_t at = host->text.find(mark);
            EXPECT_NE(at, std::string::npos) << e.host << " has no line " << e.at;
            if (at == std::string::npos)
                return "";
            text = host->text.substr(0, at + 1) + text + host->text.substr(at + 1);
        }
        // The README names the release build and two fixed addresses; the
        // suite runs them on this flavour's build and addresses of its own.
        const std::string build = "b=build/release\n";
        EXPECT_NE(text.find(build), std::string::npos)
            << e.name << " does not start from " << build;
        text = Replace(text, build, std::string("b=") + NAS_BINARY_DIR + "\n");
        text = Replace(Replace(text, "127.0.0.5", a), "127.0.0.6", b);
        EXPECT_EQ(text.find("127.0.0."), std::string::npos)
            << e.name << " names a fixed address other than 127.0.0.5 and 127.0.0.6:\n"
            << text;
        text = Replace(text, " &\n", std::string(" &\n") + kJobStarted);
        return "exec 2>&1\ntrap 'echo \"example: exit $? from: $BASH_COMMAND\"' ERR\n" + text +
               kEpilogue;
    }

    std::vector<Block> blocks_;
};

TEST_P(ReadmeExample, DoesWhatTheReadmeSays)
{
    const Example &e = GetParam();
    const Block *block = Find(blocks_, e.name);
    ASSERT_NE(block, nullptr) << "README.md has no block marked <!-- example: " << e.name << " -->";
    switch (e.kind) {
    case Kind::kNotRun:
        ASSERT_NE(block->text.find(std::string(e.at) + " "), std::string::npos) << block->text;
        GTEST_SKIP() << "README.md line " << block->line << ": `" << e.at
                     << "` is not run here: it " << e.why;
        break;
    case Kind::kMakeDryRun: {
        ASSERT_NE(block->text.find(std::string(e.at) + " "), std::string::npos) << block->text;
        // Nothing of a dry run is carried out; the sub-make of a `make
        // test` must not pass on its job server either.
        RunResult r =
            RunToEnd({"/usr/bin/env", "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", "make",
                      "-n", "-C", NAS_SOURCE_DIR, std::string(e.at).substr(5)});
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m,
                                      std::regex(R"(--build build/release .*--target ([a-z -]+))")))
            << r.out;
        std::istringstream targets(m[1].str());
        std::set<std::string> built;
        for (std::string t; targets >> t;)
            built.insert(t);
        for (const std::string &tool : ToolsCalled(blocks_))
            EXPECT_EQ(built.count(tool), 1u) << "the hand-run examples call " << tool << " after `"
                                             << e.at << "`, which does not build it:\n"
                                             << r.out;
        EXPECT_NE(r.out.find("\nbuild/release/tools/host/nas-host demo\n"), std::string::npos)
            << r.out;
        break;
    }
    case Kind::kHelp: {
        RunResult r = RunToEnd({NAS_HOST_BIN, "--help"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(block->text), std::string::npos)
            << "README.md line " << block->line << " is no longer what nas-host --help says:\n"
            << block->text << "\nnas-host --help:\n"
            << r.out;
        break;
    }
    case Kind::kShell:
    case Kind::kInside: {
        nas::TempDir cwd;
        const std::string a = nas::LoopbackAllocator::Next(), b = nas::LoopbackAllocator::Next();
        std::string script = Script(e, a, b);
        ASSERT_FALSE(script.empty());
        // Its own process group, so that whatever it leaves running can be
        // stopped with it.
        Child::Options o;
        o.before_exec = [] { return setpgid(0, 0) == 0; };
        o.errors = Child::Options::kInherit;
        Child c;
        ASSERT_TRUE(c.Start({"/bin/bash", "-c", "cd " + cwd.path() + " && " + script}, o));
        pid_t group = c.pid();
        std::string out = c.ReadAll(std::chrono::seconds(120));
        int status = c.Wait(std::chrono::seconds(10));
        kill(-group, SIGKILL);
        EXPECT_EQ(status, 0) << test_support::Describe(status) << "\n" << out;
        EXPECT_EQ(UnexpectedFailures(out, e.may_fail), std::vector<std::string>()) << out;
        ExpectInOrder(e.checks, out, a, b);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(Examples()),
                         [](const ::testing::TestParamInfo<Example> &info) {
                             return Replace(info.param.name, "-", "_");
                         });

// A block without a row, or a row without a block, is an example nothing
// runs: every fenced block is named, and every name has its row.
TEST(ReadmeExamples, EveryBlockIsAnExampleOfTheTable)
{
    std::vector<Block> blocks = ReadmeBlocks();
    ASSERT_FALSE(blocks.empty()) << kReadme;
    std::set<std::string> rows, marked;
    for (const Example &e : Examples())
        rows.insert(e.name);
    for (const Block &b : blocks) {
        EXPECT_FALSE(b.names.empty())
            << "README.md line " << b.line << ": a block without <!-- example: NAME --> above it";
        for (const std::string &n : b.names) {
            EXPECT_EQ(rows.count(n), 1u)
                << "README.md line " << b.line << ": " << n << " has no row in this test's table";
            EXPECT_TRUE(marked.insert(n).second) << n << " marks two blocks";
        }
    }
    for (const std::string &n : rows)
        EXPECT_EQ(marked.count(n), 1u) << n << ": no block of README.md is marked with it";
}

// The README's table of labels names every label of this build's tests.
TEST(ReadmeExamples, TheLabelTableNamesEveryLabel)
{
    RunResult r = RunToEnd({NAS_CTEST, "--test-dir", NAS_BINARY_DIR, "--print-labels"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string readme = ReadFile(kReadme);
    std::istringstream in(r.out);
    size_t labels = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 2, "  ") != 0)
            continue;
        const std::string label = line.substr(2);
        labels++;
        EXPECT_NE(readme.find("\n| `" + label + "` | "), std::string::npos)
            << "README.md's table of labels has no row for " << label;
    }
    EXPECT_GE(labels, 2u) << r.out;
}

}  // namespace
}  // namespace host_test
