/*
 * The session registry: the list of live datastore sessions under one leaf
 * mutex, their state machine, dispatch to the protocol handler chosen by
 * program, version and minor version, and the host warning/panic wrappers.
 */
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include "nps_cmds.h"
#include "plugin_util.h"
#include "sync_client_int.h"
#include "sync_client_vm.h"

/* Writers first, so that a stream of primitives cannot hold off StartSession and
 * EndSession; a cache line of its own, since every lookup writes it. */
plugin_mutex_t gPlugin_session_mutex __attribute__((aligned(64))) =
    PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
synclient_session_t *gPlugin_SessionHead = NULL;

/* Live sessions also by ID, in chains through ps_bucket_next: a lookup then
 * costs the same with one session or hundreds, and the table needs no
 * allocation. */
#define SESSION_BUCKETS 1024
static synclient_session_t *
    gSessionBuckets[SESSION_BUCKETS] PLUGIN_GUARDED_BY(gPlugin_session_mutex);

static size_t session_bucket(uint64_t sess_id)
{
    /* IDs are record addresses: the low bits are the allocator's alignment. */
    return (size_t)((sess_id >> 4) ^ (sess_id >> 14)) % SESSION_BUCKETS;
}

const prot_handler_t gProt[1] = {
    {
        PLUGIN_NPS_PROGRAM,       /* ph_prognum */
        PLUGIN_NPS_VERSION,       /* ph_version */
        PLUGIN_NPS_MINOR_VERSION, /* ph_minor_version */
        "nps",                    /* ph_name */
        nps_init_session,         /* ph_init */
        nps_mount,                /* ph_mount */
        nps_stop_session,         /* ph_stop */
        nps_cmd_table,            /* ph_cmd_tbl */
    },
};

/* Error numbers of the registry status codes, indexed by code. */
static const int pmerror_errno[] = {
    0,           /* PM_OK */
    EINVAL,      /* PM_NO_SESSION */
    EINVAL,      /* PM_NO_PROT_SESSION */
    EPROTO,      /* PM_BAD_STATE */
    ENOPROTOOPT, /* PM_NO_HANDLER */
};

/* The analysis cannot see through pthread calls; these four are the lock's only users.
 * None can fail on a valid, statically initialised lock that no thread takes twice. */
PLUGIN_NO_TSA void plugin_session_list_lock(void)
{
    (void)pthread_rwlock_wrlock(&gPlugin_session_mutex);
}

PLUGIN_NO_TSA void plugin_session_list_unlock(void)
{
    (void)pthread_rwlock_unlock(&gPlugin_session_mutex);
}

PLUGIN_NO_TSA void plugin_session_list_lock_shared(void)
{
    (void)pthread_rwlock_rdlock(&gPlugin_session_mutex);
}

PLUGIN_NO_TSA void plugin_session_list_unlock_shared(void)
{
    (void)pthread_rwlock_unlock(&gPlugin_session_mutex);
}

int map_pmerror_to_errno(int pmerror)
{
    if (pmerror < 0 || (size_t)pmerror >= sizeof(pmerror_errno) / sizeof(pmerror_errno[0]))
        return EPROTO;
    return pmerror_errno[pmerror];
}

const prot_handler_t *get_prot(uint32_t prog, uint32_t version, uint32_t minor_version)
{
    size_t i;

    for (i = 0; i < sizeof(gProt) / sizeof(gProt[0]); i++) {
        if (gProt[i].ph_prognum == prog && gProt[i].ph_version == version &&
            gProt[i].ph_minor_version == minor_version)
            return &gProt[i];
    }
    return NULL;
}

synclient_session_t *get_new_sync_session(void)
{
    return (synclient_session_t *)plugin_zalloc(sizeof(synclient_session_t));
}

static void insert_session(synclient_session_t *sc_sess) PLUGIN_EXCLUDES(gPlugin_session_mutex)
{
    plugin_session_list_lock();
    sc_sess->ps_prev = NULL;
    sc_sess->ps_next = gPlugin_SessionHead;
    if (gPlugin_SessionHead != NULL)
        gPlugin_SessionHead->ps_prev = sc_sess;
    gPlugin_SessionHead = sc_sess;
    synclient_session_t **bucket = &gSessionBuckets[session_bucket((uintptr_t)sc_sess)];
    sc_sess->ps_bucket_next = *bucket;
    *bucket = sc_sess;
    plugin_session_list_unlock();
}

