/*
 * Parsing and checking of the nas-host command line, and its help texts.
 */
#include "cli.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "vixDiskLibNasPlugin.h"
#include "vix_names.h"

namespace nas_host {

namespace {

using command_line::ParseNumber;
using command_line::ParseSize;

// The help listings of the flag table. The lists also say what a flag is:
// one of kCloneOptions is an option of clone alone, and one of
// kDatastoreOptions or kSourceOptions names a datastore (which demo refuses).
enum : unsigned {
    // Separate bits, so one row can sit in several listings: --plugin carries both kGeneralOptions
    // and kDemoOptions. 0 is no list here, because HelpListing and FlagNames take it to mean every
    // row.
    kDatastoreOptions = 1u << 0,
    kGeneralOptions = 1u << 1,
    kCloneOptions = 1u << 2,
    kSourceOptions = 1u << 3,
    // ParseCommandLine does not test this bit to refuse an option outside demo, since --plugin
    // carries it too and is valid with other commands; Check looks at cl.quick instead.
    kDemoOptions = 1u << 4,
    kDoctorOptions = 1u << 5,
};
// HelpEntry counts its two leading blanks in the column: "  --server ADDR" is 15 characters, so 8
// blanks follow it.
constexpr size_t kFlagColumn = 23;     // where a flag's help starts
// "  support [PRIMITIVE...]" is 24 characters, which leaves two blanks before its summary.
// nas-docs finds the end of an entry's term by two blanks in a row, so a smaller column would
// merge the two in the manual page.
constexpr size_t kCommandColumn = 26;  // where a command's summary starts

// The --help of a command: its usage and description, the listings of the
// flag table it shows, and what follows them (examples).
struct CommandHelp {
    // Must start with "Usage: ": nas-docs takes the rest of that line into the synopsis and drops
    // the line from the body.
    const char *intro;
    // Shown in this order. Slots left out are 0 and must be skipped by readers, as 0 would select
    // the whole flag table. BashCompletion also takes the flags it offers after the command from
    // here.
    unsigned listings[4];
    // Lines under a heading that starts with "Example" are laid out verbatim in the manual page,
    // provided they are indented.
    const char *closing;
};

// The primitive names here are written by hand and have to follow kPrimitiveNames.
const CommandHelp kSupportHelp = {
    "Usage: nas-host [DATASTORE OPTIONS] support [PRIMITIVE...]\n"
    "Opens a session and asks SupportStatus for each PRIMITIVE (default: clonefile,\n"
    "resvspace and statx). A PRIMITIVE is one of those names, invalid, or a number\n"
    "(decimal or 0x hex) to see how the plugin answers an unknown one. Nothing is\n"
    "sent to the appliance beyond the session's connection: the answers say what the\n"
    "plugin offers; 'nas-host doctor' checks what the datastore can do.\n",
    {kDatastoreOptions, kGeneralOptions},
    "Example:\n"
    "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 support\n"};

const CommandHelp kStatxHelp = {
    "Usage: nas-host [DATASTORE OPTIONS] statx FILE\n"
    "Runs the STATX primitive on FILE (a host path under --mount) and prints the\n"
    "total, allocated and unique bytes as the host receives them.\n",
    {kDatastoreOptions, kGeneralOptions},
    "Example:\n"
    "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
    "      statx /vmfs/volumes/ds1/disk.vmdk\n"};

const CommandHelp kReserveHelp = {
    "Usage: nas-host [DATASTORE OPTIONS] reserve FILE\n"
    "Runs the RESVSPACE primitive on FILE: the appliance reserves its whole size.\n"
    "The plugin reports the file's size once, after the reservation.\n",
    {kDatastoreOptions, kGeneralOptions},
    "Example:\n"
    "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
    "      reserve /vmfs/volumes/ds1/disk-flat.vmdk\n"};

// The one command that fills all four listing slots; a further list would need a larger array in
// CommandHelp.
const CommandHelp kCloneHelp = {
    "Usage: nas-host [DATASTORE OPTIONS] clone [CLONE OPTIONS] SRC DST\n"
    "Runs the CLONEFILE primitive: the appliance copies SRC to the new file DST\n"
    "itself. DST is a host path under --mount; SRC is under --src-mount when a\n"
    "source datastore is given, else under --mount. The size of SRC is read first\n"
    "(STATX) so that the progress shows a percentage. When standard error is a\n"
    "terminal (or with --progress) a bar is redrawn there in place, fitted to the\n"
    "terminal's width, with the rate and the time left; otherwise one line per\n"
    "report on standard output.\n"
    "\n"
    "Ctrl-C, SIGTERM, SIGHUP and a closed standard output or error (a pipe's reader\n"
    "gone) answer \"cancel\" to the plugin's next progress report; nas-host waits\n"
    "for the plugin to end the copy cleanly, then exits with 128 + the signal's\n"
    "number (130, 143, 129; 141 for the closed output); a second signal does not\n"
    "kill nas-host in the middle of the call. A copy the appliance does at once\n"
    "(synchronous), or one run with --update-bytes 0, has no progress report to\n"
    "answer and runs to its end. After a failed or cancelled clone, a destination\n"
    "left on the appliance is named with its size (a partial copy).\n",
    {kCloneOptions, kSourceOptions, kDatastoreOptions, kGeneralOptions},
    "Examples:\n"
    "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
    "      clone --guarded /vmfs/volumes/ds1/disk.vmdk /vmfs/volumes/ds1/copy.vmdk\n"
    "  nas-host --server 127.0.0.6 --export /vol/ds2 --mount /vmfs/volumes/ds2 \\\n"
    "      --src-server 127.0.0.5 --src-export /vol/ds1 --src-mount /vmfs/volumes/ds1 \\\n"
    "      clone /vmfs/volumes/ds1/disk.vmdk /vmfs/volumes/ds2/disk.vmdk\n"};

// Shows the source options because Check accepts a source datastore with doctor as well as with
// clone.
const CommandHelp kDoctorHelp = {
    "Usage: nas-host [DATASTORE OPTIONS] doctor [--file FILE] [--probe-timeout-ms N]\n"
    "Checks what the datastore can do, in order, one line each with what was\n"
    "measured and, when a check fails, what to do: the server name resolves (every\n"
    "address); TCP port 2049 accepts; program 400010 version 1 answers NULL; a\n"
    "client identity is set and confirmed; the export path, component by\n"
    "component; the mount point fits the export; the attributes the primitives\n"
    "use; the copy operations (probes on the export root that change nothing);\n"
    "with --file, STATX of FILE through the plugin; the round trip (20 NULL calls).\n"
    "With --src-server, --src-export and --src-mount both datastores are checked,\n"
    "and the source is asked to expect a copy to the destination (withdrawn at once).\n"
    "Nothing is left on the appliance but one confirmed client ID without state.\n",
    {kDoctorOptions, kSourceOptions, kDatastoreOptions, kGeneralOptions},
    "Exit status: 0 when every check passes, else the first failure's class:\n"
    "4 name, connection or RPC; 5 the export path; 7 authentication; 9 attributes\n"
    "or copy operations missing; 11 a path outside the mount point (see nas-host --help).\n"
    "\n"
    "Example:\n"
    "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
    "      doctor --file /vmfs/volumes/ds1/disk.vmdk\n"};

// Without kGeneralOptions, --help is missing from the flags this listing yields, so BashCompletion
// adds it by hand.
const CommandHelp kDemoHelp = {
    "Usage: nas-host demo [--plugin PATH] [--quick]\n"
    "Starts two appliances, each a nas-appliance process (the one beside nas-host)\n"
    "on a free loopback address with a temporary export, makes a sparse sample\n"
    "disk of a few GiB with some data in it, and through the plugin runs\n"
    "SupportStatus, STATX, a background clone paced so that its progress can be\n"
    "watched, STATX of the clone, RESVSPACE of a second file and a clone across\n"
    "the two datastores, which the second appliance pulls from the first over the\n"
    "network; then prints a summary (results, bytes, time, round trips) and\n"
    "removes what it made.\n"
    "Ctrl-C stops it after the step under way (a clone is cancelled).\n",
    {kDemoOptions},
    "Exit status: 0 when every step answered VIX_OK; 12 when port 2049 is taken on\n"
    "every loopback address or the files cannot be made; 130 after Ctrl-C; else\n"
    "that of the first failing step (see nas-host --help).\n"
    "\n"
    "Example:\n"
    "  nas-host demo\n"};

// What statx prints, and why allocated and unique can look odd.
const char kStatxFigures[] =
    "STATX figures (statx, doctor --file), as the host receives them:\n"
    "  total      the file's size in bytes.\n"
    "  allocated  the space the appliance says the file uses, kept below total for\n"
    "             a file without reservation: when that space is not smaller than\n"
    "             the size (blocks round a small or full file up), total less 4096\n"
    "             is shown instead (total less 1 up to 4096 bytes).\n"
    "  unique     the appliance's figure unchanged, so it may exceed total.\n"
    "A file with its space reserved shows total in all three.\n";

// One command, as the parser, the operand check, the help and the completion see it.
// ParseCommandLine finds a row by name, the rest by its enum value through FindCommand.
struct CommandRow {
    Command command;
    const char *name;
    // Both bounds are inclusive: 2 and 2 for clone means exactly SRC and DST.
    size_t min_operands, max_operands;
    // Empty, not null, for a command without operands: Check and CommandListing read its first
    // character to tell.
    const char *operands;  // in the list of commands and the error message
    const char *summary;   // in the list of commands
    // Must be set in each row; HelpText and BashCompletion follow it without a null check.
    const CommandHelp *help;
};

// The order of the rows is the order in the help and in the completion. Command::kNone has no row,
// which is how HelpText recognises the main help. The command names in the two error messages of
// ParseCommandLine are written out by hand, so a new row means editing those as well.
const CommandRow kCommands[] = {
    {Command::kSupport, "support", 0, 8, "[PRIMITIVE...]",
     "ask which primitives the plugin supports", &kSupportHelp},
    {Command::kStatx, "statx", 1, 1, "FILE", "total, allocated and unique bytes of FILE",
     &kStatxHelp},
    {Command::kReserve, "reserve", 1, 1, "FILE", "reserve the whole space of FILE", &kReserveHelp},
    {Command::kClone, "clone", 2, 2, "SRC DST", "clone SRC to a new file DST on the appliance",
     &kCloneHelp},
    {Command::kDoctor, "doctor", 0, 0, "", "check what the datastore can do, layer by layer",
     &kDoctorHelp},
    {Command::kDemo, "demo", 0, 0, "", "every primitive against two appliances of its own",
     &kDemoHelp},
};

// The primitives that support takes by name.
const struct PrimitiveName {
    const char *name;
    uint32_t id;
} kPrimitiveNames[] = {
    {"clonefile", VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE},
    {"resvspace", VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE},
    {"statx", VIXDISKLIB_NASPLUGIN_PRIM_STATX},
    {"invalid", VIXDISKLIB_NASPLUGIN_PRIM_INVALID},
};

// Null for a value without a row, such as Command::kNone. Check uses the result unchecked, which
// holds because ParseCommandLine turns kNone away before calling it.
const CommandRow *FindCommand(Command c)
{
    for (const CommandRow &r : kCommands) {
        if (r.command == c)
            return &r;
    }
    return nullptr;
}

// "[::1]" becomes "::1", so an IPv6 address may be written with or without brackets. Only a
// matching outer pair goes, and "[]" stays as it is because nothing would be left inside.
std::string Unbracketed(const std::string &s)
{
    if (s.size() > 2 && s.front() == '[' && s.back() == ']')
        return s.substr(1, s.size() - 2);
    return s;
}

// The parse in progress.
struct Parser {
    // Handlers write their results here. The struct has to stay copyable, since Needs runs a
    // handler on a copy.
    CommandLine cl;
};

using Flag = command_line::Flag<Parser>;

// A value a flag must not leave empty.
bool Text(std::string *field, const std::string &v)
{
    // Happens with "--server=" or an empty argument. The handler gives no reason, so
    // ParseCommandLine falls back on the message from Needs.
    if (v.empty())
        return false;
    *field = v;
    return true;
}

// Returns true so that a handler can be the single call; giving a switch twice changes nothing.
bool Switch(bool *field)
{
    *field = true;
    return true;
}

// The bit is a template argument, so each instance is a plain function that fits Flag::handle
// without a capture.
template <uint32_t kBit> bool CloneFlag(Parser &p, const std::string &, std::string *)
{
    // ORed in, so --guarded and --lazy together set both bits, in whichever order they come.
    p.cl.clone_flags |= kBit;
    return true;
}

// A named function, unlike the lambdas of the other switches, because ParseCommandLine compares a
// row's handler with it to let "--help=x" through.
bool AskHelp(Parser &p, const std::string &, std::string *)
{
    p.cl.help = true;
    return true;
}

// Every option with its help, listed by the lists it belongs to. A handler
// that refuses a value without saying why means it needs one.
const Flag kFlags[] = {
    {nullptr, nullptr,
     "Datastore (the one the host names; every FILE is a host path under --mount):", nullptr,
     nullptr, kDatastoreOptions},
    {"--server", "ADDR", "the appliance: host name, IPv4 or IPv6 address",
     [](Parser &p, const std::string &v, std::string *) {
         return Text(&p.cl.ds.server, Unbracketed(v));
     },
     nullptr, kDatastoreOptions},
    {"--export", "PATH", "the export path on the appliance (e.g. /vol/ds1)",
     [](Parser &p, const std::string &v, std::string *) { return Text(&p.cl.ds.export_path, v); },
     nullptr, kDatastoreOptions},
    {"--mount", "DIR",
     "the host's local mount point of that export\n(e.g. /vmfs/volumes/ds1); nothing is read there",
     [](Parser &p, const std::string &v, std::string *) { return Text(&p.cl.ds.mount, v); },
     nullptr, kDatastoreOptions},
    {"--fs-type", "TYPE",
     "NFS (default) or NFS41; other values are passed on,\nfor the plugin to refuse",
     [](Parser &p, const std::string &v, std::string *) { return Text(&p.cl.fs_type, v); }, nullptr,
     kDatastoreOptions, "NFS NFS41"},
    {"--timeout-ms", "N",
     "the session time-out handed to the plugin; the plugin\n"
     "records it and keeps its own fixed call time-out",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "a number of milliseconds";
         // The reason is set before the parse, even if the value turns out good: the caller reads
         // it only after a refusal, and Needs gets its wording by passing an empty value. Handlers
         // write through `why` unchecked, so it must never be null.
         return ParseNumber(v, &p.cl.timeout_ms);
     },
     nullptr, kDatastoreOptions},
    // Listed with demo only, before --plugin.
    {"--quick", nullptr, "small files and a fast pace (for tests)",
     [](Parser &p, const std::string &, std::string *) { return Switch(&p.cl.quick); }, nullptr,
     kDemoOptions},
    {nullptr, nullptr, "General:", nullptr, nullptr, kGeneralOptions},
    {"--plugin", "PATH", "the plugin .so (default: the one installed or built\nwith nas-host)",
     [](Parser &p, const std::string &v, std::string *) { return Text(&p.cl.plugin, v); }, nullptr,
     kGeneralOptions | kDemoOptions},
    {"--json", nullptr,
     "one JSON object per line for each event and a final\n"
     "result object (\"event\":\"result\"), for scripts",
     [](Parser &p, const std::string &, std::string *) { return Switch(&p.cl.json); }, nullptr,
     kGeneralOptions},
    {"--quiet", nullptr, "no progress bar and no line about a long wait",
     [](Parser &p, const std::string &, std::string *) { return Switch(&p.cl.quiet); }, "-q",
     kGeneralOptions},
    {"--progress", nullptr,
     "the bar on standard error even when it is no terminal\n(it is drawn there on a terminal)",
     [](Parser &p, const std::string &, std::string *) { return Switch(&p.cl.progress); }, nullptr,
     kGeneralOptions},
    {"--no-diagnose", nullptr, "after a failed primitive, no look at the appliance\nfor the cause",
     [](Parser &p, const std::string &, std::string *) { return Switch(&p.cl.no_diagnose); },
     nullptr, kGeneralOptions},
    {"--help", nullptr, "this text; 'nas-host COMMAND --help' for a command", AskHelp, "-h",
     kGeneralOptions},
    {"--version", nullptr, "the version of nas-host (and of the plugin built with it)",
     [](Parser &p, const std::string &, std::string *) { return Switch(&p.cl.version); }, nullptr,
     kGeneralOptions},
    {nullptr, nullptr, "Doctor options:", nullptr, nullptr, kDoctorOptions},
    {"--file", "FILE", "also STATX FILE (a host path) through the plugin",
     [](Parser &p, const std::string &v, std::string *) { return Text(&p.cl.file, v); }, nullptr,
     kDoctorOptions},
    {"--probe-timeout-ms", "N", "the bound of each of doctor's own calls (default 5000)",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "a number of milliseconds, at least 1";
         // The order matters: the field holds the new number only once ParseNumber has succeeded.
         // A 0 is stored and then refused, which ends the parse.
         return ParseNumber(v, &p.cl.probe_timeout_ms) && p.cl.probe_timeout_ms > 0;
     },
     nullptr, kDoctorOptions},
    {nullptr, nullptr, "Clone options:", nullptr, nullptr, kCloneOptions},
    {"--guarded", nullptr, "the clone fails if DST exists (GUARDED)",
     CloneFlag<VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED>, nullptr, kCloneOptions},
    {"--lazy", nullptr,
     "an ordinary clone within one datastore; refused\n"
     "(VIX_E_NOT_SUPPORTED) with a source datastore (LAZY)",
     CloneFlag<VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY>, nullptr, kCloneOptions},
    {"--dry-run", nullptr,
     "only reach and mount the datastores: nothing is\n"
     "copied and no file is checked (DRYRUN)",
     CloneFlag<VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN>, nullptr, kCloneOptions},
    {"--skip-zeroes", nullptr,
     "handed to the plugin, which ignores it: the copy is\n"
     "the same as without (SKIPZEROES)",
     CloneFlag<VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES>, nullptr, kCloneOptions},
    {"--update-bytes", "N",
     "report after more than N bytes copied (default 1M;\n"
     "K, M, G suffixes; 0: no reports, no cancelling)",
     [](Parser &p, const std::string &v, std::string *why) {
         *why = "a byte count such as 1048576 or 1M";
         // "2M" gives 2 * 1048576 = 2097152. 0 is accepted here, unlike for --probe-timeout-ms,
         // because it has a meaning of its own: no reports.
         return ParseSize(v, &p.cl.update_bytes);
     },
     nullptr, kCloneOptions},
    {nullptr, nullptr, "Source datastore (a clone from another datastore; all three together):",
     nullptr, nullptr, kSourceOptions},
    {"--src-server", "ADDR", "the source appliance",
     [](Parser &p, const std::string &v, std::string *) {
         return Text(&p.cl.src.server, Unbracketed(v));
     },
     nullptr, kSourceOptions},
    {"--src-export", "PATH", "its export path",
     [](Parser &p, const std::string &v, std::string *) { return Text(&p.cl.src.export_path, v); },
     nullptr, kSourceOptions},
    {"--src-mount", "DIR", "the host's mount point of the source export",
     [](Parser &p, const std::string &v, std::string *) { return Text(&p.cl.src.mount, v); },
     nullptr, kSourceOptions},
};

