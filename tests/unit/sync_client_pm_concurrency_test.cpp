/*
 * The session list shared by host threads: sessions created, looked up,
 * dispatched and ended from several threads at once, directly and through
 * the descriptor. Run under ThreadSanitizer.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_nps.h"
#include "sync_client_vm.h"
#include "unit_util.h"

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 300;

TEST(RegistryConcurrency, InsertLookupRemoveFromManyThreads)
{
    ASSERT_TRUE(session_list().empty());
    fake_nps_reset();
    /* IDs published by the threads for one another to look up. */
    std::atomic<uint64_t> published[kThreads];
    for (auto &p : published)
        p = 0;
    std::atomic<int> failures{0};

    auto worker = [&](int me) {
        for (int i = 0; i < kRounds; i++) {
            synclient_session_t *s = get_new_sync_session();
            if (s == nullptr || init_sync_session(s, 0, 400010, 1, 0, "/mnt", "vol", "ip") != 0) {
                failures++;
                free_sync_session(s);
                continue;
            }
            if (get_sync_session(s->ps_sess_id) != s)
                failures++;
            if (session_can_exec(s) != 0 || cmd_exec(s, CMD_STATX, nullptr) != 0)
                failures++;
            published[me] = s->ps_sess_id;
            /* Another thread's session: either still live (then exactly it) or gone. Its
             * owner may end it at any moment, so only the pointer is looked at. */
            uint64_t other = published[(me + 1) % kThreads];
            synclient_session_t *o = get_sync_session(other);
            if (o != nullptr && (uint64_t)(uintptr_t)o != other)
                failures++;
            if (get_prot_session(fake_ident_of(s->ps_prot_session), fake_ident_of) !=
                s->ps_prot_session)
                failures++;
            published[me] = 0;
            free_sync_session(s);
            if (get_sync_session((uint64_t)(uintptr_t)s) == s)
                failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t);
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(session_list().empty());
    EXPECT_EQ(gFake.init_calls, kThreads * kRounds);
    EXPECT_EQ(gFake.stop_calls, kThreads * kRounds);
}

TEST(RegistryConcurrency, StartAndEndThroughTheDescriptor)
{
    ASSERT_TRUE(session_list().empty());
    fake_nps_reset();
    unsigned long allocs_before = gPlugin_alloc_count;
    std::atomic<int> failures{0};
    VixDiskLibNasPluginDataStoreParams ds = {"NFS41", 0, "127.0.0.1", "/vol/ds1/", "/vmfs/ds1"};

    auto worker = [&] {
        for (int i = 0; i < kRounds; i++) {
            VixDiskLibNasPluginSessionID id = 0;
            if (vendor_nas_plugin.StartSession(&ds, nullptr, &id) != VIX_OK) {
                failures++;
                continue;
            }
            if (vendor_nas_plugin.SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE) != VIX_OK)
                failures++;
            if (vendor_nas_plugin.EndSession(id) != VIX_OK)
                failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker);
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(session_list().empty());
    /* record, three copies, protocol session (the export path is already normal): none lost. */
    EXPECT_EQ(gPlugin_alloc_count - allocs_before, (unsigned long)kThreads * kRounds * 5);
}

/* Primitives on different sessions never wait for one another: while one
 * thread holds the list lock as a lookup does, other threads' lookups go
 * through (with a mutex they would wait for it). */
TEST(RegistryConcurrency, LookupsShareTheListLock)
{
    ASSERT_TRUE(session_list().empty());
    fake_nps_reset();
    synclient_session_t *s = get_new_sync_session();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(init_sync_session(s, 0, 400010, 1, 0, "/mnt", "vol", "ip"), 0);
    std::atomic<bool> finished{false}, found{false};

    plugin_session_list_lock_shared();
    std::thread other([&] {
        found = get_sync_session(s->ps_sess_id) == s &&
                get_prot_session(fake_ident_of(s->ps_prot_session), fake_ident_of) ==
                    s->ps_prot_session;
        finished = true;
    });
    /* Bounded: a lookup that waits for the lock stays unfinished until it is released. */
    for (int i = 0; i < 5000 && !finished; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool went_through = finished;
    plugin_session_list_unlock_shared();
    other.join();

    EXPECT_TRUE(went_through);
    EXPECT_TRUE(found);
    free_sync_session(s);
    EXPECT_TRUE(session_list().empty());
}

}  // namespace
