/*
 * The nas-host command line: options (anywhere on the line), the
 * subcommand and its operands, checked into one record; and the help texts.
 * Kept apart from main() so that tests can parse.
 */
#ifndef NAS_HOST_CLI_H
#define NAS_HOST_CLI_H

#include <cstdint>
#include <string>
#include <vector>

namespace nas_host {

enum class Command { kNone, kSupport, kStatx, kReserve, kClone, kDoctor, kDemo };

// One datastore as the host describes it (the file-system type and the
// time-out are shared by both datastores of a clone).
struct DatastoreArgs {
    std::string server;       // appliance: name, IPv4 or IPv6 (brackets taken off)
    std::string export_path;  // export path on the appliance
    std::string mount;        // the host's local mount point
    bool given() const { return !server.empty() || !export_path.empty() || !mount.empty(); }
};

struct CommandLine {
    Command command = Command::kNone;
    bool help = false;     // --help: the program's or the subcommand's
    bool version = false;  // --version
    std::string plugin;    // --plugin; empty: the one built beside nas-host
    DatastoreArgs ds;      // --server, --export, --mount
    DatastoreArgs src;     // --src-server, --src-export, --src-mount
    std::string fs_type = "NFS";
    uint64_t timeout_ms = 0;
    bool json = false;
    std::vector<std::string> operands;  // after the subcommand
    uint32_t clone_flags = 0;           // GUARDED, LAZY, DRYRUN, SKIPZEROES bits
    uint64_t update_bytes = 1u << 20;
    bool quick = false;  // demo: small sizes, for tests
    // doctor: the bound of each of its own calls, and a file to STATX
    // through the plugin (a host path under --mount or --src-mount).
    uint64_t probe_timeout_ms = 5000;
    std::string file;
    bool no_diagnose = false;  // no cause line under a failed primitive
    bool quiet = false;        // no progress bar and no wait line
    bool progress = false;     // the bar even when standard error is no terminal
    // Non-empty: the command line was refused; one line naming what.
    std::string error;
};

CommandLine ParseCommandLine(int argc, const char *const *argv);

// The help of the program (kNone) or of one subcommand.
std::string HelpText(Command command);

// The subcommand's name as typed ("clone"); "nas-host" for kNone.
const char *CommandName(Command command);

// A primitive named on the support command line: "clonefile", "resvspace",
// "statx", "invalid" (any case), or a number (decimal or 0x hex). False
// when it is none of these.
bool ParsePrimitive(const std::string &text, uint32_t *id);

// The bash completion script of nas-host, from its flag and command tables.
std::string BashCompletion();

}  // namespace nas_host

#endif  // NAS_HOST_CLI_H
