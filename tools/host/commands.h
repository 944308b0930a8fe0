/*
 * What nas-host does with a loaded plugin: sessions on the datastores of
 * the command line, the four subcommands with their progress display and
 * results (text or JSON), Ctrl-C during a clone, and the plugin's messages
 * on stderr. The demo drives its steps through the same Host.
 */
#ifndef NAS_HOST_COMMANDS_H
#define NAS_HOST_COMMANDS_H

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "nas_host.h"
#include "progress_view.h"

namespace nas_host {

// What Ctrl-C, SIGTERM and SIGHUP (and a closed standard output or error)
// do while an InterruptScope lives.
enum InterruptMode {
    kInterruptBetweenSteps,    // counted; the caller stops after its step
    kInterruptCancels,         // a clone: "cancel" at the plugin's next report
    kInterruptNotCancellable,  // a clone without reports: said so, runs on
};

// For its life Ctrl-C, SIGTERM and SIGHUP are counted (and said what they
// do) instead of ending the process, so that the plugin is never stopped in
// the middle of a call.
// REQUIRES: made and ended on the main thread; scopes nest.
class InterruptScope {
  public:
    explicit InterruptScope(InterruptMode mode);
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

  private:
    int saved_mode_;
    struct sigaction old_[3];  // of SIGINT, SIGTERM, SIGHUP
};

// Whether Ctrl-C, SIGTERM or SIGHUP came since the outermost InterruptScope
// began, or a write of nas-host found its reader gone.
bool Interrupted();
// The signal of the first of those (SIGPIPE for a reader gone); 0: none.
int InterruptSignal();

// A datastore record for the plugin, with the strings it points to.
class Datastore {
  public:
    Datastore(const DatastoreArgs &args, const std::string &fs_type);
    Datastore(const Datastore &) = delete;
    Datastore &operator=(const Datastore &) = delete;
    const VixDiskLibNasPluginDataStoreParams *params() const { return &params_; }
    const DatastoreArgs &args() const { return args_; }

  private:
    DatastoreArgs args_;
    std::string fs_type_;
    VixDiskLibNasPluginDataStoreParams params_;
};

// The outcome of one primitive as nas-host reports it.
struct StepResult {
    VixError status = VIX_OK;
    uint64_t bytes = 0;  // copied, reserved or the file's size
    double seconds = 0;
    VixDiskLibNasPluginStatXResult statx = {};  // for STATX
    // A clone: a dry run (nothing copied); after a failure, what a STATX of
    // the destination found: kLeftNone, kLeftUnknown, or its size.
    bool dry_run = false;
    int64_t left = -1;
};
constexpr int64_t kLeftNone = -1, kLeftUnknown = -2;

// A plugin loaded from `path` and initialised with callbacks that print the
// plugin's log, warnings and panic on stderr. Null (after a message on
// stderr) when it cannot be loaded or initialised.
std::unique_ptr<Plugin> LoadPlugin(const std::string &path);
// Done, the last one: true when the plugin reported live sessions (a panic).
bool FinishPlugin(Plugin *plugin);
// The plugin of the running nas-host: one beside it, else the installed one
// ($PREFIX/lib/<multiarch>/ for $PREFIX/bin/nas-host), else the one of its
// build tree. When none is there, the one it would be (for the message).
std::string DefaultPluginPath();

class Host {
  public:
    Host(Plugin *plugin, bool json, FILE *out = stdout, FILE *err = stderr);

    // StartSession; a failure is reported (name and number) and returned.
    VixError Open(const Datastore &ds, uint64_t timeout_ms, VixDiskLibNasPluginSessionID *id);
    void Close(VixDiskLibNasPluginSessionID id);

    // SupportStatus of each primitive; the first failure is the status.
    StepResult Support(VixDiskLibNasPluginSessionID id, const std::vector<uint32_t> &primitives);
    // quiet: no report of its own (a STATX taken for a progress total).
    StepResult Statx(VixDiskLibNasPluginSessionID id, const std::string &file, bool quiet = false);
    // `total` 0: unknown.
    StepResult Reserve(VixDiskLibNasPluginSessionID id, const std::string &file, uint64_t total);
    // With `src` non-null the clone crosses datastores (SRCDATASTORE_VALID).
    StepResult Clone(VixDiskLibNasPluginSessionID id, const std::string &src_file,
                     const std::string &dst_file, uint32_t flags, const Datastore *src,
                     uint64_t update_bytes, uint64_t total);

    // Prints a progress-free line on stdout (not in JSON mode).
    void Say(const std::string &text);

    // After a failed primitive, `diagnose` gives its cause (empty: none
    // found), printed under the result and as the result's "cause" field.
    void SetDiagnosis(std::function<std::string(VixError)> diagnose)
    {
        diagnose_ = std::move(diagnose);
    }
    // The appliance a long wait names; `quiet`: no bar and no wait line;
    // `force_bar`: the bar even when standard error is no terminal.
    void SetWaits(const std::string &appliance, bool quiet, bool force_bar = false)
    {
        appliance_ = appliance;
        quiet_ = quiet;
        force_bar_ = force_bar;
    }

  private:
    void Report(const char *command, const std::string &what, const StepResult &r, bool with_statx);
    std::string Cause(VixError status) const;
    // The display of a primitive: the bar on standard error (a terminal, or
    // --progress), else lines or JSON on standard output.
    ViewMode ViewModeFor(bool quiet) const;
    FILE *ViewOut(ViewMode mode) const;
    Plugin *plugin_;
    std::function<std::string(VixError)> diagnose_;
    std::string appliance_;
    bool quiet_ = false;
    bool force_bar_ = false;
    bool json_;
    FILE *out_;
    FILE *err_;
};

// Runs a parsed command line other than demo; returns the exit status.
int RunCommand(const CommandLine &cl);

}  // namespace nas_host

#endif  // NAS_HOST_COMMANDS_H
