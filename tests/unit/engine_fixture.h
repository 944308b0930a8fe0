/*
 * Shared fixture of the engine tests that talk to the fake server: a
 * datastore session, its protocol session, a recording sleep and the
 * shortened RPC time-out.
 */
#ifndef ENGINE_FIXTURE_H
#define ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "engine_fake_server.h"
#include "nfs4.h"
#include "plugin_util.h"

/* Pauses asked through the waiting seam; nothing sleeps. */
inline std::vector<unsigned> &recorded_sleeps()
{
    static std::vector<unsigned> sleeps;
    return sleeps;
}

inline unsigned record_sleep(unsigned seconds)
{
    recorded_sleeps().push_back(seconds);
    return 0;
}

class EngineWithServer : public ::testing::Test {
  protected:
    virtual bool use_ipv6() const { return false; }

    void SetUp() override
    {
        recorded_sleeps().clear();
        saved_sleep_ = gPlugin_sleep;
        gPlugin_sleep = record_sleep;
        /* A hang shows as a failure within the test's budget, not a stuck run. */
        saved_timeout_ = gPlugin_rpc_timeout_sec;
        gPlugin_rpc_timeout_sec = 30;
        ASSERT_TRUE(server.start(use_ipv6()));
        memset(&plugin, 0, sizeof plugin);
        plugin.ps_rem_ip = plugin_strdup(server.address().c_str());
        plugin.ps_rem_mount = plugin_strdup("/vol/ds1/");
        plugin.ps_local_mount = plugin_strdup("/vmfs/volumes/ds1");
        plugin.ps_prognum = 400010;
        plugin.ps_version = 1;
        nps = get_new_nfs4_session();
        ASSERT_NE(nps, nullptr);
        nps->ns_session = &plugin;
    }

    void TearDown() override
    {
        gPlugin_alloc_fail_at = 0;
        nfs4_free_session(nps);
        server.stop();
        plugin_free(plugin.ps_rem_ip);
        plugin_free(plugin.ps_rem_mount);
        plugin_free(plugin.ps_local_mount);
        gPlugin_sleep = saved_sleep_;
        gPlugin_rpc_timeout_sec = saved_timeout_;
    }

    int connect_client() { return nfs4_create_client(nps, plugin.ps_rem_ip, 400010, 1); }

    /* The operation numbers of one recorded compound. */
    static std::vector<uint32_t> ops_of(const FakeCompound &c)
    {
        std::vector<uint32_t> ops;
        for (auto &op : c.ops)
            ops.push_back(op.op);
        return ops;
    }

    FakeServer server;
    synclient_session_t plugin;
    nfs4_session_t *nps = nullptr;

  private:
    unsigned int (*saved_sleep_)(unsigned int) = nullptr;
    long saved_timeout_ = 0;
};

#endif
