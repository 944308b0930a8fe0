/*
 * The stand-in host's library: dlopen of a plugin, the descriptor calls,
 * the recording callbacks and the seams of the test-hooks build.
 */
#include "nas_host.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nas_host {

namespace {

// Guards the two records below. They are global because the log and sleep callbacks are plain
// functions with no context argument, so all Plugin objects in the process share them.
std::mutex g_mutex;
HostLog g_log;
std::vector<unsigned> g_sleeps;

// Formats in two passes: the first only measures, the second writes. For "%d" with 42, n is 2, the
// buffer gets 3 bytes for the terminator, and the resize cuts it back to 2.
std::string Format(const char *fmt, va_list args)
{
    va_list copy;
    // vsnprintf uses up the list it is given, so the measuring pass works on a copy and args stays
    // fresh for the second.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string("<unformattable: ") + fmt + ">";
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

void LogCb(const char *fmt, va_list args)
{
    // Formatted at once, since args is valid only during the call, and before the lock is taken,
    // to keep the locked part short.
    std::string s = Format(fmt, args);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.logs.push_back(s);
}

void WarnCb(const char *fmt, va_list args)
{
    std::string s = Format(fmt, args);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.warnings.push_back(s);
}

// Records the panic and returns to the plugin; the process is not stopped here.
void PanicCb(const char *fmt, va_list args)
{
    std::string s = Format(fmt, args);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.panics.push_back(s);
}

unsigned int RecordingSleep(unsigned int seconds)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sleeps.push_back(seconds);
    // Zero is what sleep() returns when the full time has passed, so the caller sees an
    // uninterrupted wait.
    return 0;
}

}  // namespace

HostLog TakeLog()
{
    // Copy and reset happen under one lock, so a message arriving from another thread lands either
    // in this result or in the next one.
    std::lock_guard<std::mutex> lock(g_mutex);
    HostLog out = g_log;
    g_log = HostLog();
    return out;
}

Progress::Progress(uint64_t update_bytes) : rec_()
{
    // The record points back at this object so that the static callback can find it. That is why
    // Progress cannot be copied, and it must outlive the primitive it is passed to.
    rec_.private_ = this;
    rec_.updateBytes = update_bytes;
    rec_.progressBytes = 0;
    rec_.callback = &Progress::Callback;
}

Bool Progress::Callback(VixDiskLibNasPluginProgressRecord *rec)
{
    Progress *self = static_cast<Progress *>(rec->private_);
    // Taken before the push, so the first report is number 0.
    size_t n = self->reports.size();
    self->reports.push_back(rec->progressBytes);
    // An empty answer means go on. Otherwise false becomes 0, which goes back to the plugin as the
    // callback's result.
    if (self->answer)
        return self->answer(n, rec->progressBytes) ? 1 : 0;
    return 1;
}

std::unique_ptr<Plugin> Plugin::Load(const std::string &path, std::string *error)
{
    return Open(path, false, error);
}

std::unique_ptr<Plugin> Plugin::LoadWithHooks(const std::string &path, std::string *error)
{
    return Open(path, true, error);
}

// Shared by both loaders: resets SIGPIPE, loads the library, checks the descriptor, then looks up
// the hooks if asked. Each failure sets *error and returns null, so error must not be null.
std::unique_ptr<Plugin> Plugin::Open(const std::string &path, bool with_hooks, std::string *error)
{
    // A real host does not ignore SIGPIPE; neither do we, so a plugin that
    // lets one through kills the test.
    signal(SIGPIPE, SIG_DFL);
    // The default action is not enough by itself: a SIGPIPE blocked in the thread's mask would
    // stay pending. This unblocks it for the calling thread.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);

    // The handle is never closed: the plugin keeps process-wide state (its
    // session list) for the life of the process, as under the real host.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *error = std::string("dlopen: ") + dlerror();
        return nullptr;
    }
    void *sym = dlsym(handle, "VixDiskLibPlugin_EntryPoint");
    if (sym == nullptr) {
        *error = "no VixDiskLibPlugin_EntryPoint";
        return nullptr;
    }
    // The symbol is a variable, not a function: it holds a pointer to an array of descriptor
    // pointers, and only the first entry is used.
    VixDiskLibPlugin **array = *static_cast<VixDiskLibPlugin ***>(sym);
    if (array == nullptr || array[0] == nullptr || array[0]->type != VIXDISKLIB_PLUGIN_TYPE_NAS) {
        *error = "entry point leads to no NAS descriptor";
        return nullptr;
    }
    std::unique_ptr<Plugin> p(new Plugin());
    // The type was checked above, before the generic descriptor is viewed as the larger NAS one.
    p->desc_ = reinterpret_cast<const VixDiskLibNasPlugin *>(array[0]);
    if (with_hooks) {
        p->hooks_ = static_cast<nas_test_hooks_t *>(dlsym(handle, "nas_test_hooks"));
        if (p->hooks_ == nullptr) {
            *error = "no nas_test_hooks in " + path;
            return nullptr;
        }
        // Kept so that ResetSeams can put back the sleep found at load time.
        p->saved_sleep_ = *p->hooks_->th_sleep;
    }
    return p;
}

VixError Plugin::Init() { return InitWith(LogCb, WarnCb, PanicCb); }