// A value missing or empty: what the flag takes, as its handler names it for
// a value it refuses (tried on a scratch copy), else its help text.
std::string Needs(const Flag &f, const Parser &p)
{
    // The handler may store into its field, and the real parse must not change while a message is
    // being built.
    Parser scratch = p;
    std::string what;
    // The result is ignored: the handlers that take a value refuse an empty one, and only the
    // reason they leave is wanted. --timeout-ms gives "--timeout-ms needs N (a number of
    // milliseconds)"; --server leaves none, so its help text is used.
    f.handle(scratch, "", &what);
    if (what.empty()) {
        // Help texts may break over lines; the error message has to stay on one.
        for (const char *c = f.help; *c; ++c)
            what += *c == '\n' ? ' ' : *c;
    }
    return std::string(f.name) + " needs " + (f.arg ? f.arg : "a value") + " (" + what + ")";
}

// `list` must not be 0, which would print the whole table.
std::string Listing(unsigned list) { return command_line::HelpListing(kFlags, list, kFlagColumn); }

std::string CommandListing()
{
    // nas-docs looks for this exact heading and reads the command names from the lines indented by
    // two blanks below it, up to the next empty line or heading. Changing the text would drop the
    // commands from the manual page.
    std::string s = "Commands:\n";
    // Empty operands are passed as null so that HelpEntry adds no blank after the name.
    for (const CommandRow &r : kCommands)
        s += command_line::HelpEntry(nullptr, r.name, *r.operands ? r.operands : nullptr, r.summary,
                                     kCommandColumn);
    return s;
}

