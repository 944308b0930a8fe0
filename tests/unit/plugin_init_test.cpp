/*
 * Init and Done through the descriptor: counting, the first Init's
 * callbacks staying in force, and the report of live sessions at the last
 * Done (warnings newest first, then one panic).
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "fake_nps.h"
#include "sync_client_vm.h"
#include "unit_util.h"

namespace {

// The tests call Init and Done through the descriptor and watch the globals behind them: the count
// init_called, the three stored callbacks and the messages the host callbacks collect in
// gHostMessages. The first Init checks and stores the callbacks, later ones only count, and the
// Done that brings the count to zero reports the sessions still listed. Those sessions come
// straight from the registry through LiveSession. As Done leaves the callbacks in place, the
// fixture has to clear them for each test.
class PluginInit : public FakeHandlerTest {
  protected:
    void SetUp() override
    {
        FakeHandlerTest::SetUp();
        init_called = 0;
        plugin_log = plugin_warn = plugin_panic = nullptr;
        gHostMessages.clear();
    }
    // A test may end with the count above zero; left so, the next Init in this process would be
    // taken for a later one and skip its checks.
    void TearDown() override
    {
        FakeHandlerTest::TearDown();
        init_called = 0;
    }
    static VixError Init(VixDiskLibGenericLogFunc *l, VixDiskLibGenericLogFunc *w,
                         VixDiskLibGenericLogFunc *p)
    {
        return vendor_nas_plugin.diskLibPlugin.Init(l, w, p);
    }
    static void Done() { vendor_nas_plugin.diskLibPlugin.Done(); }
    // Builds the session with the registry's own calls, without StartSession. The checks are
    // EXPECT because the fatal ASSERT cannot be used in a function that returns a value.
    static synclient_session_t *LiveSession()
    {
        synclient_session_t *s = get_new_sync_session();
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(init_sync_session(s, 0, 400010, 1, 0, "/mnt/ds", "vol", "127.0.0.1"), 0);
        return s;
    }
    // The text expected for one session, with the pointer printed by the same %p conversion so
    // that both sides look alike on any platform.
    static std::string Active(synclient_session_t *s)
    {
        char buf[128];
        snprintf(buf, sizeof(buf), "TevrinNasPlugin::session %p is active.\n", (void *)s);
        return buf;
    }
};

TEST_F(PluginInit, LaterInitsOnlyCountAndKeepFirstCallbacks)
{
    EXPECT_EQ(Init(host_log, host_warn, host_panic), VIX_OK);
    // Null callbacks pass here only because the count is already 1; as a first Init this call
    // would be refused.
    EXPECT_EQ(Init(nullptr, nullptr, nullptr), VIX_OK);
    EXPECT_EQ(init_called, 2u);
    EXPECT_EQ(plugin_log, host_log);
    EXPECT_EQ(plugin_warn, host_warn);
    EXPECT_EQ(plugin_panic, host_panic);

    synclient_session_t *s = LiveSession();
    Done(); /* count 2 -> 1: no report even with a live session */
    EXPECT_EQ(init_called, 1u);
    EXPECT_TRUE(gHostMessages.empty());

    Done(); /* the last Done reports through the first Init's callbacks */
    EXPECT_EQ(init_called, 0u);
    // One warning for the one live session, then the panic.
    ASSERT_EQ(gHostMessages.size(), 2u);
    EXPECT_EQ(gHostMessages[0].which, "warn");
    EXPECT_EQ(gHostMessages[0].text, Active(s));
    EXPECT_EQ(gHostMessages[1].which, "panic");
}