VixError Plugin::InitWith(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                          VixDiskLibGenericLogFunc *panic)
{
    return desc_->diskLibPlugin.Init(log, warn, panic);
}

void Plugin::Done() { desc_->diskLibPlugin.Done(); }

VixError Plugin::StartSession(const VixDiskLibNasPluginDataStoreParams *ds,
                              const VixDiskLibNasPluginSessionParams *params,
                              VixDiskLibNasPluginSessionID *id)
{
    return desc_->StartSession(ds, params, id);
}

VixError Plugin::EndSession(VixDiskLibNasPluginSessionID id) { return desc_->EndSession(id); }

VixError Plugin::SupportStatus(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim)
{
    return desc_->SupportStatus(id, prim);
}

void Plugin::ExecPrimitive(VixDiskLibNasPluginSessionID id,
                           const VixDiskLibNasPluginCommonParams *p)
{
    desc_->ExecPrimitive(id, p);
}

// Fills the parameters, runs the primitive and hands back the status stored in *out, which must
// not be null. The common part's address is what goes to the plugin, which reaches the rest by
// primitiveID.
VixError Plugin::Statx(VixDiskLibNasPluginSessionID id, const char *file,
                       VixDiskLibNasPluginStatXResult *out, Progress *progress)
{
    VixDiskLibNasPluginStatXParams p = {};
    p.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
    p.common.progressRecord = progress != nullptr ? progress->record() : nullptr;
    p.common.result = &out->common;
    p.fileName = file;
    // If the plugin returns without storing a status, the caller gets kStatusUnset and not a
    // leftover from an earlier call.
    out->common.status = kStatusUnset;
    ExecPrimitive(id, &p.common);
    return out->common.status;
}

VixError Plugin::ResvSpace(VixDiskLibNasPluginSessionID id, const char *file, Progress *progress)
{
    // The result lives on this stack frame, so the plugin must store its status before
    // ExecPrimitive returns.
    VixDiskLibNasPluginResultCommon result = {kStatusUnset};
    VixDiskLibNasPluginResvSpaceParams p = {};
    p.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
    p.common.progressRecord = progress != nullptr ? progress->record() : nullptr;
    p.common.result = &result;
    p.fileName = file;
    ExecPrimitive(id, &p.common);
    return result.status;
}

VixError Plugin::Clone(VixDiskLibNasPluginSessionID id, const char *src, const char *dst,
                       VixDiskLibNasPluginCloneFileFlags flags,
                       const VixDiskLibNasPluginDataStoreParams *src_ds, Progress *progress)
{
    VixDiskLibNasPluginResultCommon result = {kStatusUnset};
    VixDiskLibNasPluginCloneFileParams p = {};
    p.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
    p.common.progressRecord = progress != nullptr ? progress->record() : nullptr;
    p.common.result = &result;
    p.srcFileName = src;
    p.dstFileName = dst;
    p.cloneFlags = flags;
    // Passed on as given, null included.
    p.srcDataStoreInfo = src_ds;
    ExecPrimitive(id, &p.common);
    return result.status;
}

VixError Plugin::Other(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim)
{
    VixDiskLibNasPluginResultCommon result = {kStatusUnset};
    // Zeroed, so the progress record is null and no progress is reported.
    VixDiskLibNasPluginCommonParams p = {};
    p.primitiveID = prim;
    p.result = &result;
    ExecPrimitive(id, &p);
    return result.status;
}

// Gate for the seam methods that touch the hooks: stops the program with a message instead of
// following a null pointer.
nas_test_hooks_t *Plugin::need_hooks() const
{
    if (hooks_ == nullptr) {
        fprintf(stderr, "nas_host: seams asked of a plugin loaded without its hooks\n");
        abort();
    }
    return hooks_;
}

void Plugin::RecordSleeps()
{
    {
        // The old records are cleared before the new sleep is installed, so no wait recorded
        // through it is lost. The inner block releases the mutex first.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sleeps.clear();
    }
    *need_hooks()->th_sleep = RecordingSleep;
}

std::vector<unsigned> Plugin::Sleeps() const
{
    // Returns a copy made under the lock, since the plugin may still be sleeping on another
    // thread.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sleeps;
}

void Plugin::FailAllocationAt(unsigned long n)
{
    // Atomic because other threads may be allocating meanwhile; relaxed order is enough, as no
    // other data is published through this value.
    __atomic_store_n(need_hooks()->th_alloc_fail_at, n, __ATOMIC_RELAXED);
}

unsigned long Plugin::AllocationCount() const
{
    return __atomic_load_n(need_hooks()->th_alloc_count, __ATOMIC_RELAXED);
}

void Plugin::SetRpcTimeout(long seconds) { *need_hooks()->th_rpc_timeout_sec = seconds; }

void Plugin::ResetSeams()
{
    // Puts back all three seams together, so a test leaves nothing behind for the next; the
    // recorded sleeps stay until RecordSleeps clears them.
    nas_test_hooks_t *h = need_hooks();
    *h->th_sleep = saved_sleep_;
    __atomic_store_n(h->th_alloc_fail_at, 0UL, __ATOMIC_RELAXED);
    *h->th_rpc_timeout_sec = 120;
}

}  // namespace nas_host