// Help blocks, a blank line between each two.
std::string Blocks(const std::vector<std::string> &blocks)
{
    // Each block has to end with its own newline; the one put between blocks then makes the blank
    // line.
    std::string s;
    for (const std::string &b : blocks)
        s += (s.empty() ? "" : "\n") + b;
    return s;
}

// What a parsed line must satisfy for its subcommand.
std::string Check(const CommandLine &cl, const std::vector<std::string> &clone_only,
                  const std::vector<std::string> &doctor_only, bool datastore_given)
{
    // Not null here: the caller has already refused a line without a command. The checks run from
    // the misplaced option to the operand count to the missing datastore, and the first failure is
    // the message; an empty string means the line is good.
    const CommandRow *row = FindCommand(cl.command);
    const char *name = CommandName(cl.command);
    // The list holds the options as typed, in order, so the message names the first one that is
    // out of place.
    if (cl.command != Command::kClone && !clone_only.empty())
        return clone_only.front() + " is an option of clone, not of " + name;
    if (cl.command != Command::kDoctor && !doctor_only.empty())
        return doctor_only.front() + " is an option of doctor, not of " + name;
    if (cl.command != Command::kDemo && cl.quick)
        return std::string("--quick is an option of demo, not of ") + name;
    if (cl.command == Command::kDemo) {
        // Tested by a flag set during the parse and not by looking at the fields, so that
        // "--fs-type NFS" is refused too, although it names no server, export or mount.
        if (datastore_given)
            return "demo starts its own appliances and datastores; it takes no datastore options";
        if (cl.json)
            return "demo has no --json output";
    }
    // Gives "statx takes FILE" or "doctor takes (no operands)"; support accepts up to 8 operands
    // and fails on the ninth.
    if (cl.operands.size() < row->min_operands || cl.operands.size() > row->max_operands)
        return std::string(name) + " takes " + (*row->operands ? row->operands : "(no operands)");
    // Must come before the datastore check below, which demo could never pass.
    if (cl.command == Command::kDemo)
        return "";
    struct Need {
        // Refers to a field of `cl` without copying it, which is sound as the array lives only as
        // long as this call.
        const std::string &value;
        const char *what;
    };
    const Need needs[] = {
        {cl.ds.server, "--server ADDR (the appliance)"},
        {cl.ds.export_path, "--export PATH (the export on the appliance)"},
        {cl.ds.mount, "--mount DIR (the host's mount point of the export)"},
    };
    // Reports only the first one missing, in the order server, export, mount.
    for (const Need &n : needs) {
        if (n.value.empty())
            return std::string(name) + " needs " + n.what;
    }
    if (cl.src.given()) {
        // The command is checked before completeness, so that statx with --src-server alone is
        // told the option does not belong there, not asked for the other two.
        if (cl.command != Command::kClone && cl.command != Command::kDoctor)
            return std::string("--src-server, --src-export and --src-mount are options of clone "
                               "and doctor, not of ") +
                   name;
        if (cl.src.server.empty() || cl.src.export_path.empty() || cl.src.mount.empty())
            return "--src-server, --src-export and --src-mount go together";
    }
    if (cl.command == Command::kSupport) {
        // Receives a value nobody reads: this only tests that each operand can be parsed, and the
        // operands stay as text in `cl`.
        uint32_t id;
        for (const std::string &p : cl.operands) {
            if (!ParsePrimitive(p, &id))
                return "unknown primitive '" + p + "' (clonefile, resvspace, statx, or a number)";
        }
    }
    return "";
}

}  // namespace