TEST_F(PluginInit, FirstInitWithAnyNullCallbackIsRefused)
{
    // Each of the first three rows lacks one callback, so a check that skipped one of them would
    // show.
    struct {
        VixDiskLibGenericLogFunc *log, *warn, *panic;
    } cases[] = {
        {nullptr, host_warn, host_panic},
        {host_log, nullptr, host_panic},
        {host_log, host_warn, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Init(c.log, c.warn, c.panic), VIX_E_INVALID_ARG);
        EXPECT_EQ(init_called, 0u);
        // A refused Init must store nothing, not even the callbacks that were given.
        EXPECT_EQ(plugin_log, nullptr);
        EXPECT_EQ(plugin_warn, nullptr);
        EXPECT_EQ(plugin_panic, nullptr);
    }
    // The refusals did not use up the first Init: this one is still checked, stored and counted as
    // 1.
    EXPECT_EQ(Init(host_log, host_warn, host_panic), VIX_OK);
    EXPECT_EQ(init_called, 1u);
}

TEST_F(PluginInit, LastDoneWithoutSessionsCallsNothing)
{
    ASSERT_EQ(Init(host_log, host_warn, host_panic), VIX_OK);
    Done();
    EXPECT_EQ(init_called, 0u);
    EXPECT_TRUE(gHostMessages.empty());
}

TEST_F(PluginInit, LastDoneWarnsNewestFirstThenPanicsOnce)
{
    ASSERT_EQ(Init(host_log, host_warn, host_panic), VIX_OK);
    synclient_session_t *a = LiveSession();
    synclient_session_t *b = LiveSession();
    Done();

    ASSERT_EQ(gHostMessages.size(), 3u);
    EXPECT_EQ(gHostMessages[0].which, "warn");
    // The format and the finished text are compared apart: the host receives the format with its
    // %p unexpanded and the pointer as an argument.
    EXPECT_EQ(gHostMessages[0].fmt, "TevrinNasPlugin::session %p is active.\n");
    // b was made after a, and the list puts new sessions at the front.
    EXPECT_EQ(gHostMessages[0].text, Active(b));
    EXPECT_EQ(gHostMessages[1].which, "warn");
    EXPECT_EQ(gHostMessages[1].text, Active(a));
    EXPECT_EQ(gHostMessages[2].which, "panic");
    EXPECT_EQ(gHostMessages[2].fmt, "TevrinNasPlugin::some sessions are  still active.\n");
    EXPECT_EQ(gHostMessages[2].text, "TevrinNasPlugin::some sessions are  still active.\n");

    /* Reported, not ended: both stay listed and nothing was stopped. */
    EXPECT_EQ(session_list(), (std::vector<synclient_session_t *>{b, a}));
    EXPECT_EQ(gFake.stop_calls, 0);
    /* The list lock was released: the registry still works. */
    EXPECT_EQ(get_sync_session(a->ps_sess_id), a);
}

TEST_F(PluginInit, DoneWithoutInitDoesNothing)
{
    LiveSession();
    // Set by hand, since no Init has run, so a wrong report would be recorded as a message instead
    // of calling a null pointer.
    plugin_warn = host_warn;
    plugin_panic = host_panic;
    Done();
    EXPECT_EQ(init_called, 0u); /* does not wrap around */
    EXPECT_TRUE(gHostMessages.empty());
}

TEST_F(PluginInit, InitAfterLastDoneChecksAgainAndReplacesCallbacks)
{
    ASSERT_EQ(Init(host_log, host_warn, host_panic), VIX_OK);
    Done();
    // The count is back at 0, so this is a first Init again and null callbacks are refused.
    EXPECT_EQ(Init(nullptr, nullptr, nullptr), VIX_E_INVALID_ARG);
    EXPECT_EQ(plugin_warn, host_warn); /* never cleared */

    // A lambda without captures converts to a plain function pointer, here one that differs from
    // the host_ callbacks stored before.
    VixDiskLibGenericLogFunc *other = [](const char *, va_list) {};
    EXPECT_EQ(Init(other, other, other), VIX_OK);
    EXPECT_EQ(plugin_log, other);
    EXPECT_EQ(plugin_warn, other);
    EXPECT_EQ(plugin_panic, other);
    EXPECT_EQ(init_called, 1u);
}

}  // namespace
