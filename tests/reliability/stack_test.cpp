// Every primitive, clones included, on a host thread whose stack is 128 KiB,
// with the stack painted beforehand so that the deepest byte the call
// touched gives its stack use (the plugin with libtirpc and the C library
// beneath it, and this thread's own few frames).
#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "common.h"
#include "e2e_fixture.h"

namespace reliability {
namespace {

constexpr size_t kStack = 128 << 10;
// What a call must leave unused of the 128 KiB.
constexpr size_t kMargin = 32 << 10;
constexpr unsigned char kPaint = 0xa5;

struct StackRun {
    std::function<VixError()> call;
    VixError status = nas_host::kStatusUnset;
    size_t used = 0;
};

// The paint and the scan touch stack memory outside any live frame.
__attribute__((no_sanitize_address, noinline)) void Paint(volatile unsigned char *from,
                                                          volatile unsigned char *to)
{
    for (volatile unsigned char *p = from; p < to; p++)
        *p = kPaint;
}

__attribute__((no_sanitize_address, noinline)) size_t Untouched(volatile unsigned char *from,
                                                                volatile unsigned char *to)
{
    volatile unsigned char *p = from;
    while (p < to && *p == kPaint)
        p++;
    return static_cast<size_t>(p - from);
}

void *OnSmallStack(void *arg)
{
    StackRun *run = static_cast<StackRun *>(arg);
    pthread_attr_t attr;
    void *low = nullptr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    // Everything below this frame, less a little for the paint's own frame.
    auto *bottom = static_cast<unsigned char *>(low);
    auto *here = static_cast<unsigned char *>(__builtin_frame_address(0)) - 512;
    Paint(bottom, here);
    run->status = run->call();
    run->used = size - Untouched(bottom, here);
    return nullptr;
}

// Runs `call` on a new thread with a 128 KiB stack; its status and the
// stack bytes used.
StackRun Measure(std::function<VixError()> call)
{
    StackRun run;
    run.call = std::move(call);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    EXPECT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
    pthread_t th;
    EXPECT_EQ(pthread_create(&th, &attr, OnSmallStack, &run), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    return run;
}

class SmallStacks : public e2e::ApplianceTest {
  protected:
    SmallStacks() : ApplianceTest(true) {}
};

TEST_F(SmallStacks, EveryPrimitiveOn128KiB)
{
    app_.SetOptions(RoundOptions(app_.options()));
    std::string small = MakeFile("small", kSmall);
    WriteFile(LocalPath("large"), kLarge);
    std::string large = HostPath("large");
    nas::TempDir src_dir;
    WriteFile(src_dir.path() + "/remote", kRemote);
    nas::Appliance src_app;
    src_app.AddExport("/vol/ds2", src_dir.path());
    src_app.Start();
    VixDiskLibNasPluginDataStoreParams ds = Datastore();
    VixDiskLibNasPluginDataStoreParams src_ds =
        PluginTest::Datastore(src_app.address(), "/vol/ds2", "/vmfs/volumes/ds2");
    VixDiskLibNasPluginSessionID id = 0;
    VixDiskLibNasPluginStatXResult out = {};
    nas_host::Progress progress(1);

    struct Step {
        const char *what;
        std::function<VixError()> call;
    } steps[] = {
        // What the thread itself takes (its start frames, its thread-local
        // storage at the stack's top), so that the rest can be told apart.
        {"nothing", [] { return VIX_OK; }},
        {"StartSession", [&] { return plugin().StartSession(&ds, nullptr, &id); }},
        {"first STATX (mounts)", [&] { return plugin().Statx(id, small.c_str(), &out); }},
        {"STATX", [&] { return plugin().Statx(id, small.c_str(), &out); }},
        {"RESVSPACE", [&] { return plugin().ResvSpace(id, small.c_str(), &progress); }},
        {"clone, synchronous",
         [&] {
             return plugin().Clone(id, small.c_str(), HostPath("c1").c_str(), 0, nullptr,
                                   &progress);
         }},
        {"clone, background",
         [&] {
             return plugin().Clone(id, large.c_str(), HostPath("c2").c_str(), 0, nullptr,
                                   &progress);
         }},
        {"clone across datastores",
         [&] {
             return plugin().Clone(id, "/vmfs/volumes/ds2/remote", HostPath("c3").c_str(),
                                   VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID, &src_ds,
                                   &progress);
         }},
        {"EndSession", [&] { return plugin().EndSession(id); }},
    };
    size_t most = 0;
    for (const Step &s : steps) {
        StackRun run = Measure(s.call);
        EXPECT_EQ(run.status, VIX_OK) << s.what;
        EXPECT_LT(run.used, kStack - kMargin) << s.what;
        most = std::max(most, run.used);
        std::printf("stack: %-26s %6zu bytes of %zu\n", s.what, run.used, kStack);
    }
    EXPECT_EQ(out.totalBytes, static_cast<uint64_t>(kSmall));
    struct stat st = {};
    EXPECT_EQ(stat(LocalPath("c3").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kRemote);
    std::printf("stack: the most any call used: %zu bytes\n", most);
}

}  // namespace
}  // namespace reliability