// Never null, so that messages can use it directly; a command without a row gives the tool's own
// name.
const char *CommandName(Command command)
{
    const CommandRow *row = FindCommand(command);
    return row != nullptr ? row->name : "nas-host";
}

// Tries a name, then hex, then decimal. On false *id is unchanged, since each form writes it only
// after the text has passed.
bool ParsePrimitive(const std::string &text, uint32_t *id)
{
    for (const PrimitiveName &n : kPrimitiveNames) {
        // Case is ignored, so "STATX" works, while command names must match exactly.
        if (strcasecmp(text.c_str(), n.name) == 0) {
            *id = n.id;
            return true;
        }
    }
    // At most 10 characters is "0x" and 8 digits, which just fits 32 bits: "0xffffffff" passes,
    // while "0x100000000" falls through to ParseNumber and is refused there for its "x". Checking
    // the digits first keeps out the signs and blanks strtoull would accept. The prefix must be
    // lower case.
    if (text.compare(0, 2, "0x") == 0 && text.size() > 2 &&
        text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos &&
        text.size() <= 10) {
        *id = static_cast<uint32_t>(strtoull(text.c_str() + 2, nullptr, 16));
        return true;
    }
    // Takes the limit from the type of *id, so 4294967295 passes and 4294967296 does not. A
    // leading zero does not mean octal: "010" is ten.
    return command_line::ParseNumber(text, id);
}

