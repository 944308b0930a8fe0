/*
 * The one protocol handler (program 400010): its session operations and the
 * command table the registry dispatches through.
 */
#ifndef NPS_CMDS_H
#define NPS_CMDS_H

#include "sync_client_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the protocol session, stores it in *prot_session, connects. Error number. */
uint32_t nps_init_session(synclient_session_t *sc_sess, void **prot_session);
/* Resolves the export of a connected protocol session. Error number. */
uint32_t nps_mount(void *prot_session);
/* Releases the protocol session (NULL accepted), sending nothing. */
uint32_t nps_stop_session(void *prot_session);

/*
 * Seconds of pauses (the polls' and the NFS4ERR_DELAY retries', as asked of
 * the sleep seam) a background copy may go without its count rising above
 * the highest seen before the clone ends it as stalled: long enough for an
 * appliance's own fail-over. A copy that moves at all is polled to its end.
 */
#define NPS_COPY_STALL_SEC 600

struct nfs4_session;
/* A fresh client identity on the protocol session: the clone's first step. Error number. */
int nps_setupclient(struct nfs4_session *nps);

/* The commands: (protocol session, argument record) -> error number. */
int nps_copy(void *prot_session, void *arg);          /* copy_args_t */
int nps_space_reserve(void *prot_session, void *arg); /* spacereserve_args_t */
int nps_statx(void *prot_session, void *arg);         /* statx_args_t */

/* CMD_COPY, CMD_SPACE_RESERVE, CMD_STATX, then the CMD_INVALID end row. */
extern const cmd_entry_t nps_cmd_table[4];

#ifdef __cplusplus
}
#endif

#endif /* NPS_CMDS_H */
