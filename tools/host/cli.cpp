/*
 * Parsing and checking of the nas-host command line, and its help texts.
 */
#include "cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vixDiskLibNasPlugin.h"
#include "vix_names.h"

namespace nas_host {

namespace {

// Turns argv into a CommandLine record and supplies the help texts. ParseCommandLine walks the
// arguments once, looking words up in the tables for commands, switches and valued options, and
// notes on the way which clone-only and datastore options it saw. Check then judges the
// combination, since options may come before the command they belong to. The first problem found
// ends up as text in the record's error field; nothing here prints or exits. A request for help
// skips Check, so that it works without operands or a datastore.
struct CommandRow {
    Command command;
    const char *name;
    // Both bounds are inclusive, so equal values demand an exact count: clone takes 2 operands, no
    // more and no fewer.
    size_t min_operands, max_operands;
    const char *operands;  // for the error message
};

// Every command except kNone needs a row here, because Check uses the row it finds without a null
// test. The general help text lists the commands separately and has to be kept in step by hand.
const CommandRow kCommands[] = {
    {Command::kSupport, "support", 0, 8, "[PRIMITIVE...]"},
    {Command::kStatx, "statx", 1, 1, "FILE"},
    {Command::kReserve, "reserve", 1, 1, "FILE"},
    {Command::kClone, "clone", 2, 2, "SRC DST"},
    {Command::kDemo, "demo", 0, 0, "(no operands)"},
};

const CommandRow *FindCommand(Command c)
{
    for (const CommandRow &r : kCommands) {
        if (r.command == c)
            return &r;
    }
    return nullptr;
}

// Options without a value: a switch of the record, or a clone flag bit.
struct Flag {
    const char *option;
    // When this is null the option is a clone flag: clone_bit is added to clone_flags and the
    // option counts as clone-only. Otherwise the switch is set and clone_bit is ignored.
    bool CommandLine::*on;
    uint32_t clone_bit;
};

const Flag kFlags[] = {
    {"--json", &CommandLine::json, 0},
    {"--quick", &CommandLine::quick, 0},
    {"--guarded", nullptr, VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED},
    {"--lazy", nullptr, VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY},
    {"--dry-run", nullptr, VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN},
    {"--skip-zeroes", nullptr, VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES},
};

bool ParseNumber(const std::string &s, uint64_t *v)
{
    // Checked first because strtoull is more lenient: it skips leading blanks and accepts a sign,
    // so "-1" would come back as the largest 64-bit value.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull reports overflow through errno and never clears it, so an old value would look like
    // a failure. 18446744073709551616, one past the maximum, is refused this way.
    errno = 0;
    char *end = nullptr;
    unsigned long long n = strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *v = n;
    return true;
}

// A byte count with an optional K, M or G suffix (powers of 1024).
bool ParseSize(std::string s, uint64_t *v)
{
    uint64_t mult = 1;
    if (!s.empty()) {
        switch (s.back()) {
        case 'K':
        case 'k': mult = 1ULL << 10; break;
        case 'M':
        case 'm': mult = 1ULL << 20; break;
        case 'G':
        case 'g': mult = 1ULL << 30; break;
        default: break;
        }
        // Only a recognised suffix is removed. "K" alone leaves an empty string and "1KB" keeps
        // its letters, so ParseNumber refuses both.
        if (mult != 1)
            s.pop_back();
    }
    uint64_t n;
    // Dividing the limit avoids an overflowing product. For G the largest count is 17179869183;
    // 17179869184G would be exactly 2^64 and is refused. "1M" gives 1 * 1048576.
    if (!ParseNumber(s, &n) || n > UINT64_MAX / mult)
        return false;
    *v = n * mult;
    return true;
}

std::string Unbracketed(const std::string &s)
{
    // Strips the brackets that often surround an IPv6 address. "[ab]" becomes "ab", while "[]" has
    // nothing inside and is returned as it is.
    if (s.size() > 2 && s.front() == '[' && s.back() == ']')
        return s.substr(1, s.size() - 2);
    return s;
}

// Options that take a value, and where it goes.
struct ValueOption {
    const char *name;
    std::string CommandLine::*text;
    // Each row sets either text or ds_field and leaves the other null; the parser tests text
    // first. src matters only with ds_field and selects the source datastore instead of the main
    // one.
    std::string DatastoreArgs::*ds_field;
    bool src;
};

const ValueOption kValueOptions[] = {
    {"--plugin", &CommandLine::plugin, nullptr, false},
    {"--fs-type", &CommandLine::fs_type, nullptr, false},
    {"--server", nullptr, &DatastoreArgs::server, false},
    {"--export", nullptr, &DatastoreArgs::export_path, false},
    {"--mount", nullptr, &DatastoreArgs::mount, false},
    {"--src-server", nullptr, &DatastoreArgs::server, true},
    {"--src-export", nullptr, &DatastoreArgs::export_path, true},
    {"--src-mount", nullptr, &DatastoreArgs::mount, true},
};

// What a parsed line must satisfy for its subcommand.
std::string Check(const CommandLine &cl, const std::vector<std::string> &clone_only,
                  bool datastore_given)
{
    // ParseCommandLine has already refused kNone, so the row is there. The checks run from
    // misplaced options to operands to the datastore, and the first that fails supplies the
    // message.
    const CommandRow *row = FindCommand(cl.command);
    const char *name = CommandName(cl.command);
    // The list is in the order typed, so "statx --lazy --guarded FILE" is answered with a
    // complaint about --lazy.
    if (cl.command != Command::kClone && !clone_only.empty())
        return clone_only.front() + " is an option of clone, not of " + name;
    if (cl.command != Command::kDemo && cl.quick)
        return std::string("--quick is an option of demo, not of ") + name;
    if (cl.command == Command::kDemo) {
        // This also covers --fs-type and --timeout-ms, which count as datastore options; --plugin
        // does not, so demo accepts it.
        if (datastore_given)
            return "demo starts its own appliances and datastores; it takes no datastore options";
        if (cl.json)
            return "demo has no --json output";
    }
    if (cl.operands.size() < row->min_operands || cl.operands.size() > row->max_operands)
        return std::string(name) + " takes " + row->operands;
    // demo has no datastore in its record, so it has to leave before the required options are
    // tested.
    if (cl.command == Command::kDemo)
        return "";
    struct Need {
        // A reference into cl, which outlives the table, so no string is copied.
        const std::string &value;
        const char *what;
    };
    const Need needs[] = {
        {cl.ds.server, "--server ADDR (the appliance)"},
        {cl.ds.export_path, "--export PATH (the export on the appliance)"},
        {cl.ds.mount, "--mount DIR (the host's mount point of the export)"},
    };
    for (const Need &n : needs) {
        if (n.value.empty())
            return std::string(name) + " needs " + n.what;
    }
    if (cl.src.given()) {
        if (cl.command != Command::kClone)
            return std::string(
                       "--src-server, --src-export and --src-mount are options of clone, not of ") +
                   name;
        // The parser refuses empty values for these options, so an empty field means that the
        // option was left out.
        if (cl.src.server.empty() || cl.src.export_path.empty() || cl.src.mount.empty())
            return "--src-server, --src-export and --src-mount go together";
    }
    if (cl.command == Command::kSupport) {
        // The number is discarded: this only tests that each operand can be read, and the operands
        // stay as text in the record.
        uint32_t id;
        for (const std::string &p : cl.operands) {
            if (!ParsePrimitive(p, &id))
                return "unknown primitive '" + p + "' (clonefile, resvspace, statx, or a number)";
        }
    }
    return "";
}

}  // namespace

const char *CommandName(Command command)
{
    const CommandRow *row = FindCommand(command);
    // kNone has no row and gets the program's own name.
    return row != nullptr ? row->name : "nas-host";
}

bool ParsePrimitive(const std::string &text, uint32_t *id)
{
    static const struct {
        const char *name;
        uint32_t id;
    } names[] = {
        {"clonefile", VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE},
        {"resvspace", VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE},
        {"statx", VIXDISKLIB_NASPLUGIN_PRIM_STATX},
        {"invalid", VIXDISKLIB_NASPLUGIN_PRIM_INVALID},
    };
    for (const auto &n : names) {
        if (strcasecmp(text.c_str(), n.name) == 0) {
            *id = n.id;
            return true;
        }
    }
    uint64_t v;
    // Ten characters are "0x" and eight digits, at most 0xffffffff, so the cast below loses
    // nothing. A bare "0x" fails here and again as a decimal number.
    if (text.compare(0, 2, "0x") == 0 && text.size() > 2 &&
        text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos &&
        text.size() <= 10) {
        *id = static_cast<uint32_t>(strtoull(text.c_str() + 2, nullptr, 16));
        return true;
    }
    // The range test comes before the narrowing: 4294967296 is refused instead of turning into 0.
    if (ParseNumber(text, &v) && v <= UINT32_MAX) {
        *id = static_cast<uint32_t>(v);
        return true;
    }
    return false;
}

CommandLine ParseCommandLine(int argc, const char *const *argv)
{
    CommandLine cl;
    std::vector<std::string> clone_only;
    bool datastore_given = false, options_done = false;
    bool have_command = false;
    // Returns a copy of the record as filled so far, so a caller has to look at error before it
    // uses the other fields.
    auto fail = [&](const std::string &why) {
        cl.error = why;
        return cl;
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An empty argument and a lone "-" are shorter than 2 characters and count as plain words,
        // as does everything after "--".
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (!have_command) {
                have_command = true;
                // Clearing have_command lets the next word name the command, so "help clone" gives
                // the same record as "clone --help". Once a command has been read, "help" is an
                // ordinary operand.
                if (arg == "help") {
                    cl.help = true;
                    have_command = false;
                    continue;
                }
                const CommandRow *found = nullptr;
                for (const CommandRow &r : kCommands) {
                    if (arg == r.name)
                        found = &r;
                }
                if (found == nullptr)
                    return fail("unknown command '" + arg + "'");
                cl.command = found->command;
            } else {
                cl.operands.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        bool inline_value = false;
        // Split at the first '=' only, so "--export=/a=b" gives the value "/a=b".
        // "--update-bytes=4M" goes on as "--update-bytes" with "4M" held in value.
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        // Without an inline value this consumes the next argument by advancing the loop's own
        // index. That argument is taken whatever it looks like, so a value may begin with a dash.
        auto take = [&](std::string *out) {
            if (inline_value) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        // Parsing goes on, so a command named later still selects its help text, and an unknown
        // option later on is still an error.
        if (arg == "-h" || arg == "--help") {
            cl.help = true;
            continue;
        }
        bool matched = false;
        for (const Flag &f : kFlags) {
            if (arg != f.option)
                continue;
            if (inline_value)
                return fail(arg + " takes no value");
            if (f.on != nullptr) {
                cl.*f.on = true;
            } else {
                cl.clone_flags |= f.clone_bit;
                clone_only.push_back(arg);
            }
            // The continue statements inside the table loop affect that loop only; this carries
            // the match out to the argument loop.
            matched = true;
        }
        if (matched)
            continue;
        for (const ValueOption &o : kValueOptions) {
            if (arg != o.name)
                continue;
            std::string v;
            // Both "--server=" and a --server at the end of the line are refused here, so a stored
            // value is never empty.
            if (!take(&v) || v.empty())
                return fail(arg + " needs a value");
            if (o.text != nullptr) {
                cl.*o.text = v;
            } else {
                DatastoreArgs &ds = o.src ? cl.src : cl.ds;
                ds.*o.ds_field = o.ds_field == &DatastoreArgs::server ? Unbracketed(v) : v;
            }
            // Rows that fill a datastore field have a null text, which differs from the plugin
            // member, so they count, and so does --fs-type. Only --plugin leaves the mark
            // unchanged.
            datastore_given |= o.text != &CommandLine::plugin;
            matched = true;
        }
        if (matched)
            continue;
        // Handled outside the table because their values are stored as numbers. An empty inline
        // value passes take() and is refused by the number parsers.
        if (arg == "--timeout-ms" || arg == "--update-bytes") {
            std::string v;
            if (!take(&v))
                return fail(arg + " needs a value");
            if (arg == "--timeout-ms") {
                if (!ParseNumber(v, &cl.timeout_ms))
                    return fail("bad --timeout-ms '" + v + "': a number of milliseconds");
                datastore_given = true;
            } else {
                if (!ParseSize(v, &cl.update_bytes))
                    return fail("bad --update-bytes '" + v +
                                "': a byte count such as 1048576 or 1M");
                clone_only.push_back(arg);
            }
            continue;
        }
        return fail("unknown option '" + arg + "'");
    }
    // Comes before the test for a missing command, so that a bare --help returns kNone, which
    // selects the general text.
    if (cl.help)
        return cl;
    if (cl.command == Command::kNone)
        return fail("no command given (support, statx, reserve, clone or demo)");
    cl.error = Check(cl, clone_only, datastore_given);
    return cl;
}

std::string HelpText(Command command)
{
    // Shared by every text except demo's, so that a datastore option is described in one place.
    static const char kDatastore[] =
        "Datastore (the one the host names; every FILE is a host path under --mount):\n"
        "  --server ADDR        the appliance: host name, IPv4 or IPv6 address\n"
        "  --export PATH        the export path on the appliance (e.g. /vol/ds1)\n"
        "  --mount DIR          the host's local mount point of that export\n"
        "                       (e.g. /vmfs/volumes/ds1); nothing is read there\n"
        "  --fs-type TYPE       NFS (default) or NFS41; other values are passed on,\n"
        "                       for the plugin to refuse\n"
        "  --timeout-ms N       the session time-out handed to the plugin; the plugin\n"
        "                       records it and keeps its own fixed call time-out\n"
        "\n"
        "General:\n"
        "  --plugin PATH        the plugin .so (default: the one built beside nas-host)\n"
        "  --json               one JSON object per line for each event and a final\n"
        "                       result object (\"event\":\"result\"), for scripts\n"
        "  -h, --help           this text; 'nas-host COMMAND --help' for a command\n";
    std::string out;
    // The texts are written by hand and not built from the option tables, so a new or changed
    // option has to be edited here as well. Having no default case lets a compiler warn about a
    // command without a text.
    switch (command) {
    case Command::kNone:
        out = "Usage: nas-host [OPTIONS] COMMAND [ARGS]\n"
              "Loads the NAS plugin as the virtualisation host does (dlopen, the one entry\n"
              "point VixDiskLibPlugin_EntryPoint) and drives it against an appliance.\n"
              "\n"
              "Commands:\n"
              "  support [PRIMITIVE...]  ask which primitives the plugin supports\n"
              "  statx FILE              total, allocated and unique bytes of FILE\n"
              "  reserve FILE            reserve the whole space of FILE\n"
              "  clone SRC DST           clone SRC to a new file DST on the appliance\n"
              "  demo                    every primitive against embedded appliances\n"
              "\n"
              "Options may come before or after the command.\n"
              "\n";
        out += kDatastore;
        out += "\n";
        // Only the general text carries the full list of exit statuses; the demo text below refers
        // back to it.
        out += ExitStatusHelp();
        out += "\n"
               "Examples (an appliance exporting /vol/ds1 on 127.0.0.5):\n"
               "  nas-host demo\n"
               "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 support\n"
               "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
               "      statx /vmfs/volumes/ds1/disk.vmdk\n"
               "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
               "      clone /vmfs/volumes/ds1/disk.vmdk /vmfs/volumes/ds1/copy.vmdk\n";
        break;
    case Command::kSupport:
        out = "Usage: nas-host [DATASTORE OPTIONS] support [PRIMITIVE...]\n"
              "Opens a session and asks SupportStatus for each PRIMITIVE (default: clonefile,\n"
              "resvspace and statx). A PRIMITIVE is one of those names, invalid, or a number\n"
              "(decimal or 0x hex) to see how the plugin answers an unknown one. Nothing is\n"
              "sent to the appliance beyond the session's connection.\n"
              "\n";
        out += kDatastore;
        out +=
            "\nExample:\n"
            "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 support\n";
        break;
    case Command::kStatx:
        out = "Usage: nas-host [DATASTORE OPTIONS] statx FILE\n"
              "Runs the STATX primitive on FILE (a host path under --mount) and prints the\n"
              "total, allocated and unique bytes as the host receives them.\n"
              "\n";
        out += kDatastore;
        out += "\nExample:\n"
               "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
               "      statx /vmfs/volumes/ds1/disk.vmdk\n";
        break;
    case Command::kReserve:
        out = "Usage: nas-host [DATASTORE OPTIONS] reserve FILE\n"
              "Runs the RESVSPACE primitive on FILE: the appliance reserves its whole size.\n"
              "The plugin reports the file's size once, after the reservation.\n"
              "\n";
        out += kDatastore;
        out += "\nExample:\n"
               "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
               "      reserve /vmfs/volumes/ds1/disk-flat.vmdk\n";
        break;
    case Command::kClone:
        out = "Usage: nas-host [DATASTORE OPTIONS] clone [CLONE OPTIONS] SRC DST\n"
              "Runs the CLONEFILE primitive: the appliance copies SRC to the new file DST\n"
              "itself. DST is a host path under --mount; SRC is under --src-mount when a\n"
              "source datastore is given, else under --mount. The size of SRC is read first\n"
              "(STATX) so that the progress shows a percentage. On a terminal a bar is\n"
              "redrawn in place; otherwise one line per report.\n"
              "\n"
              "Ctrl-C answers \"cancel\" to the plugin's next progress report and waits for the\n"
              "plugin to end the copy cleanly (exit status 130); a second Ctrl-C does not\n"
              "kill nas-host in the middle of the call. A copy the appliance does at once\n"
              "(synchronous), or one run with --update-bytes 0, has no progress report to\n"
              "answer and runs to its end.\n"
              "\n"
              "Clone options:\n"
              "  --guarded            the clone fails if DST exists (GUARDED)\n"
              "  --lazy               LAZY\n"
              "  --dry-run            only check that the datastores can be reached (DRYRUN)\n"
              "  --skip-zeroes        SKIPZEROES\n"
              "  --update-bytes N     report after more than N bytes copied (default 1M;\n"
              "                       K, M, G suffixes; 0: no reports, no cancelling)\n"
              "\n"
              "Source datastore (a clone from another datastore; all three together):\n"
              "  --src-server ADDR    the source appliance\n"
              "  --src-export PATH    its export path\n"
              "  --src-mount DIR      the host's mount point of the source export\n"
              "\n";
        // Follows the clone and source options, since a clone still needs the main datastore: that
        // is where DST lies.
        out += kDatastore;
        out +=
            "\nExamples:\n"
            "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
            "      clone --guarded /vmfs/volumes/ds1/disk.vmdk /vmfs/volumes/ds1/copy.vmdk\n"
            "  nas-host --server 127.0.0.6 --export /vol/ds2 --mount /vmfs/volumes/ds2 \\\n"
            "      --src-server 127.0.0.5 --src-export /vol/ds1 --src-mount /vmfs/volumes/ds1 \\\n"
            "      clone /vmfs/volumes/ds1/disk.vmdk /vmfs/volumes/ds2/disk.vmdk\n";
        break;
    case Command::kDemo:
        // Leaves out the datastore block because Check refuses those options for demo, and
        // describes --plugin again because that block is where the other texts mention it.
        out = "Usage: nas-host demo [--plugin PATH] [--quick]\n"
              "Starts an embedded appliance on a free loopback address with a temporary\n"
              "export, makes a sparse sample disk of a few GiB with some data in it, and\n"
              "through the plugin runs SupportStatus, STATX, a background clone paced so that\n"
              "its progress can be watched, STATX of the clone, RESVSPACE of a second file\n"
              "and a clone across two datastores on a second appliance; then prints a\n"
              "summary (results, bytes, time, round trips) and removes what it made.\n"
              "Ctrl-C stops it after the step under way (a clone is cancelled).\n"
              "\n"
              "  --quick              small files and a fast pace (for tests)\n"
              "  --plugin PATH        the plugin .so (default: the one built beside nas-host)\n"
              "\n"
              "Exit status: 0 when every step answered VIX_OK; 12 when port 2049 is taken on\n"
              "every loopback address or the files cannot be made; 130 after Ctrl-C; else\n"
              "that of the first failing step (see nas-host --help).\n"
              "\n"
              "Example:\n"
              "  nas-host demo\n";
        break;
    }
    return out;
}

}  // namespace nas_host