// One pass over the arguments, with options and operands in any order, then the checks that need
// the whole line. The first error ends the parse and comes back in `error`, beside whatever had
// been stored by then.
CommandLine ParseCommandLine(int argc, const char *const *argv)
{
    Parser p;
    // An alias into the parser, so what the handlers store through `p` is what is returned.
    CommandLine &cl = p.cl;
    // Collected now and judged in Check, because an option may come before its command, as in
    // "--guarded clone A B".
    std::vector<std::string> clone_only, doctor_only;
    bool datastore_given = false, options_done = false;
    bool have_command = false;
    // Returns a copy of the result so far with the reason set, so callers can write "return
    // fail(...)".
    auto fail = [&](const std::string &why) {
        cl.error = why;
        return cl;
    };
    // TakeValue also moves `i`, past a value given as a separate argument.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An empty argument and a lone "-" count as operands. After "--" so does "-x", though the
        // first such word is still read as the command if there was none yet.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (!have_command) {
                have_command = true;
                if (arg == "help") {
                    cl.help = true;
                    // Taken back so that the next word is still read as the command: "help clone"
                    // shows the help of clone, and "help" alone the main one. After a command,
                    // "help" is an ordinary operand.
                    have_command = false;
                    continue;
                }
                const CommandRow *found = nullptr;
                for (const CommandRow &r : kCommands) {
                    if (arg == r.name)
                        found = &r;
                }
                if (found == nullptr)
                    return fail("unknown command '" + arg +
                                "' (support, statx, reserve, clone, doctor or demo)");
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
        // Splits at the first "=" only, so "--mount=/a=b" has the value "/a=b". Short forms are
        // not split: "-q=1" is looked up whole and not found.
        const command_line::Arg a = command_line::SplitArg(arg);
        const Flag *f = command_line::FindFlag(kFlags, a.name);
        if (f == nullptr)
            return fail("unknown option '" + a.name + "'");
        std::string value, why;
        // A value given to --help is ignored: asking for help is never refused.
        if (!f->arg && a.inline_value && f->handle != AskHelp)
            return fail(a.name + " takes no value");
        // The next argument is taken as it stands, even when it starts with "-".
        if (f->arg && !command_line::TakeValue(a, argc, argv, &i, &value))
            return fail(Needs(*f, p));
        // With a reason from the handler the message reads "bad --update-bytes '1X': a byte count
        // such as 1048576 or 1M"; without one, the value is taken to be missing.
        if (!f->handle(p, value, &why))
            return fail(why.empty() ? Needs(*f, p) : "bad " + a.name + " '" + value + "': " + why);
        // Recorded only after the handler has accepted the value, so a refused value is reported
        // before a misplaced option.
        if (f->lists & kCloneOptions)
            clone_only.push_back(a.name);
        if (f->lists & kDoctorOptions)
            doctor_only.push_back(a.name);
        if (f->lists & (kDatastoreOptions | kSourceOptions))
            datastore_given = true;
    }
    // Skips the checks below, so "clone --help" needs no operands or datastore. An error found
    // earlier in the loop, such as an unknown option, still wins over the help.
    if (cl.help || cl.version)
        return cl;
    // Has to come before Check, which relies on the command having a row in kCommands.
    if (cl.command == Command::kNone)
        return fail("no command given (support, statx, reserve, clone, doctor or demo)");
    cl.error = Check(cl, clone_only, doctor_only, datastore_given);
    return cl;
}