static void remove_session(synclient_session_t *sc_sess) PLUGIN_EXCLUDES(gPlugin_session_mutex)
{
    plugin_session_list_lock();
    if (sc_sess->ps_prev != NULL)
        sc_sess->ps_prev->ps_next = sc_sess->ps_next;
    if (sc_sess->ps_next != NULL)
        sc_sess->ps_next->ps_prev = sc_sess->ps_prev;
    if (gPlugin_SessionHead == sc_sess)
        gPlugin_SessionHead = sc_sess->ps_next;
    sc_sess->ps_next = NULL;
    sc_sess->ps_prev = NULL;
    for (synclient_session_t **at = &gSessionBuckets[session_bucket((uintptr_t)sc_sess)];
         *at != NULL; at = &(*at)->ps_bucket_next) {
        if (*at == sc_sess) {
            *at = sc_sess->ps_bucket_next;
            break;
        }
    }
    sc_sess->ps_bucket_next = NULL;
    plugin_session_list_unlock();
}

static void clear_strings(synclient_session_t *sc_sess)
{
    plugin_free(sc_sess->ps_local_mount);
    plugin_free(sc_sess->ps_rem_mount);
    plugin_free(sc_sess->ps_rem_ip);
    sc_sess->ps_local_mount = NULL;
    sc_sess->ps_rem_mount = NULL;
    sc_sess->ps_rem_ip = NULL;
}

int init_sync_session(synclient_session_t *sc_sess, uint64_t timeout, uint32_t prog,
                      uint32_t version, uint32_t minor_version, const char *local_mount,
                      const char *rmt_mount, const char *rem_ip)
{
    const prot_handler_t *ph = NULL;
    int error = 0;

    if (sc_sess == NULL || local_mount == NULL || rmt_mount == NULL || rem_ip == NULL)
        return EINVAL;
    sc_sess->ps_use = 1;
    sc_sess->ps_timeout_ms = timeout != 0 ? timeout : 3000;
    sc_sess->ps_sess_id = (VixDiskLibNasPluginSessionID)(uintptr_t)sc_sess;
    sc_sess->ps_state = PLUGIN_INIT;
    sc_sess->ps_prognum = prog;
    sc_sess->ps_version = version;
    sc_sess->ps_minor_version = minor_version;

    sc_sess->ps_local_mount = plugin_strdup(local_mount);
    sc_sess->ps_rem_mount = plugin_strdup(rmt_mount);
    sc_sess->ps_rem_ip = plugin_strdup(rem_ip);
    if (sc_sess->ps_local_mount == NULL || sc_sess->ps_rem_mount == NULL ||
        sc_sess->ps_rem_ip == NULL) {
        error = ENOMEM;
        goto out;
    }
    /* An empty export path has no normal form worth guessing; refuse it. */
    if (sc_sess->ps_rem_mount[0] == '\0') {
        error = EINVAL;
        goto out;
    }
    sc_sess->ps_rem_mount = standardize_remotepath(sc_sess->ps_rem_mount);
    if (sc_sess->ps_rem_mount == NULL) {
        error = ENOMEM;
        goto out;
    }
    ph = get_prot(sc_sess->ps_prognum, sc_sess->ps_version, sc_sess->ps_minor_version);
    if (ph == NULL) {
        error = ENOPKG;
        goto out;
    }
    /* The handler stores its session before connecting, so a failure leaves it to ph_stop. */
    error = (int)ph->ph_init(sc_sess, &sc_sess->ps_prot_session);
    if (error != 0)
        goto out;
    insert_session(sc_sess);
    sc_sess->ps_state = PLUGIN_CAN_MOUNT;

out:
    /* Strings half made are dropped at once; later failures leave them to free_sync_session. */
    if (error == ENOMEM && ph == NULL)
        clear_strings(sc_sess);
    return error;
}

void free_sync_session(synclient_session_t *sc_sess)
{
    const prot_handler_t *ph;
    void *prot_session;

    if (sc_sess == NULL)
        return;
    ph = get_prot(sc_sess->ps_prognum, sc_sess->ps_version, sc_sess->ps_minor_version);
    if (ph != NULL) {
        /* Detached under the lock, so that get_prot_session, walking the list meanwhile,
         * passes over this session instead of handing out what ph_stop is freeing. */
        plugin_session_list_lock();
        prot_session = sc_sess->ps_prot_session;
        sc_sess->ps_prot_session = NULL;
        plugin_session_list_unlock();
        (void)ph->ph_stop(prot_session);
    }
    remove_session(sc_sess);
    clear_strings(sc_sess);
    plugin_free(sc_sess);
}

