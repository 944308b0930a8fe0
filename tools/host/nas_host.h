/*
 * The stand-in host: loads a plugin .so with dlopen, finds it only through
 * VixDiskLibPlugin_EntryPoint and drives the descriptor with recording log,
 * warning, panic and progress callbacks; with the test-hooks build it also
 * turns the plugin's seams (waiting, allocation failure, RPC time-out).
 */
#ifndef NAS_HOST_H
#define NAS_HOST_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_hooks.h"
#include "vixDiskLibNasPlugin.h"

namespace nas_host {

// What the plugin sent through the host's callbacks, formatted.
struct HostLog {
    std::vector<std::string> logs;
    std::vector<std::string> warnings;
    std::vector<std::string> panics;
};

// Takes (and clears) everything recorded by the callbacks of Plugin::Init.
HostLog TakeLog();

// A host progress record whose callback records each report and answers
// through `answer` (default: go on).
class Progress {
  public:
    explicit Progress(uint64_t update_bytes = 0);
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    VixDiskLibNasPluginProgressRecord *record() { return &rec_; }
    // progressBytes of every call, in order.
    std::vector<uint64_t> reports;
    // Called with the 0-based number of the report and its progressBytes.
    std::function<bool(size_t n, uint64_t bytes)> answer;

  private:
    static Bool Callback(VixDiskLibNasPluginProgressRecord *rec);
    VixDiskLibNasPluginProgressRecord rec_;
};

// Written before each primitive so that a test sees whether it was stored.
constexpr VixError kStatusUnset = 0xdeadbeefULL;

class Plugin {
  public:
    // Loads the .so at `path` and resolves only VixDiskLibPlugin_EntryPoint.
    // Fails (null, *error set) when dlopen fails or the entry point does not
    // lead to a NAS descriptor.
    static std::unique_ptr<Plugin> Load(const std::string &path, std::string *error);
    // The same for the test-hooks build, which must also export nas_test_hooks.
    static std::unique_ptr<Plugin> LoadWithHooks(const std::string &path, std::string *error);

    const VixDiskLibNasPlugin *descriptor() const { return desc_; }
    nas_test_hooks_t *hooks() const { return hooks_; }

    // Init with the recording callbacks, or with the caller's.
    VixError Init();
    VixError InitWith(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                      VixDiskLibGenericLogFunc *panic);
    void Done();

    VixError StartSession(const VixDiskLibNasPluginDataStoreParams *ds,
                          const VixDiskLibNasPluginSessionParams *params,
                          VixDiskLibNasPluginSessionID *id);
    VixError EndSession(VixDiskLibNasPluginSessionID id);
    VixError SupportStatus(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim);
    void ExecPrimitive(VixDiskLibNasPluginSessionID id, const VixDiskLibNasPluginCommonParams *p);

    // One primitive each, with the status written before as kStatusUnset;
    // each returns the status the plugin stored.
    VixError Statx(VixDiskLibNasPluginSessionID id, const char *file,
                   VixDiskLibNasPluginStatXResult *out, Progress *progress = nullptr);
    VixError ResvSpace(VixDiskLibNasPluginSessionID id, const char *file, Progress *progress);
    VixError Clone(VixDiskLibNasPluginSessionID id, const char *src, const char *dst,
                   VixDiskLibNasPluginCloneFileFlags flags,
                   const VixDiskLibNasPluginDataStoreParams *src_ds, Progress *progress);
    // A primitive with only the common part (for IDs the plugin does not know).
    VixError Other(VixDiskLibNasPluginSessionID id, VixDiskLibNasPluginPrimitiveID prim);

    // Seams; only with the test-hooks build (they abort the test program otherwise).
    // Installs a sleep that records the seconds asked for and returns at once.
    void RecordSleeps();
    std::vector<unsigned> Sleeps() const;
    void FailAllocationAt(unsigned long n);
    unsigned long AllocationCount() const;
    void SetRpcTimeout(long seconds);
    // Production values again: real sleep, no allocation failure, 120 s.
    void ResetSeams();

  private:
    Plugin() = default;
    static std::unique_ptr<Plugin> Open(const std::string &path, bool with_hooks,
                                        std::string *error);
    nas_test_hooks_t *need_hooks() const;

    const VixDiskLibNasPlugin *desc_ = nullptr;
    nas_test_hooks_t *hooks_ = nullptr;
    unsigned int (*saved_sleep_)(unsigned int) = nullptr;
};

}  // namespace nas_host

#endif  // NAS_HOST_H
