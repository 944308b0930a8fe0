/*
 * Fuzz entry fuzz_rpc_reply: bytes as they arrive on the connection (record
 * marks, RPC reply header, COMPOUND4res) into the plugin's RPC transport on
 * a socket pair, under the plugin's operations and its teardown.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_entry.h"
#include "fuzz_util.h"
#include "nfs4.h"
#include "nfs4_transport.h"
#include "plugin_util.h"

namespace {

/* More than any reply the operations read; small enough for the socket's buffer. */
#define RPC_INPUT_MAX 65536
/* Reply messages whose xid is set; an operation makes at most five calls. */
#define RPC_XIDS 6

uint32_t be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

struct pair_conn {
    const uint8_t *data;
    size_t size;
    uint8_t stream[RPC_INPUT_MAX];
    int peer_fd;
};

/*
 * The input with the xid of each of the first RPC_XIDS reply messages set
 * to those of the calls to come, from `xid` on: each call takes the next.
 */
size_t patch_xids(pair_conn *c, uint32_t xid)
{
    size_t len = c->size < RPC_INPUT_MAX ? c->size : RPC_INPUT_MAX;
    size_t pos = 0;
    int message = 0;
    bool at_start = true;

    memcpy(c->stream, c->data, len);
    while (pos + 4 <= len && message < RPC_XIDS) {
        uint32_t mark = be32(c->stream + pos);
        size_t frag = mark & 0x7FFFFFFFu;
        if (at_start) {
            if (frag >= 4 && pos + 8 <= len)
                put_be32(c->stream + pos + 4, xid);
            xid++;
        }
        at_start = (mark & 0x80000000u) != 0;
        if (at_start)
            message++;
        if (frag > len - pos - 4)
            break;
        pos += 4 + frag;
    }
    return len;
}

bool pair_attach(void *ctx, nfs4_session_t *session)
{
    pair_conn *c = (pair_conn *)ctx;
    int fds[2];

    /* Running out of descriptors here means the plugin leaks them. */
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    CLIENT *clnt = nfs4_transport_create(fds[0], PLUGIN_NPS_PROGRAM, PLUGIN_NPS_VERSION);
    FUZZ_CHECK(clnt != NULL);
    size_t len = patch_xids(c, nfs4_transport_next_xid(clnt));

    /* All of it fits in the socket's buffer; the peer then closes for writing. */
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(fds[1], c->stream + off, len - off);
        if (w <= 0)
            break;
        off += (size_t)w;
    }
    shutdown(fds[1], SHUT_WR);

    /* The session owns the client and its socket, as after nfs4_create_client. */
    session->ns_clnt = clnt;
    session->ns_cl_fd = fds[0];
    c->peer_fd = fds[1];
    return true;
}

void pair_detach(void *ctx, nfs4_session_t *session)
{
    pair_conn *c = (pair_conn *)ctx;
    (void)session;
    close(c->peer_fd);
    c->peer_fd = -1;
}

} /* namespace */

int fuzz_rpc_reply(const uint8_t *data, size_t size)
{
    static pair_conn conn;

    fuzz_install_seams();
    conn.data = data;
    conn.size = size;
    conn.peer_fd = -1;
    /* An AF_UNIX socket has no address for the client name: no identity exchange. */
    fuzz_conn_t fc = {pair_attach, pair_detach, false};
    fuzz_run_operations(&fc, &conn, fuzz_hash(data, size));
    return 0;
}
