/*
 * The subcommands of nas-host on the host-harness library: sessions,
 * primitives with their progress display, results by name and number,
 * Ctrl-C during a clone or the demo, and the plugin's callbacks printed on
 * stderr.
 */
#include "commands.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "command_line.h"
#include "doctor.h"
#include "json.h"
#include "output.h"
#include "progress_view.h"
#include "vix_names.h"

namespace nas_host {

namespace {

// Cleared by LoadPlugin before Init, set by the panic callback and read by FinishPlugin. It is
// atomic because the plugin may call back on a thread of its own.
std::atomic<bool> g_panicked{false};

// The message is cut to 1023 characters by the buffer. A newline is added only when the text does
// not end in one, so a cut message still ends its line; the n > 0 test keeps an empty message from
// reading before the buffer.
void PrintPluginMessage(const char *kind, const char *fmt, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof text, fmt, args);
    size_t n = strlen(text);
    fprintf(stderr, "nas-host: plugin %s: %s%s", kind, text,
            n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

void LogToStderr(const char *fmt, va_list args) { PrintPluginMessage("log", fmt, args); }
void WarnToStderr(const char *fmt, va_list args) { PrintPluginMessage("warning", fmt, args); }
// The flag is raised and control goes back to the plugin: a panic does not end the process here,
// it shows up later in FinishPlugin's answer.
void PanicToStderr(const char *fmt, va_list args)
{
    g_panicked = true;
    PrintPluginMessage("panic", fmt, args);
}

// --- Ctrl-C, SIGTERM, SIGHUP ------------------------------------------------
// The handler only counts and says what will happen; the progress callback,
// on the plugin's thread, gives the answer.

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_interrupts{0};
// Zero means that no signal has come yet; OnInterrupt's exchange depends on that.
std::atomic<int> g_first_signal{0};  // the signal of the first interrupt
// Chooses which message OnInterrupt prints. InterruptScope sets it and puts the former value back.
std::atomic<int> g_interrupt_mode{kInterruptBetweenSteps};
int g_scope_depth = 0;  // scopes are made and ended on the main thread only

void WriteStderr(const char *text)
{
    // A closed standard error must not end the process inside the handler.
    GuardedWrite(STDERR_FILENO, text, strlen(text));
}

// Runs in signal context, so it keeps to lock-free style atomics and a plain write and uses no
// stdio.
void OnInterrupt(int sig)
{
    // The exchange stores sig only while the variable is still 0: SIGTERM followed by SIGINT
    // leaves SIGTERM. A failed exchange changes just the local `none`. It comes before the count,
    // so whoever sees a count above 0 also finds a signal number.
    int none = 0;
    g_first_signal.compare_exchange_strong(none, sig);
    // fetch_add returns the old count, so n is 1 for the first signal, which gets the explanation,
    // and 2 or more for the later ones, which get the "still waiting" line.
    int n = g_interrupts.fetch_add(1) + 1;
    switch (g_interrupt_mode.load()) {
    case kInterruptNotCancellable:
        WriteStderr(
            "\nnas-host: this clone cannot be cancelled: with --update-bytes 0 the plugin makes "
            "no progress report to answer; it runs to its end\n");
        break;
    case kInterruptCancels:
        WriteStderr(n == 1
                        ? "\nnas-host: cancelling: the plugin's next progress report is answered "
                          "\"cancel\" (a synchronous copy has none and runs to its end)\n"
                        : "\nnas-host: still waiting for the plugin to end the clone cleanly\n");
        break;
    default: WriteStderr("\nnas-host: stopping after this step\n"); break;
    }
}

// The steady clock keeps the elapsed time right when the wall clock is set during a long step.
double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char *PrimitiveName(uint32_t id)
{
    switch (id) {
    case VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE: return "CLONEFILE";
    case VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE: return "RESVSPACE";
    case VIXDISKLIB_NASPLUGIN_PRIM_STATX: return "STATX";
    case VIXDISKLIB_NASPLUGIN_PRIM_INVALID: return "INVALID";
    default: return nullptr;
    }
}

// An id without a name is shown as eight hex digits, for example 10 as 0x0000000A, which takes 11
// bytes with its terminator.
std::string PrimitiveText(uint32_t id)
{
    const char *name = PrimitiveName(id);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08X", id);
    return name != nullptr ? name : hex;
}

}  // namespace

// Scopes nest: each one saves the mode and the signal handlers it found, and its destructor puts
// them back. They must therefore end in the reverse order of their making.
InterruptScope::InterruptScope(InterruptMode mode) : saved_mode_(g_interrupt_mode.load())
{
    // A Ctrl-C of an enclosing scope stays counted: a clone started after it
    // is cancelled at its first report.
    if (g_scope_depth++ == 0) {
        // The counters are cleared before the handlers are installed below; the other way round, a
        // signal arriving in between would be wiped out.
        g_interrupts = 0;
        g_first_signal = 0;
    }
    g_interrupt_mode = mode;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets restartable system calls, the plugin's included, go on after the handler
    // instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i)
        sigaction(kStopSignals[i], &sa, &old_[i]);
}

// The handlers go back before the mode does, so a signal that still reaches this scope's handler
// is described in this scope's terms. The counters are left alone: RunCommand asks
// InterruptSignal() after the clone's scope has ended.
InterruptScope::~InterruptScope()
{
    for (size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i)
        sigaction(kStopSignals[i], &old_[i], nullptr);
    g_interrupt_mode = saved_mode_;
    g_scope_depth--;
}

// A broken output counts as an interrupt too, so a clone whose reader has gone away is cancelled
// like one stopped by Ctrl-C.
bool Interrupted() { return g_interrupts.load() > 0 || OutputBroken(); }

// A real signal takes precedence over a broken output, which is reported as SIGPIPE; 0 means
// neither happened.
int InterruptSignal()
{
    if (g_interrupts.load() > 0)
        return g_first_signal.load();
    return OutputBroken() ? SIGPIPE : 0;
}

// --- Plugin and datastores ------------------------------------------------

namespace {

// `dir` with `rel` (a relative path, "../" steps first) added.
std::string Joined(std::string dir, std::string rel)
{
    // Each leading "../" takes one component off dir: "/opt/x/bin" with "../lib/a.so" gives
    // "/opt/x/lib/a.so". This works on the text alone and does not look at the file system. When
    // dir has no slash left, the remaining steps stay in rel.
    while (rel.compare(0, 3, "../") == 0 && dir.rfind('/') != std::string::npos) {
        dir.resize(dir.rfind('/'));
        rel.erase(0, 3);
    }
    return dir + "/" + rel;
}

bool EndsWith(const std::string &s, const std::string &tail)
{
    // The length is compared first because the subtraction is unsigned and would wrap for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Looks in nas-host's own directory, then in the installed library directory, then in the build
// tree, and returns the first file that is readable.
std::string DefaultPluginPath()
{
    const std::string so = "libvendor_nas_plugin.so";
    char exe[4096];
    // readlink adds no terminator, so one byte is kept free for the one written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // Without the program's own path only the bare name is left, which LoadPlugin takes as a file
    // in the current directory.
    if (n <= 0)
        return so;
    exe[n] = '\0';
    std::string dir(exe);
    // The link holds an absolute path, so there is a slash to cut at.
    dir.resize(dir.rfind('/'));
    // Paths relative to nas-host's directory, never absolute ones: the
    // installed tree and the build tree can both be moved.
    const std::string installed = Joined(dir, "../" NAS_HOST_PLUGIN_LIBDIR "/" + so);
    const std::string built = Joined(dir, NAS_HOST_BUILT_PLUGIN_DIR "/" + so);
    for (const std::string &candidate : {dir + "/" + so, installed, built}) {
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    // Nothing was readable, yet a path is still returned, so that the load error names the place
    // where the plugin was expected: the build tree for a nas-host run from tools/host, the
    // installed place otherwise.
    return EndsWith(dir, "/tools/host") ? built : installed;
}

// Returns a plugin whose Init has succeeded, or null after printing the reason. The caller hands
// the plugin to FinishPlugin when its work is done.
std::unique_ptr<Plugin> LoadPlugin(const std::string &path)
{
    // dlopen searches the library path for a bare name; a user means a file.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    std::string error;
    std::unique_ptr<Plugin> plugin = Plugin::Load(file, &error);
    if (!plugin) {
        fprintf(stderr, "nas-host: cannot load the plugin %s: %s\n", path.c_str(), error.c_str());
        return nullptr;
    }
    // Cleared before Init, so that a panic during Init itself is still seen by FinishPlugin.
    g_panicked = false;
    VixError rc = plugin->InitWith(LogToStderr, WarnToStderr, PanicToStderr);
    if (rc != VIX_OK) {
        fprintf(stderr, "nas-host: the plugin's Init answered %s\n", VixErrorText(rc).c_str());
        return nullptr;
    }
    return plugin;
}

// True when the plugin has panicked at some time since LoadPlugin. The flag is read after Done(),
// so a panic during the shutdown counts as well.
bool FinishPlugin(Plugin *plugin)
{
    plugin->Done();
    return g_panicked.load();
}

// params_ holds bare pointers into args_ and fs_type_. They stay good only while those strings
// live unchanged, so a change to either string needs the pointers set again.
Datastore::Datastore(const DatastoreArgs &args, const std::string &fs_type)
    : args_(args), fs_type_(fs_type), params_()
{
    params_.fsType = fs_type_.c_str();
    params_.fsVersion = 0;
    params_.remoteIP = args_.server.c_str();
    params_.remoteMountPoint = args_.export_path.c_str();
    params_.localMountPoint = args_.mount.c_str();
}

// --- Host -----------------------------------------------------------------

ViewMode Host::ViewModeFor(bool quiet) const
{
    // Either the host's own quiet setting or that of the single call is enough to silence the
    // view.
    return ChooseViewMode(err_, json_, quiet_ || quiet, force_bar_);
}

// The bar goes to the error stream, which keeps the results on out_ free of its redrawing.
FILE *Host::ViewOut(ViewMode mode) const { return mode == ViewMode::kBar ? err_ : out_; }

Host::Host(Plugin *plugin, bool json, FILE *out, FILE *err)
    : plugin_(plugin), json_(json), out_(out), err_(err)
{
}

// Silent with --json, where out_ carries JSON lines only.
void Host::Say(const std::string &text)
{
    if (!json_) {
        fprintf(out_, "%s\n", text.c_str());
        fflush(out_);
    }
}

// Empty on success or when no diagnosis was set, as with --no-diagnose; callers leave the cause
// out when it is empty.
std::string Host::Cause(VixError status) const
{
    return status != VIX_OK && diagnose_ ? diagnose_(status) : "";
}

// Reports its own failure, so the caller has only to turn the code into an exit status. On success
// nothing is printed and *id is the session to pass to Close.
VixError Host::Open(const Datastore &ds, uint64_t timeout_ms, VixDiskLibNasPluginSessionID *id)
{
    VixDiskLibNasPluginSessionParams params = {timeout_ms};
    VixError rc = plugin_->StartSession(ds.params(), &params, id);
    if (rc != VIX_OK) {
        // With --json the cause goes into the result object alone, while the plain error line is
        // still written to err_.
        std::string cause = Cause(rc);
        fprintf(err_, "nas-host: StartSession on %s:%s: %s\n", ds.args().server.c_str(),
                ds.args().export_path.c_str(), VixErrorText(rc).c_str());
        if (!cause.empty() && !json_)
            fprintf(err_, "nas-host: cause: %s\n", cause.c_str());
        if (json_) {
            JsonObject o;
            o.Str("event", "result")
                .Str("version", command_line::kVersion)
                .Str("command", "StartSession")
                .Str("status", VixErrorName(rc))
                .Num("code", rc)
                .Num("exit", ExitStatusFor(rc));
            if (!cause.empty())
                o.Str("cause", cause);
            fprintf(out_, "%s\n", o.Text().c_str());
        }
    }
    return rc;
}

// A failing EndSession is printed but not returned, so it does not change the command's exit
// status.
void Host::Close(VixDiskLibNasPluginSessionID id)
{
    VixError rc = plugin_->EndSession(id);
    if (rc != VIX_OK)
        fprintf(err_, "nas-host: EndSession: %s\n", VixErrorText(rc).c_str());
}

// Prints the outcome of one step. With --json it is one object on out_, for success and failure
// alike; as text, failures go to err_ and successes to out_.
void Host::Report(const char *command, const std::string &what, const StepResult &r,
                  bool with_statx)
{
    std::string cause = Cause(r.status);
    if (json_) {
        JsonObject o;
        o.Str("event", "result")
            .Str("version", command_line::kVersion)
            .Str("command", command)
            .Str("status", VixErrorName(r.status))
            .Num("code", r.status)
            .Num("exit", ExitStatusFor(r.status));
        // The three sizes are given only when STATX succeeded. After a failed one neither they nor
        // "bytes" appear, so a reader does not take a zero for a size.
        if (with_statx && r.status == VIX_OK) {
            o.Num("total_bytes", r.statx.totalBytes)
                .Num("alloced_bytes", r.statx.allocedBytes)
                .Num("unique_bytes", r.statx.uniqueBytes);
        } else if (!with_statx) {
            o.Num("bytes", r.bytes);
        }
        if (r.dry_run)
            o.Bool("dry_run", true);
        // Zero or more is the size of a leftover destination, so an empty leftover file is
        // reported too. kLeftUnknown says it could not be checked; another negative value adds no
        // field.
        if (r.left >= 0)
            o.Num("left_bytes", static_cast<uint64_t>(r.left));
        else if (r.left == kLeftUnknown)
            o.Bool("left_unknown", true);
        o.Real("elapsed_s", r.seconds);
        if (!cause.empty())
            o.Str("cause", cause);
        fprintf(out_, "%s\n", o.Text().c_str());
        fflush(out_);
        return;
    }
    if (r.status != VIX_OK) {
        fprintf(err_, "nas-host: %s %s: %s\n", command, what.c_str(),
                VixErrorText(r.status).c_str());
        if (!cause.empty())
            fprintf(err_, "nas-host: cause: %s\n", cause.c_str());
        if (r.left >= 0)
            fprintf(err_,
                    "nas-host: the destination is left on the appliance with %s (a partial "
                    "copy): delete it, or clone again without --guarded to overwrite it\n",
                    HumanBytes(static_cast<uint64_t>(r.left)).c_str());
        else if (r.left == kLeftUnknown)
            fprintf(err_, "nas-host: the destination may be left on the appliance with a "
                          "partial copy (its STATX failed): check it and delete it\n");
        return;
    }
    // Must come before the ordinary success line, which would otherwise read as if data had been
    // copied.
    if (r.dry_run) {
        fprintf(out_,
                "%s %s: %s, dry run: nothing was copied; the plugin only reached and mounted "
                "the datastores and checks no file in a dry run\n",
                command, what.c_str(), VixErrorText(r.status).c_str());
        fflush(out_);
        return;
    }
    if (with_statx) {
        fprintf(out_,
                "%s: %s\n  total     %20llu B  (%s)\n  allocated %20llu B  (%s)\n"
                "  unique    %20llu B  (%s)\n",
                what.c_str(), VixErrorText(r.status).c_str(),
                static_cast<unsigned long long>(r.statx.totalBytes),
                HumanBytes(r.statx.totalBytes).c_str(),
                static_cast<unsigned long long>(r.statx.allocedBytes),
                HumanBytes(r.statx.allocedBytes).c_str(),
                static_cast<unsigned long long>(r.statx.uniqueBytes),
                HumanBytes(r.statx.uniqueBytes).c_str());
    } else {
        fprintf(out_, "%s %s: %s, %s in %.1f s\n", command, what.c_str(),
                VixErrorText(r.status).c_str(), HumanBytes(r.bytes).c_str(), r.seconds);
    }
    fflush(out_);
}

// Asks about each primitive even after one has failed, and keeps the first failure as the overall
// status: answers of OK, error A, error B give error A.
StepResult Host::Support(VixDiskLibNasPluginSessionID id, const std::vector<uint32_t> &primitives)
{
    StepResult result;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t prim : primitives) {
        VixError rc = plugin_->SupportStatus(id, static_cast<VixDiskLibNasPluginPrimitiveID>(prim));
        if (result.status == VIX_OK)
            result.status = rc;
        if (json_) {
            fprintf(out_, "%s\n",
                    JsonObject()
                        .Str("event", "support")
                        .Str("primitive", PrimitiveText(prim))
                        .Num("id", prim)
                        .Str("status", VixErrorName(rc))
                        .Num("code", rc)
                        .Text()
                        .c_str());
        } else {
            fprintf(out_, "%-10s %s\n", PrimitiveText(prim).c_str(), VixErrorText(rc).c_str());
        }
    }
    result.seconds = Since(start);
    if (!json_)
        fprintf(out_, "These are what the plugin offers; 'nas-host doctor' checks what the "
                      "datastore can do.\n");
    // One "support" object per primitive came before; this closing "result" object carries the
    // overall status and the exit code.
    if (json_) {
        fprintf(out_, "%s\n",
                JsonObject()
                    .Str("event", "result")
                    .Str("version", command_line::kVersion)
                    .Str("command", "support")
                    .Str("status", VixErrorName(result.status))
                    .Num("code", result.status)
                    .Num("exit", ExitStatusFor(result.status))
                    .Text()
                    .c_str());
    }
    fflush(out_);
    return result;
}

// With quiet set it serves as a measuring step for other commands: no report is printed, and a
// failure shows only in the returned status.
StepResult Host::Statx(VixDiskLibNasPluginSessionID id, const std::string &file, bool quiet)
{
    StepResult r;
    auto start = std::chrono::steady_clock::now();
    {
        // The inner block ends the view before Report prints, so the two do not mix on the
        // terminal.
        ViewMode mode = ViewModeFor(quiet);
        ProgressView view(mode, ViewOut(mode), "statx");
        if (!appliance_.empty())
            view.ShowWaits(appliance_, true);
        view.Start(0);
        r.status = plugin_->Statx(id, file.c_str(), &r.statx);
        view.Finish(r.status == VIX_OK);
    }
    r.seconds = Since(start);
    if (r.status == VIX_OK)
        r.bytes = r.statx.totalBytes;
    if (!quiet)
        Report("statx", file, r, true);
    return r;
}

// `total` is the size to show at the start, or 0 when it is not known. The view gets the reported
// size only after ResvSpace has returned success.
StepResult Host::Reserve(VixDiskLibNasPluginSessionID id, const std::string &file, uint64_t total)
{
    StepResult r;
    ViewMode mode = ViewModeFor(false);
    ProgressView view(mode, ViewOut(mode), "reserve");
    if (!appliance_.empty())
        view.ShowWaits(appliance_, false);
    Progress progress(0);
    // The plugin reports the size even when the reservation failed: shown
    // only once the reservation is known to have succeeded.
    bool reported = false;
    uint64_t size = 0;
    // Runs inside ResvSpace and writes to this function's locals by reference. It answers true
    // whatever has happened, so an interrupt does not cancel a reservation.
    progress.answer = [&](size_t, uint64_t bytes) {
        reported = true;
        size = bytes;
        return true;
    };
    view.Start(total);
    r.status = plugin_->ResvSpace(id, file.c_str(), &progress);
    if (reported && r.status == VIX_OK)
        view.Set(size);
    view.Finish(r.status == VIX_OK);
    // After a failure the view was not given the reported size, so the result does not pass that
    // size off as reserved.
    r.bytes = view.bytes();
    r.seconds = view.seconds();
    Report("reserve", file, r, false);
    return r;
}

// Runs one clone, with Ctrl-C answered through the progress callback, then checks what a failed
// clone left behind. `src` is null when the source lies on the session's own datastore; `total`
// only serves the display.
StepResult Host::Clone(VixDiskLibNasPluginSessionID id, const std::string &src_file,
                       const std::string &dst_file, uint32_t flags, const Datastore *src,
                       uint64_t update_bytes, uint64_t total)
{
    StepResult r;
    r.dry_run = (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN) != 0;
    // The flag and the source parameters passed to the plugin belong together: both are set for a
    // separate source datastore, and neither is added without one.
    if (src != nullptr)
        flags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
    ViewMode mode = ViewModeFor(false);
    ProgressView view(mode, ViewOut(mode), "clone");
    if (!appliance_.empty())
        view.ShowWaits(appliance_, false);
    Progress progress(update_bytes);
    // Tells a clone that was told to cancel from one that ended without a report arriving after
    // the interrupt.
    bool cancel_answered = false;
    progress.answer = [&](size_t, uint64_t delta) {
        // Reports carry the bytes since the last one, so they are added up: two reports of 1 MiB
        // make 2 MiB. The bytes are counted before the cancel test, so the report that is answered
        // "cancel" is included in the total.
        view.Add(delta);
        if (!Interrupted())
            return true;
        cancel_answered = true;
        if (json_)
            fprintf(out_, "%s\n", JsonObject().Str("event", "cancel").Text().c_str());
        return false;
    };
    {
        // An update size of 0 means there will be no report to answer, so the handler must not
        // promise a cancel.
        InterruptScope scope(update_bytes == 0 ? kInterruptNotCancellable : kInterruptCancels);
        view.Start(r.dry_run ? 0 : total);
        r.status = plugin_->Clone(id, src_file.c_str(), dst_file.c_str(), flags,
                                  src != nullptr ? src->params() : nullptr, &progress);
        // A dry run is not finished as a success in the view, since that would show a copy that
        // did not take place.
        view.Finish(r.status == VIX_OK && !r.dry_run);
        // Covers a signal that came after the last report or during a copy without reports; the
        // user was told of a cancel and learns here why there was none.
        if (Interrupted() && !cancel_answered) {
            fprintf(err_, "nas-host: the clone ran to its end: no progress report came to carry "
                          "the cancel\n");
        }
    }
    r.bytes = view.bytes();
    r.seconds = view.seconds();
    // A destination that existed before a guarded clone is not its doing.
    if (r.status != VIX_OK && r.status != VIX_E_ALREADY_EXISTS && !r.dry_run) {
        VixDiskLibNasPluginStatXResult left = {};
        // A size means a leftover file, "not found" means nothing to tell and leaves r.left as it
        // was, and another error means it cannot be known. The clone's own status is kept in each
        // case.
        VixError rc = plugin_->Statx(id, dst_file.c_str(), &left);
        if (rc == VIX_OK)
            r.left = static_cast<int64_t>(left.totalBytes);
        else if (rc != VIX_E_FILE_NOT_FOUND)
            r.left = kLeftUnknown;
    }
    Report("clone", src_file + " -> " + dst_file, r, false);
    return r;
}

// --- The subcommands ------------------------------------------------------

int RunCommand(const CommandLine &cl)
{
    // Runs one subcommand in one session: load, open, step, close, finish. The steps depend on
    // that order, and `plugin` is declared before `host` so that it outlives the host that uses
    // it.
    std::string path = cl.plugin.empty() ? DefaultPluginPath() : cl.plugin;
    std::unique_ptr<Plugin> plugin = LoadPlugin(path);
    if (!plugin)
        return kExitPlugin;
    Host host(plugin.get(), cl.json);
    Datastore ds(cl.ds, cl.fs_type);
    std::unique_ptr<Datastore> src;
    // Stays null without source options, which Clone takes as "same datastore".
    if (cl.src.given())
        src.reset(new Datastore(cl.src, cl.fs_type));

    if (!cl.no_diagnose) {
        // The files the command names, each on its datastore: a clone's
        // destination need not exist, its directory must.
        std::vector<FailedFile> files;
        // Each entry holds the file, whether it lies on the source datastore, and whether the file
        // itself must exist.
        if (cl.command == Command::kStatx || cl.command == Command::kReserve)
            files.push_back({cl.operands[0], false, true});
        if (cl.command == Command::kClone) {
            files.push_back({cl.operands[0], cl.src.given(), true});
            files.push_back({cl.operands[1], false, false});
        }
        // `files` is copied because it goes out of scope before the callback is used; `cl` is held
        // by reference, as the caller's record outlives the host.
        host.SetDiagnosis([&cl, files](VixError rc) { return DiagnoseFailure(cl, rc, files); });
    }
    host.SetWaits(cl.ds.server, cl.quiet, cl.progress);
    int exit_status = kExitOk;
    VixDiskLibNasPluginSessionID id = 0;
    VixError rc = host.Open(ds, cl.timeout_ms, &id);
    if (rc != VIX_OK) {
        exit_status = ExitStatusFor(rc);
    } else {
        StepResult r;
        switch (cl.command) {
        case Command::kSupport: {
            std::vector<uint32_t> prims;
            for (const std::string &p : cl.operands) {
                uint32_t v = 0;
                ParsePrimitive(p, &v);
                prims.push_back(v);
            }
            // With no operand, the three real primitives are asked about; INVALID is tried only
            // when named.
            if (prims.empty())
                prims = {VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE, VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE,
                         VIXDISKLIB_NASPLUGIN_PRIM_STATX};
            r = host.Support(id, prims);
            break;
        }
        case Command::kStatx: r = host.Statx(id, cl.operands[0]); break;
        case Command::kReserve: {
            // A quiet STATX first, for the size to display. If it fails, 0 is passed and the
            // reservation is still tried, so the user sees its own error.
            StepResult size = host.Statx(id, cl.operands[0], true);
            r = host.Reserve(id, cl.operands[0], size.status == VIX_OK ? size.statx.totalBytes : 0);
            break;
        }
        case Command::kClone: {
            // The source's size, for the percentage; from its own session
            // when it lies on another datastore.
            uint64_t total = 0;
            VixDiskLibNasPluginSessionID src_id = id;
            // With no separate source the test ends early and src_id stays the main session. The
            // plugin is called directly instead of through host.Open, so a failure prints nothing
            // here: the clone goes ahead without a total.
            if (src == nullptr || plugin->StartSession(src->params(), nullptr, &src_id) == VIX_OK) {
                StepResult size = host.Statx(src_id, cl.operands[0], true);
                if (size.status == VIX_OK)
                    total = size.statx.totalBytes;
                // Only the extra source session is closed here; the main one is still needed for
                // the clone.
                if (src_id != id)
                    host.Close(src_id);
            }
            r = host.Clone(id, cl.operands[0], cl.operands[1], cl.clone_flags, src.get(),
                           cl.update_bytes, total);
            break;
        }
        // These have no step in this function; they are listed so that the switch names each
        // command.
        case Command::kNone:
        case Command::kDoctor:
        case Command::kDemo: break;
        }
        // The usual shell convention is 128 plus the signal number: SIGINT (2) gives 130 and
        // SIGTERM (15) gives 143. A clone that completed in spite of the signal keeps its ordinary
        // status.
        exit_status = ExitStatusFor(r.status);
        // Cancelled by a signal, the exit says which, as the signal's own end would.
        if (r.status == VIX_E_CANCELLED && InterruptSignal() != 0)
            exit_status = 128 + InterruptSignal();
        host.Close(id);
    }
    // FinishPlugin stands first in the condition so that Done() runs whatever the exit status is.
    // A panic turns a success into kExitPlugin but does not hide an earlier, more exact failure.
    if (FinishPlugin(plugin.get()) && exit_status == kExitOk)
        exit_status = kExitPlugin;
    return exit_status;
}

}  // namespace nas_host
