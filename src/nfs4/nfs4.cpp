/*
 * NFSv4 client engine, the client: the protocol session records (session,
 * directory entries, copy record, server-location list), the connection
 * (connect, NULL, credentials, tear-down) and the client identity
 * (verifier, client name, callback location, SETCLIENTID and its
 * confirmation).
 */
#include "nfs4.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "nfs4_engine.h"
#include "nfs4_transport.h"
#include "plugin_util.h"

/* The prefix of every client name. */
static const char clnt_name_prefix[] = "TEVRIN_PLUGIN";

/* ======================================================================
 * Protocol session records
 * ====================================================================== */

nfs4_session_t *get_new_nfs4_session(void)
{
    nfs4_session_t *nps = (nfs4_session_t *)plugin_zalloc(sizeof *nps);
    if (nps == NULL)
        return NULL;
    /* All three are attempted before any result is looked at. */
    nps->ns_mount_dir = (nfs4_dirent_t *)plugin_zalloc(sizeof(nfs4_dirent_t));
    nps->ns_cur_dir = (nfs4_dirent_t *)plugin_zalloc(sizeof(nfs4_dirent_t));
    nps->ns_cur_file = (nfs4_dirent_t *)plugin_zalloc(sizeof(nfs4_dirent_t));
    if (nps->ns_mount_dir == NULL || nps->ns_cur_dir == NULL || nps->ns_cur_file == NULL) {
        plugin_free(nps->ns_mount_dir);
        plugin_free(nps->ns_cur_dir);
        plugin_free(nps->ns_cur_file);
        plugin_free(nps);
        return NULL;
    }
    nps->ns_cl_fd = NFS4_NO_FD;
    nps->ns_callback_fd = NFS4_NO_FD;
    return nps;
}

void nfs4_free_dirent(nfs4_dirent_t *dirent)
{
    if (dirent == NULL)
        return;
    plugin_free(dirent->nd_name);
    plugin_free(dirent->nd_fh.nfs_fh4_val);
    plugin_free(dirent);
}

void nfs4_free_session(nfs4_session_t *nps)
{
    if (nps == NULL)
        return;
    nfs4_free_dirent(nps->ns_mount_dir);
    nfs4_free_dirent(nps->ns_cur_dir);
    nfs4_free_dirent(nps->ns_cur_file);
    if (nps->ns_async != NULL)
        free_async(nps);
    nfs4_destroy_client(nps);
    netloc_iter_free(nps, (int)nps->netloc_len);
    plugin_free(nps);
}

nfs4_asyncinfo_t *get_new_async(void)
{
    return (nfs4_asyncinfo_t *)plugin_zalloc(sizeof(nfs4_asyncinfo_t));
}

void insert_async(nfs4_session_t *dest_session, nfs4_asyncinfo_t *async_info)
{
    PLUGIN_ASSERT(dest_session->ns_async == ((void *)0));
    dest_session->ns_async = async_info;
}

void free_async(nfs4_session_t *dest_session)
{
    PLUGIN_ASSERT(dest_session->ns_async != ((void *)0));
    PLUGIN_ASSERT(dest_session->ns_async->na_fh.nfs_fh4_val != ((void *)0));
    plugin_free(dest_session->ns_async->na_fh.nfs_fh4_val);
    plugin_free(dest_session->ns_async);
    dest_session->ns_async = NULL;
}