synclient_session_t *get_sync_session(uint64_t sess_id)
{
    synclient_session_t *sc_sess;

    plugin_session_list_lock_shared();
    for (sc_sess = gSessionBuckets[session_bucket(sess_id)]; sc_sess != NULL;
         sc_sess = sc_sess->ps_bucket_next) {
        if (sc_sess->ps_sess_id == sess_id)
            break;
    }
    /* A miss (an ID the host should not have used) still walks the whole
     * list, so that a record whose ID no longer matches its address is
     * caught below rather than passed over. */
    for (synclient_session_t *s = gPlugin_SessionHead; sc_sess == NULL && s != NULL;
         s = s->ps_next) {
        if (s->ps_sess_id == sess_id)
            sc_sess = s;
    }
    /* Checked under the lock: once it is dropped the record is only the caller's. */
    if (sc_sess != NULL)
        PLUGIN_ASSERT(sc_sess->ps_sess_id == ((VixDiskLibNasPluginSessionID) (uintptr_t) (sc_sess)));
    plugin_session_list_unlock_shared();
    return sc_sess;
}

int session_can_exec(synclient_session_t *plugin)
{
    const prot_handler_t *ph;
    uint32_t rc;

    if (plugin == NULL || plugin->ps_prot_session == NULL)
        return map_pmerror_to_errno(PM_NO_PROT_SESSION);
    PLUGIN_ASSERT(plugin->ps_state != PLUGIN_INVALID);
    if (plugin->ps_state != PLUGIN_CAN_MOUNT && plugin->ps_state != PLUGIN_CAN_EXEC)
        return map_pmerror_to_errno(PM_BAD_STATE);
    if (plugin->ps_state == PLUGIN_CAN_MOUNT) {
        ph = get_prot(plugin->ps_prognum, plugin->ps_version, plugin->ps_minor_version);
        if (ph == NULL)
            return map_pmerror_to_errno(PM_NO_HANDLER);
        /* A failed mount leaves PLUGIN_CAN_MOUNT: the next primitive tries again. */
        rc = ph->ph_mount(plugin->ps_prot_session);
        if (rc != 0)
            return (int)rc;
        plugin->ps_state = PLUGIN_CAN_EXEC;
    }
    return map_pmerror_to_errno(PM_OK);
}

int cmd_exec(synclient_session_t *sc_sess, plugin_cmd_t command, void *arg)
{
    const prot_handler_t *ph;
    const cmd_entry_t *ce;

    if (sc_sess == NULL)
        return map_pmerror_to_errno(PM_NO_SESSION);
    if (sc_sess->ps_prot_session == NULL)
        return map_pmerror_to_errno(PM_NO_PROT_SESSION);
    if (sc_sess->ps_state != PLUGIN_CAN_EXEC)
        return map_pmerror_to_errno(PM_BAD_STATE);
    ph = get_prot(sc_sess->ps_prognum, sc_sess->ps_version, sc_sess->ps_minor_version);
    if (ph == NULL)
        return map_pmerror_to_errno(PM_NO_HANDLER);
    for (ce = ph->ph_cmd_tbl; ce->ce_cmd != CMD_INVALID; ce++) {
        if (ce->ce_cmd == command)
            return ce->ce_handler(sc_sess->ps_prot_session, arg);
    }
    return map_pmerror_to_errno(PM_NO_COMMAND);
}

void *get_prot_session(uint32_t callback_ident, uint32_t (*callback)(void *prot_session))
{
    synclient_session_t *sc_sess;
    void *found = NULL;

    if (callback == NULL)
        return NULL;
    plugin_session_list_lock_shared();
    for (sc_sess = gPlugin_SessionHead; sc_sess != NULL; sc_sess = sc_sess->ps_next) {
        /* A session being torn down has no protocol session left to ask about. */
        if (sc_sess->ps_prot_session == NULL)
            continue;
        if (callback(sc_sess->ps_prot_session) == callback_ident) {
            found = sc_sess->ps_prot_session;
            break;
        }
    }
    plugin_session_list_unlock_shared();
    return found;
}

void vendor_plugin_warn(const char *fmt, ...)
{
    va_list ap;

    if (plugin_warn == NULL)
        return;
    va_start(ap, fmt);
    plugin_warn(fmt, ap);
    va_end(ap);
}

void vendor_plugin_panic(const char *fmt, ...)
{
    va_list ap;

    if (plugin_panic == NULL)
        return;
    va_start(ap, fmt);
    plugin_panic(fmt, ap);
    va_end(ap);
}