// Without a row the result is the main help, which shows only the datastore and general options;
// those of clone, doctor, demo and a source datastore appear in the help of the commands that take
// them.
std::string HelpText(Command command)
{
    const CommandRow *row = FindCommand(command);
    if (row == nullptr) {
        return Blocks({
            "Usage: nas-host [OPTIONS] COMMAND [ARGS]\n"
            "Loads the NAS plugin as the virtualisation host does (dlopen, the one entry\n"
            "point VixDiskLibPlugin_EntryPoint) and drives it against an appliance.\n",
            CommandListing(),
            "Options may come before or after the command.\n",
            Listing(kDatastoreOptions),
            Listing(kGeneralOptions),
            ExitStatusHelp(),
            kStatxFigures,
            "Examples (an appliance exporting /vol/ds1 on 127.0.0.5):\n"
            "  nas-host demo\n"
            "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 support\n"
            "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
            "      statx /vmfs/volumes/ds1/disk.vmdk\n"
            "  nas-host --server 127.0.0.5 --export /vol/ds1 --mount /vmfs/volumes/ds1 \\\n"
            "      clone /vmfs/volumes/ds1/disk.vmdk /vmfs/volumes/ds1/copy.vmdk\n",
        });
    }
    std::vector<std::string> blocks = {row->help->intro};
    for (unsigned list : row->help->listings) {
        // An unused slot; passed on, it would list every flag.
        if (list != 0)
            blocks.push_back(Listing(list));
    }
    blocks.push_back(row->help->closing);
    return Blocks(blocks);
}

