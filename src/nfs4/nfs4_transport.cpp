/*
 * The plugin's RPC transport: the bounded connect and the CLIENT that
 * carries each call over a TCP stream with RPC record marking, under one
 * deadline per call, with its records held in per-client buffers that grow
 * only to the messages' size. The appliance decides nothing about how long
 * a host thread waits or how much memory the plugin takes.
 */
#include "nfs4_transport.h"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "plugin_util.h"

/* A buffer starts at this size: every message of the protocol but the rare long path fits. */
#define TRANSPORT_BUF_MIN 512u
/*
 * A buffer grown past this is released after its call, so no session keeps a
 * large one; a read takes at most this much past the record it is for, so
 * what the appliance sent beyond a reply always fits a buffer of this size.
 */
#define TRANSPORT_BUF_KEEP 16384u
/* The record mark before each fragment. */
#define RECORD_MARK_SIZE     4u
#define RECORD_LAST_FRAGMENT 0x80000000u

typedef struct transport {
    CLIENT client; /* first: the CLIENT the caller holds is the record */
    int fd;        /* the session's socket, not owned */
    rpcprog_t prog;
    rpcvers_t vers;
    uint32_t xid;       /* of the next call */
    bool dead;          /* the stream is out of step; the socket is shut down */
    struct rpc_err err; /* of the last call */
    char *out;          /* the call record being sent: mark, header, arguments */
    size_t out_cap;
    char *in; /* bytes read: those taken, the record being assembled, unread stream bytes */
    size_t in_cap;
    size_t in_off; /* first byte not yet taken; between calls at a record boundary */
    size_t in_len; /* end of the bytes held */
} transport_t;

static transport_t *transport_of(CLIENT *cl)
{
    return (transport_t *)cl;
}

/* ---- Time ------------------------------------------------------------- */

static struct timespec deadline_after(struct timeval timeout)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long sec = timeout.tv_sec > 0 ? (long)timeout.tv_sec : 0;
    long usec = timeout.tv_usec > 0 ? (long)timeout.tv_usec : 0;
    now.tv_sec += sec + usec / 1000000;
    now.tv_nsec += (usec % 1000000) * 1000;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec++;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