void netloc_iter_free(nfs4_session_t *dest, int count)
{
    /* A negative count names no entry; it frees nothing rather than trip the check. */
    if (count < 0)
        return;
        /* The check keeps its customary text, whose comparisons mix signedness. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wtype-limits"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wtautological-unsigned-zero-compare"
#endif
    PLUGIN_ASSERT((dest->netloc_len >= count) && (dest->netloc_len >= 0));
#pragma GCC diagnostic pop
    for (int i = 0; i < count; i++) {
        netloc4 *nl = &dest->netloc_info[i];
        switch (wire_value(nl->nl_type)) {
        case NL4_NAME:
            plugin_free(nl->netloc4_u.nl_name.utf8string_val);
            break;
        case NL4_URL:
            plugin_free(nl->netloc4_u.nl_url.utf8string_val);
            break;
        case NL4_NETADDR:
            plugin_free(nl->netloc4_u.nl_addr.na_r_netid);
            plugin_free(nl->netloc4_u.nl_addr.na_r_addr);
            break;
        default:
            PLUGIN_ASSERT(0);
        }
    }
    plugin_free(dest->netloc_info);
    dest->netloc_len = 0;
    dest->netloc_info = NULL;
}

/* The decimal digits of v at the end of out[20]; their count. */
static size_t decimal_digits(char out[20], unsigned long long v)
{
    size_t n = 0;
    do {
        out[19 - n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return n;
}

/* A number in rand()'s range, drawn without reseeding the host's generator. */
static unsigned int fresh_number(void)
{
    return plugin_random32() & 0x7fffffffu;
}

static_assert(NFS4_OWNER_STRING_SIZE > 10, "any 31-bit number fits with its NUL");

void nfs4_make_owner_string(nfs4_session_t *session)
{
    char digits[20];
    size_t n = decimal_digits(digits, fresh_number());

    memset(session->owner_string, 0, sizeof session->owner_string);
    memcpy(session->owner_string, digits + sizeof digits - n, n);
    session->owner_string[NFS4_OWNER_STRING_SIZE - 1] = '\0';
}

/* ======================================================================
 * Connection and client identity
 * ====================================================================== */

/* Runs the NULL procedure; the RPC status. */
static enum clnt_stat nfs4_call_null(CLIENT *clnt)
{
    char result = 0;

    return nfsproc4_null_4(NULL, &result, clnt);
}

int nfs4_create_client(nfs4_session_t *nps, const char *rem_ip, rpcprog_t prognum,
                       rpcvers_t version)
{
    struct addrinfo hints;
    struct addrinfo *ai = NULL;
    CLIENT *clnt = NULL;
    AUTH *auth;
    enum clnt_stat status;
    int fd = NFS4_NO_FD;
    int error = 0;
    int rc;

    if (rem_ip == NULL || nps == NULL)
        return EINVAL;

    /* Stream entries only: each address once, in the resolver's order. */
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    rc = getaddrinfo(rem_ip, NULL, &hints, &ai);
    if (rc != 0)
        return rc == EAI_AGAIN ? EAGAIN : EINVAL;

    /* A listener that never accepts must not hold the host's thread. */
    error = nfs4_transport_connect(ai, NFS4_PORT, gPlugin_rpc_timeout_sec, &fd);
    if (error != 0)
        goto out;
    nps->ns_cl_fd = fd;

    clnt = nfs4_transport_create(fd, prognum, version);
    if (clnt == NULL) {
        error = EPROTO;
        goto out;
    }
    status = nfs4_call_null(clnt);
    if (status != RPC_SUCCESS) {
        error = translate_rpc_error(status);
        goto out;
    }
    /* The null credential the client starts with is the library's shared one. */
    auth = authunix_create_default();
    if (auth == NULL) {
        error = EPROTO;
        goto out;
    }
    clnt->cl_auth = auth;
    nps->ns_clnt = clnt;
    clnt = NULL; /* the session's from here */

out:
    /* The socket is the session's already: nfs4_destroy_client closes it. */
    if (clnt != NULL)
        clnt_destroy(clnt);
    freeaddrinfo(ai);
    return error;
}

void nfs4_destroy_client(nfs4_session_t *nps)
{
    if (nps == NULL)
        return;
    /* The client first: it may still name the descriptor until it is gone. */
    if (nps->ns_clnt != NULL) {
        if (nps->ns_clnt->cl_auth != NULL)
            auth_destroy(nps->ns_clnt->cl_auth);
        clnt_destroy(nps->ns_clnt);
        nps->ns_clnt = NULL;
    }
    if (nps->ns_cl_fd >= 0) {
        close(nps->ns_cl_fd);
        nps->ns_cl_fd = NFS4_NO_FD;
    }
}

void nfs4_make_verifier(verifier4 verifier, uint64_t now)
{
    char digits[20];
    size_t len = decimal_digits(digits, (unsigned long long)now);
    const char *text = digits + sizeof digits - len;

    memset(verifier, 0, sizeof(verifier4));
    if (len >= 7)
        memcpy(verifier, text + len - 7, 7);
    else
        memcpy(verifier, text, len);
}

/* Text appended into a fixed buffer and cut, NUL-terminated, where it is full. */
typedef struct {
    char *buf;
    size_t size; /* the NUL included */
    size_t len;
} text_buf_t;

static void text_put(text_buf_t *t, const char *s, size_t n)
{
    size_t room = t->size - 1 - t->len;

    if (n > room)
        n = room;
    memcpy(t->buf + t->len, s, n);
    t->len += n;
    t->buf[t->len] = '\0';
}

static void text_str(text_buf_t *t, const char *s)
{
    text_put(t, s, strlen(s));
}

/* As "%x" writes it. */
static void text_hex(text_buf_t *t, unsigned int v)
{
    char digits[8];
    size_t n = 0;

    do {
        digits[sizeof digits - 1 - n++] = "0123456789abcdef"[v & 15u];
        v >>= 4;
    } while (v != 0);
    text_put(t, digits + sizeof digits - n, n);
}

/* Built piece by piece (a format of six conversions costs more than the
 * rest of the name); the pointer as the C library prints it. */
void nfs4_make_clnt_name(nfs4_session_t *session, const char *local_addr, unsigned int rand_num,
                         unsigned int pid)
{
    synclient_session_t *plugin = session->ns_session;
    text_buf_t t = {session->ns_clnt_name, sizeof session->ns_clnt_name, 0};
    char pointer[32];

    snprintf(pointer, sizeof pointer, "%p", (void *)plugin);
    text_str(&t, clnt_name_prefix);
    text_put(&t, "@", 1);
    text_str(&t, local_addr);
    text_put(&t, ",", 1);
    text_hex(&t, rand_num);
    text_put(&t, ",", 1);
    text_hex(&t, pid);
    text_put(&t, ",", 1);
    text_str(&t, pointer);
    text_put(&t, "->", 2);
    text_str(&t, plugin->ps_rem_ip != NULL ? plugin->ps_rem_ip : "");
}

const char *nfs4_callback_netid(const char *local_addr)
{
    return strchr(local_addr, ':') != NULL ? "tcp6" : "tcp";
}

int nfs4_make_univ_address(char **out, const char *addr)
{
    static const char port_zero[] = ".0.0";
    size_t len = strlen(addr);

    *out = (char *)plugin_zalloc(len + sizeof port_zero);
    if (*out == NULL)
        return ENOMEM;
    memcpy(*out, addr, len);
    memcpy(*out + len, port_zero, sizeof port_zero);
    return 0;
}

/* The local address of the client's socket as text; 0 or an error number. */
static int nfs4_local_address(CLIENT *clnt, char *text, socklen_t text_size)
{
    struct sockaddr_storage local;
    socklen_t local_len = sizeof local;
    const void *addr;
    int fd = -1;

    if (!clnt_control(clnt, CLGET_FD, (char *)&fd))
        return EPROTO;
    memset(&local, 0, sizeof local);
    if (getsockname(fd, (struct sockaddr *)&local, &local_len) != 0)
        return errno;
    if (local.ss_family == AF_INET)
        addr = &((struct sockaddr_in *)&local)->sin_addr;
    else if (local.ss_family == AF_INET6)
        addr = &((struct sockaddr_in6 *)&local)->sin6_addr;
    else
        return EAFNOSUPPORT;
    if (inet_ntop(local.ss_family, addr, text, text_size) == NULL)
        return errno;
    return 0;
}

int nfs4_setupclient(nfs4_session_t *session)
{
    synclient_session_t *plugin;
    time_t now;
    unsigned int rand_num;
    char local_addr[INET6_ADDRSTRLEN];
    char *univ_address = NULL;
    nfs_argop4 op; /* each request is this one operation */
    nfs4_oplist_t ops;
    COMPOUND4args args;
    COMPOUND4res res;
    verifier4 verifier;
    verifier4 confirm;
    clientid4 clientid = 0;
    int error;

    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    if (session == NULL || session->ns_clnt == NULL || session->ns_session == NULL)
        return EINVAL;
    plugin = session->ns_session;

    now = time(NULL);
    rand_num = fresh_number();

    error = nfs4_local_address(session->ns_clnt, local_addr, sizeof local_addr);
    if (error != 0)
        goto out;
    error = nfs4_make_univ_address(&univ_address, local_addr);
    if (error != 0)
        goto out;
    nfs4_make_clnt_name(session, local_addr, rand_num, (unsigned int)getpid());
    nfs4_make_verifier(verifier, (uint64_t)now);
    oplist_init(&ops, &op, 1, FALSE);
    oplist_add(&ops, encode_nfs4_setclientid(oplist_slot(&ops), verifier, session->ns_clnt_name,
                                             session->ns_callback_prog,
                                             nfs4_callback_netid(local_addr), univ_address));
    error = compound_send(session, "SETCLIENTID", plugin->ps_minor_version, &ops, &args, &res);
    if (error != 0)
        goto out;
    /* The confirmation carries the values of this reply, not the session's. */
    if (!decode_nfs4_setclientid(nfs4_find_result(&args, &res, OP_SETCLIENTID, 0), &clientid,
                                 confirm)) {
        error = EPROTO;
        goto out;
    }
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
    memset(&res, 0, sizeof res);

    oplist_init(&ops, &op, 1, FALSE);
    oplist_add(&ops, encode_nfs4_setclientid_confirm(oplist_slot(&ops), clientid, confirm));
    error =
        compound_send(session, "SETCLIENTID_CONFIRM", plugin->ps_minor_version, &ops, &args, &res);

out:
    xdr_free((xdrproc_t)xdr_COMPOUND4res, (char *)&res);
    plugin_free(univ_address);
    return error;
}
