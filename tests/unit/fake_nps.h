/*
 * A protocol handler that stands in for nps_cmds in the registry's and the
 * boundary's unit tests: scripted results, call counts, a real allocation
 * per protocol session (so a missing stop shows as a leak).
 */
#ifndef FAKE_NPS_H
#define FAKE_NPS_H

#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

#include "sync_client_int.h"

struct fake_prot_session {
    uint32_t fp_ident;             /* what fake_ident_of answers for it */
    synclient_session_t *fp_owner; /* the datastore session it was made for */
};

struct fake_nps_state {
    std::atomic<uint32_t> init_result{0};  /* returned by nps_init_session (after storing) */
    std::atomic<uint32_t> mount_result{0}; /* returned by nps_mount */
    std::atomic<int> cmd_result{0};        /* returned by every command */
    std::atomic<int> init_calls{0};
    std::atomic<int> mount_calls{0};
    std::atomic<int> stop_calls{0};
    std::atomic<int> stop_null_calls{0};
    std::atomic<int> copy_calls{0};
    std::atomic<int> space_calls{0};
    std::atomic<int> statx_calls{0};
    std::atomic<uint32_t> next_ident{1};
    std::atomic<void (*)(void *)> on_stop{
        nullptr}; /* runs inside nps_stop_session, before the free */
    std::atomic<void *> last_cmd_session{nullptr};
    std::atomic<void *> last_cmd_arg{nullptr};
};

extern fake_nps_state gFake;

/* Back to defaults: results 0, counters 0. */
void fake_nps_reset();

/* A get_prot_session callback: the fake session's fp_ident. */
uint32_t fake_ident_of(void *prot_session);

/* Tests over the fake handler: each starts with an empty session list, the
 * fake's defaults and no allocation failure, and frees what it left live. */
class FakeHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

#endif /* FAKE_NPS_H */
