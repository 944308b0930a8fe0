/*
 * The protocol handler for program 400010: session set-up, mount, tear-down
 * and the command table. Not carried out yet: every operation fails with
 * ENOSYS and reports nothing as done.
 */
#include <errno.h>
#include <stddef.h>

#include "nps_cmds.h"

uint32_t nps_init_session(synclient_session_t *sc_sess, void **prot_session)
{
    (void)sc_sess;
    if (prot_session != NULL)
        *prot_session = NULL;
    return ENOSYS;
}

uint32_t nps_mount(void *prot_session)
{
    (void)prot_session;
    return ENOSYS;
}

/* Nothing is ever created, so there is nothing to release. */
uint32_t nps_stop_session(void *prot_session)
{
    (void)prot_session;
    return 0;
}

int nps_copy(void *prot_session, void *arg)
{
    (void)prot_session;
    (void)arg;
    return ENOSYS;
}

int nps_space_reserve(void *prot_session, void *arg)
{
    (void)prot_session;
    (void)arg;
    return ENOSYS;
}

int nps_statx(void *prot_session, void *arg)
{
    (void)prot_session;
    (void)arg;
    return ENOSYS;
}

const cmd_entry_t nps_cmd_table[4] = {
    {CMD_COPY, nps_copy},
    {CMD_SPACE_RESERVE, nps_space_reserve},
    {CMD_STATX, nps_statx},
    {CMD_INVALID, NULL},
};