/* Milliseconds until the deadline, rounded up; 0 once it has passed. */
static int ms_left(const struct timespec *deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL +
                   (deadline->tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return 0;
    long long ms = (ns + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

/*
 * Waits for `events` on fd until the deadline, retrying on EINTR. 1 when
 * the socket is ready (or in error, which the next I/O reports), 0 when the
 * deadline has passed, whether or not the socket is ready (so that a peer
 * that never pauses cannot outrun it), -1 with errno on a poll failure.
 */
static int wait_ready(int fd, short events, const struct timespec *deadline)
{
    for (;;) {
        int ms = ms_left(deadline);
        if (ms == 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, ms);
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

/* ---- Connect ---------------------------------------------------------- */

/* One attempt: a socket of `family` connected to addr before the deadline, or the errno. */
static int connect_one(int family, const struct sockaddr *addr, socklen_t addrlen,
                       const struct timespec *deadline, int *fd)
{
    int s;
    int error = 0;

    s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return errno;
    if (connect(s, addr, addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            int ready = wait_ready(s, POLLOUT, deadline);
            socklen_t len = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0)
                error = errno;
            else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        close(s);
        return error;
    }
    *fd = s;
    return 0;
}

int nfs4_transport_connect(const struct addrinfo *list, uint16_t port, long timeout_sec, int *fd)
{
    struct timeval tv = {(time_t)timeout_sec, 0};
    struct timespec deadline = deadline_after(tv);
    const struct addrinfo *ai;
    int error = EAFNOSUPPORT; /* until an address is tried */

    /*
     * A name may lead with an address nobody answers on (localhost's ::1
     * before 127.0.0.1): a refusal moves on at once, but no attempt gets
     * time of its own.
     */
    for (ai = list; ai != NULL; ai = ai->ai_next) {
        struct sockaddr_storage ss;

        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof ss)
            continue;
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        /* The port sits at the same place in IPv4 and IPv6 addresses. */
        ((struct sockaddr_in *)&ss)->sin_port = htons(port);
        error = connect_one(ai->ai_family, (struct sockaddr *)&ss, ai->ai_addrlen, &deadline, fd);
        if (error == 0 || ms_left(&deadline) == 0)
            break;
    }
    return error;
}

/* ---- Buffers ------------------------------------------------------------ */

/* Grows *buf to hold at least `want` bytes, keeping the first `keep`; false when memory is
 * exhausted. */
static bool grow(char **buf, size_t *cap, size_t want, size_t keep)
{
    if (*cap >= want)
        return true;
    size_t next = *cap > 0 ? *cap : TRANSPORT_BUF_MIN;
    while (next < want)
        next *= 2;
    if (next > NFS4_RECORD_MAX + RECORD_MARK_SIZE)
        next = want;
    char *bigger = (char *)plugin_zalloc(next);
    if (bigger == NULL)
        return false;
    if (keep > 0)
        memcpy(bigger, *buf, keep);
    plugin_free(*buf);
    *buf = bigger;
    *cap = next;
    return true;
}

/* The stream is out of step: no later call may use it. The descriptor stays the session's. */
static void shut_down(transport_t *t)
{
    t->dead = true;
    shutdown(t->fd, SHUT_RDWR);
    t->in_off = 0;
    t->in_len = 0;
}

/*
 * Releases the buffers a large message grew. The stream bytes read past the
 * reply (never more than TRANSPORT_BUF_KEEP, see read_record) move to a
 * buffer of their own size; without one they are lost, and so is the stream.
 */
static void trim(transport_t *t)
{
    char *kept = NULL;
    size_t kept_cap = 0;
    size_t left = t->in_len - t->in_off;

    if (t->out_cap > TRANSPORT_BUF_KEEP) {
        plugin_free(t->out);
        t->out = NULL;
        t->out_cap = 0;
    }
    if (t->in_cap <= TRANSPORT_BUF_KEEP)
        return;
    if (left > 0) {
        if (left > TRANSPORT_BUF_KEEP || !grow(&kept, &kept_cap, left, 0)) {
            shut_down(t);
            left = 0;
        } else {
            memcpy(kept, t->in + t->in_off, left);
        }
    }
    plugin_free(t->in);
    t->in = kept;
    t->in_cap = kept_cap;
    t->in_off = 0;
    t->in_len = left;
}

static uint32_t get_be32(const char *p)
{
    const unsigned char *u = (const unsigned char *)p;
    return ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
}

static void put_be32(char *p, uint32_t v)
{
    unsigned char *u = (unsigned char *)p;
    u[0] = (unsigned char)(v >> 24);
    u[1] = (unsigned char)(v >> 16);
    u[2] = (unsigned char)(v >> 8);
    u[3] = (unsigned char)v;
}

/* ---- The call ------------------------------------------------------------ */

static enum clnt_stat fail(transport_t *t, enum clnt_stat status, int error)
{
    t->err.re_status = status;
    t->err.re_errno = error;
    return status;
}

/* A failure that leaves the stream out of step. */
static enum clnt_stat fail_dead(transport_t *t, enum clnt_stat status, int error)
{
    shut_down(t);
    return fail(t, status, error);
}

/* Encodes the call record (mark, header, credential, arguments) into t->out; its length in *len. */
static enum clnt_stat encode_call(transport_t *t, uint32_t xid, rpcproc_t proc, xdrproc_t xargs,
                                  void *args, size_t *len)
{
    struct rpc_msg call;
    XDR x;

    memset(&call, 0, sizeof call);
    call.rm_xid = xid;
    call.rm_direction = CALL;
    call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    call.rm_call.cb_prog = t->prog;
    call.rm_call.cb_vers = t->vers;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!grow(&t->out, &t->out_cap, TRANSPORT_BUF_MIN, 0))
            return fail(t, RPC_CANTENCODEARGS, ENOMEM);
        xdrmem_create(&x, t->out + RECORD_MARK_SIZE, (u_int)(t->out_cap - RECORD_MARK_SIZE),
                      XDR_ENCODE);
        /* The six words before the credential, as xdr_callhdr and the
         * procedure number would write them, without a routine per word
         * (the buffer always has room for them: it is never under 512 bytes). */
        int32_t *words = XDR_INLINE(&x, 6 * BYTES_PER_XDR_UNIT);
        bool_t ok = words != NULL;
        if (ok) {
            IXDR_PUT_U_INT32(words, call.rm_xid);
            IXDR_PUT_ENUM(words, call.rm_direction);
            IXDR_PUT_U_INT32(words, call.rm_call.cb_rpcvers);
            IXDR_PUT_U_INT32(words, call.rm_call.cb_prog);
            IXDR_PUT_U_INT32(words, call.rm_call.cb_vers);
            IXDR_PUT_U_INT32(words, proc);
        }
        ok = ok && AUTH_MARSHALL(t->client.cl_auth, &x);
        size_t header = xdr_getpos(&x);
        ok = ok && (*xargs)(&x, args);
        size_t used = xdr_getpos(&x);
        xdr_destroy(&x);
        if (ok) {
            *len = RECORD_MARK_SIZE + used;
            put_be32(t->out, RECORD_LAST_FRAGMENT | (uint32_t)used);
            return RPC_SUCCESS;
        }
        /*
         * Either the arguments do not encode at all, or they did not fit:
         * only the second earns a larger buffer, and only up to the cap.
         */
        unsigned long need = xdr_sizeof(xargs, args);
        if (attempt > 0 || need == 0 || header + need > NFS4_RECORD_MAX ||
            RECORD_MARK_SIZE + header + need <= t->out_cap)
            break;
        if (!grow(&t->out, &t->out_cap, RECORD_MARK_SIZE + header + need, 0))
            return fail(t, RPC_CANTENCODEARGS, ENOMEM);
    }
    return fail(t, RPC_CANTENCODEARGS, 0);
}

static enum clnt_stat send_record(transport_t *t, size_t len, const struct timespec *deadline)
{
    size_t sent = 0;

    while (sent < len) {
        ssize_t n = send(t->fd, t->out + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        int error = n < 0 ? errno : EPIPE;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            int ready = wait_ready(t->fd, POLLOUT, deadline);
            if (ready > 0)
                continue;
            if (ready == 0)
                return sent > 0 ? fail_dead(t, RPC_TIMEDOUT, 0) : fail(t, RPC_TIMEDOUT, 0);
            error = errno;
        }
        return sent > 0 ? fail_dead(t, RPC_CANTSEND, error) : fail(t, RPC_CANTSEND, error);
    }
    return RPC_SUCCESS;
}

/*
 * Reads one whole record: on success its bytes are t->in[*at, *at + *len)
 * and the stream bytes read past it are t->in[*next, t->in_len). It is
 * assembled where it lies (a record of one fragment is not moved at all),
 * so that skipping a record never moves what follows it. Each read takes at
 * most TRANSPORT_BUF_KEEP bytes past the fragment or mark it is for, and
 * waits only while the deadline holds.
 */
static enum clnt_stat read_record(transport_t *t, const struct timespec *deadline, size_t *at,
                                  size_t *len, size_t *next)
{
    size_t base = t->in_off; /* where the record is assembled */
    size_t rec = 0;          /* record bytes assembled at base */
    size_t pos = base;       /* first stream byte not yet taken */
    size_t frag_left = 0;    /* bytes of the current fragment still to take */
    bool started = false;    /* a mark of this record was taken */
    bool in_frag = false;
    bool last = false;

    for (;;) {
        if (in_frag) {
            size_t take = t->in_len - pos < frag_left ? t->in_len - pos : frag_left;
            if (take > 0 && base + rec != pos)
                memmove(t->in + base + rec, t->in + pos, take);
            rec += take;
            pos += take;
            frag_left -= take;
            if (frag_left == 0) {
                in_frag = false;
                if (last) {
                    *at = base;
                    *len = rec;
                    *next = pos;
                    return RPC_SUCCESS;
                }
            }
        }
        if (!in_frag && t->in_len - pos >= RECORD_MARK_SIZE) {
            uint32_t mark = get_be32(t->in + pos);
            size_t frag = mark & ~RECORD_LAST_FRAGMENT;
            /* Refused before a byte of it is buffered. */
            if (frag > NFS4_RECORD_MAX - rec)
                return fail_dead(t, RPC_CANTRECV, EMSGSIZE);
            pos += RECORD_MARK_SIZE;
            if (rec == 0)
                base = pos;
            started = true;
            last = (mark & RECORD_LAST_FRAGMENT) != 0;
            frag_left = frag;
            in_frag = true;
            continue;
        }

        /* More bytes are needed: close the gap left by the marks, make room, read. */
        size_t pending = t->in_len - pos;
        if (pos > base + rec && pending > 0)
            memmove(t->in + base + rec, t->in + pos, pending);
        t->in_len = base + rec + pending;
        pos = base + rec;
        size_t want = rec + (in_frag ? frag_left : RECORD_MARK_SIZE); /* from base */
        bool mid_record = started || pending > 0;
        if (base > 0 && base + want > t->in_cap) {
            /* Only this record's own bytes move, once: base stays 0 until it is whole. */
            memmove(t->in, t->in + base, t->in_len - base);
            t->in_len -= base;
            pos -= base;
            base = 0;
        }
        if (!grow(&t->in, &t->in_cap, want, t->in_len))
            return mid_record ? fail_dead(t, RPC_CANTDECODERES, ENOMEM)
                              : fail(t, RPC_CANTDECODERES, ENOMEM);
        int ready = wait_ready(t->fd, POLLIN, deadline);
        if (ready == 0)
            return mid_record ? fail_dead(t, RPC_TIMEDOUT, 0) : fail(t, RPC_TIMEDOUT, 0);
        if (ready < 0)
            return mid_record ? fail_dead(t, RPC_CANTRECV, errno) : fail(t, RPC_CANTRECV, errno);
        size_t room = t->in_cap - t->in_len;
        size_t ahead = base + want - t->in_len + TRANSPORT_BUF_KEEP;
        ssize_t n = recv(t->fd, t->in + t->in_len, room < ahead ? room : ahead, MSG_DONTWAIT);
        if (n > 0) {
            t->in_len += (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        /* A closed peer, like a reset, ends the stream, in a record or between two. */
        return fail_dead(t, RPC_CANTRECV, n == 0 ? ECONNRESET : errno);
    }
}

/* Drops the record just handled, leaving what follows it in place. */
static void consume(transport_t *t, size_t next)
{
    t->in_off = next;
    if (next == t->in_len) {
        t->in_off = 0;
        t->in_len = 0;
    }
}

static bool_t xdr_nothing(XDR *, ...)
{
    return TRUE;
}

static void free_verifier(struct opaque_auth *verf)
{
    if (verf->oa_base != NULL) {
        XDR x;
        x.x_op = XDR_FREE;
        xdr_opaque_auth(&x, verf);
        verf->oa_base = NULL;
    }
}

/*
 * Handles one complete record. Returns false when it is not the reply to
 * this call (another xid, or no reply header), which the caller skips;
 * otherwise true with the call's outcome in t->err.
 */
static bool take_reply(transport_t *t, char *rec, size_t rec_len, uint32_t xid, xdrproc_t xres,
                       void *res)
{
    struct rpc_msg reply;
    XDR x;

    /* Another call's reply is skipped unread, so it allocates nothing. */
    if (rec_len < 4 || get_be32(rec) != xid)
        return false;
    memset(&reply, 0, sizeof reply);
    reply.acpted_rply.ar_verf = _null_auth;
    reply.acpted_rply.ar_results.where = NULL;
    reply.acpted_rply.ar_results.proc = xdr_nothing;
    xdrmem_create(&x, rec, (u_int)rec_len, XDR_DECODE);
    bool_t header = xdr_replymsg(&x, &reply);
    if (header) {
        _seterr_reply(&reply, &t->err);
        /*
         * The verifier is not handed to the credential: from an AUTH_SHORT
         * one AUTH_UNIX would adopt a short-hand credential, which a server
         * may flush at any time and which the library cannot always marshal.
         * The short hand is the client's option, so every call carries the
         * full credential, and the verifier (at most 400 bytes, or the header
         * does not decode) is only freed.
         */
        if (t->err.re_status == RPC_SUCCESS && !(*xres)(&x, res)) {
            t->err.re_status = RPC_CANTDECODERES;
            t->err.re_errno = 0;
        }
    }
    /*
     * A refused reply's fields share the verifier's place. The status came
     * from the wire, so it is read as the integer it holds.
     */
    int32_t stat;
    memcpy(&stat, &reply.rm_reply.rp_stat, sizeof stat);
    if (stat == MSG_ACCEPTED)
        free_verifier(&reply.acpted_rply.ar_verf);
    xdr_destroy(&x);
    return header;
}

static enum clnt_stat transport_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xargs, void *args,
                                     xdrproc_t xres, void *res, struct timeval timeout)
{
    transport_t *t = transport_of(cl);
    struct timespec deadline = deadline_after(timeout);
    enum clnt_stat status;
    size_t len = 0;
    uint32_t xid;

    if (t->dead)
        return fail(t, RPC_CANTSEND, EPIPE);
    xid = t->xid++;
    status = encode_call(t, xid, proc, xargs, args, &len);
    if (status == RPC_SUCCESS)
        status = send_record(t, len, &deadline);
    while (status == RPC_SUCCESS) {
        size_t at = 0;
        size_t rec_len = 0;
        size_t next = 0;
        status = read_record(t, &deadline, &at, &rec_len, &next);
        if (status != RPC_SUCCESS)
            break;
        bool mine = take_reply(t, t->in + at, rec_len, xid, xres, res);
        consume(t, next);
        if (mine) {
            status = t->err.re_status;
            break;
        }
        /* Records that are not the reply come as fast as the appliance likes. */
        if (ms_left(&deadline) == 0)
            status = fail(t, RPC_TIMEDOUT, 0);
    }
    trim(t);
    return status;
}

static void transport_abort(CLIENT *)
{
}

static void transport_geterr(CLIENT *cl, struct rpc_err *err)
{
    *err = transport_of(cl)->err;
}

static bool_t transport_freeres(CLIENT *, xdrproc_t xres, void *res)
{
    XDR x;
    x.x_op = XDR_FREE;
    return (*xres)(&x, res);
}

static void transport_destroy(CLIENT *cl)
{
    transport_t *t = transport_of(cl);
    plugin_free(t->out);
    plugin_free(t->in);
    plugin_free(t);
}

static bool_t transport_control(CLIENT *cl, u_int request, void *info)
{
    if (request != CLGET_FD || info == NULL)
        return FALSE;
    *(int *)info = transport_of(cl)->fd;
    return TRUE;
}

static CLIENT::clnt_ops transport_ops = {
    transport_call,    /* one call under one deadline */
    transport_abort,   /* nothing to abort: calls are synchronous */
    transport_geterr,  /* the last call's error */
    transport_freeres, /* xdr_free of a result */
    transport_destroy, /* the buffers and the record; not the socket, not cl_auth */
    transport_control, /* CLGET_FD only */
};

/* libtirpc's authnone_create reads its process-wide record before taking
 * its own lock, so two first calls at once each make one and one leaks:
 * sessions started on several threads take turns here. */
static pthread_mutex_t authnone_mutex = PTHREAD_MUTEX_INITIALIZER;

CLIENT *nfs4_transport_create(int fd, rpcprog_t prog, rpcvers_t vers)
{
    pthread_mutex_lock(&authnone_mutex);
    AUTH *none = authnone_create();
    pthread_mutex_unlock(&authnone_mutex);
    if (none == NULL)
        return NULL;
    transport_t *t = (transport_t *)plugin_zalloc(sizeof *t);
    if (t == NULL)
        return NULL;
    t->client.cl_auth = none;
    t->client.cl_ops = &transport_ops;
    t->client.cl_private = t;
    t->fd = fd;
    t->prog = prog;
    t->vers = vers;
    t->xid = plugin_random32(); /* never rand(): the generator is the host's */
    return &t->client;
}

uint32_t nfs4_transport_next_xid(const CLIENT *clnt)
{
    return ((const transport_t *)clnt)->xid;
}
