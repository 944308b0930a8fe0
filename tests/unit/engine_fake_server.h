/*
 * A tiny program-400010 server on a loopback address, port 2049, for the
 * engine's unit tests: it answers NULL (or refuses it), decodes each
 * COMPOUND, records it, and sends the reply a test's handler builds.
 */
#ifndef ENGINE_FAKE_SERVER_H
#define ENGINE_FAKE_SERVER_H

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nfs4.h"

/* One decoded request operation, deep-copied out of the request. */
struct FakeOp {
    uint32_t op = 0;
    std::string name;           /* LOOKUP component */
    std::string fh;             /* PUTFH handle bytes */
    std::vector<uint32_t> mask; /* GETATTR request mask, SETATTR mask */
    std::string vals;           /* SETATTR values */
    std::string stateid;        /* SETATTR stateid: seqid then other, 16 bytes */
    uint32_t seqid = 0;         /* OPEN, OPEN_CONFIRM, CLOSE */
    /* SETCLIENTID */
    std::string verifier, id, netid, uaddr;
    uint32_t cb_program = 0, callback_ident = 0;
    /* SETCLIENTID_CONFIRM */
    uint64_t clientid = 0;
    std::string confirm;
};

/* One COMPOUND as the server received it. */
struct FakeCompound {
    std::string tag;
    uint32_t minorversion = 0;
    int cred_flavor = -1;
    std::vector<FakeOp> ops;
};

/* The reply under construction; owns everything the result array points to. */
class FakeReply {
  public:
    nfsstat4 status = NFS4_OK;
    std::vector<nfs_resop4> results;
    bool drop = false; /* close the connection instead of replying */

    /* A result for op with the given status, all else zero. */
    nfs_resop4 &add(nfs_opnum4 op, nfsstat4 op_status = NFS4_OK);
    /* Stable storage for bytes and words the results point to. */
    char *bytes(const std::string &b);
    uint32_t *words(const std::vector<uint32_t> &w);
    /* A GETFH result handing out the handle fh. */
    void add_getfh(const std::string &fh);
    /* A GETATTR result with mask words and value bytes. */
    void add_getattr(const std::vector<uint32_t> &mask, const std::string &vals);

  private:
    std::deque<std::string> bytes_;
    std::deque<std::vector<uint32_t>> words_;
};

/* Status of one result, whatever its operation (first field of every result). */
void fake_set_status(nfs_resop4 *res, nfsstat4 status);

/*
 * Fills reply with a successful result for every operation of args: GETFH
 * hands out "fh:" followed by the names looked up so far, GETATTR the
 * requested mask and no values, SETCLIENTID the client ID 0x1122334455667788
 * and the verifier "CONFIRM1".
 */
void fake_reply_all_ok(const COMPOUND4args &args, FakeReply &reply);

/*
 * A socket with SO_REUSEADDR bound to port 2049 of ::1 (ipv6), of
 * v4_address, or of a free address of 127.0.0.0/8 in this process's block,
 * listening with `backlog` unless it is negative; -1 when none is free.
 * *address is the address's text.
 */
int fake_bind_port_2049(bool ipv6, const char *v4_address, int backlog, std::string *address);

class FakeServer {
  public:
    using Handler = std::function<void(const COMPOUND4args &args, FakeReply &reply)>;

    FakeServer() = default;
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    /*
     * Binds a free address of 127.0.0.0/8 (or ::1 when ipv6) on port 2049;
     * exactly `v4_address` when one is given.
     */
    bool start(bool ipv6 = false, const char *v4_address = nullptr);
    void stop();

    const std::string &address() const { return address_; }
    void set_handler(Handler h);
    void set_refuse_null(bool refuse) { refuse_null_ = refuse; }

    std::vector<FakeCompound> compounds();
    size_t compound_count();
    int null_calls() const { return null_calls_; }

  private:
    void accept_loop();
    void serve(int fd);
    void record(const COMPOUND4args &args, int flavor);

    int listen_fd_ = -1;
    std::string address_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::vector<int> conn_fds_;
    std::mutex mu_;
    Handler handler_ = fake_reply_all_ok;
    std::vector<FakeCompound> compounds_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> refuse_null_{false};
    std::atomic<int> null_calls_{0};
};

#endif
