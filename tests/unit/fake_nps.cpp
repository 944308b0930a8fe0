/*
 * The fake protocol handler linked in place of nps_cmds: the same symbols,
 * behaviour scripted through gFake.
 */
#include "fake_nps.h"

#include "nps_cmds.h"
#include "plugin_util.h"
#include "unit_util.h"

// Every handler call adds to its counter in the one global gFake and answers with the result a
// test has scripted there. A session is a real heap record: nps_init_session allocates it and
// nps_stop_session frees it, so the two must be paired. The three commands differ only in their
// counter and share record() for the rest. FakeHandlerTest resets this state before each test and
// frees the sessions a test leaves listed.
fake_nps_state gFake;

// next_ident is left out on purpose of the reset: identities keep rising, so sessions made before
// and after a reset within one run never share one.
void fake_nps_reset()
{
    gFake.init_result = 0;
    gFake.mount_result = 0;
    gFake.cmd_result = 0;
    gFake.init_calls = 0;
    gFake.mount_calls = 0;
    gFake.stop_calls = 0;
    gFake.stop_null_calls = 0;
    gFake.copy_calls = 0;
    gFake.space_calls = 0;
    gFake.statx_calls = 0;
    gFake.on_stop = nullptr;
    gFake.last_cmd_session = nullptr;
    gFake.last_cmd_arg = nullptr;
}

uint32_t fake_ident_of(void *prot_session)
{
    return static_cast<fake_prot_session *>(prot_session)->fp_ident;
}

uint32_t nps_init_session(synclient_session_t *sc_sess, void **prot_session)
{
    gFake.init_calls++;
    // Goes through the plugin's own allocator, so the injected failures of gPlugin_alloc_fail_at
    // reach this step too. On failure *prot_session stays untouched.
    auto *fp = static_cast<fake_prot_session *>(plugin_zalloc(sizeof(fake_prot_session)));
    if (fp == nullptr)
        return 12;
    fp->fp_ident = gFake.next_ident++;
    fp->fp_owner = sc_sess;
    /* Like the real handler: stored before the (scripted) connection result. */
    *prot_session = fp;
    return gFake.init_result;
}

uint32_t nps_mount(void *prot_session)
{
    (void)prot_session;
    gFake.mount_calls++;
    return gFake.mount_result;
}

uint32_t nps_stop_session(void *prot_session)
{
    gFake.stop_calls++;
    if (prot_session == nullptr)
        gFake.stop_null_calls++;
    // Loaded once, so the pointer tested is the pointer called even if another thread changes
    // on_stop. The session is still readable inside the hook.
    if (void (*hook)(void *) = gFake.on_stop.load())
        hook(prot_session);
    plugin_free(prot_session);
    return 5; /* ignored by the registry */
}

static int record(std::atomic<int> &calls, void *prot_session, void *arg)
{
    calls++;
    gFake.last_cmd_session = prot_session;
    gFake.last_cmd_arg = arg;
    return gFake.cmd_result;
}

int nps_copy(void *prot_session, void *arg) { return record(gFake.copy_calls, prot_session, arg); }

int nps_space_reserve(void *prot_session, void *arg)
{
    return record(gFake.space_calls, prot_session, arg);
}

int nps_statx(void *prot_session, void *arg)
{
    return record(gFake.statx_calls, prot_session, arg);
}

const cmd_entry_t nps_cmd_table[4] = {
    {CMD_COPY, nps_copy},
    {CMD_SPACE_RESERVE, nps_space_reserve},
    {CMD_STATX, nps_statx},
    {CMD_INVALID, nullptr},
};

void FakeHandlerTest::SetUp()
{
    ASSERT_TRUE(session_list().empty());
    fake_nps_reset();
    gPlugin_alloc_count = 0;
    gPlugin_alloc_fail_at = 0;
}

void FakeHandlerTest::TearDown()
{
    // Failure injection goes off first, so the cleanup cannot be hit by it.
    gPlugin_alloc_fail_at = 0;
    for (synclient_session_t *s : session_list())
        free_sync_session(s);
}