std::string BashCompletion()
{
    using command_line::CompletionCommand;
    // The first entry stands for the words before any command. It offers the source options too,
    // as they may precede clone or doctor, but not the options of a single command.
    std::vector<CompletionCommand> commands = {
        {"", command_line::FlagNames(kFlags, kDatastoreOptions | kGeneralOptions | kSourceOptions),
         ""}};
    for (const CommandRow &r : kCommands) {
        // The command names are the operands of that first entry, joined by blanks: "support statx
        // reserve clone doctor demo".
        commands[0].operands += (commands[0].operands.empty() ? "" : " ") + std::string(r.name);
        unsigned lists = 0;
        // Merges the listings into one mask, 1 | 2 | 4 | 8 = 15 for clone, so that FlagNames goes
        // through the table once and names no flag twice.
        for (unsigned list : r.help->listings)
            lists |= list;
        CompletionCommand c = {r.name, command_line::FlagNames(kFlags, lists), ""};
        // True for demo, whose mask gives just --quick and --plugin.
        if (!(lists & kGeneralOptions))
            c.flags.push_back("--help");  // taken by every command
        // Only support has a fixed set of operand words. The others keep an empty string, and bash
        // then completes file names.
        if (r.command == Command::kSupport) {
            for (const PrimitiveName &n : kPrimitiveNames)
                c.operands += (c.operands.empty() ? "" : " ") + std::string(n.name);
        }
        commands.push_back(c);
    }
    return command_line::BashCompletion("nas-host", command_line::CompletionFlags(kFlags),
                                        commands);
}

}  // namespace nas_host
