// A small raw RPC client for the appliance's own tests: record marking and
// call headers written here, COMPOUND arguments and results through the
// generated codec. It never goes through the plugin.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "nfs4_prot.h"

namespace nastest {

// One TCP connection to an appliance.
class RpcConn {
  public:
    explicit RpcConn(const std::string &address, uint16_t port = 2049);
    ~RpcConn();
    RpcConn(const RpcConn &) = delete;
    RpcConn &operator=(const RpcConn &) = delete;

    // Sends one call and reads the reply record. Returns false when the
    // connection ended before a reply.
    bool Call(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args,
              std::string *reply, uint32_t cred_flavor = 1);
    bool SendRaw(const std::string &bytes);
    bool ReadReply(std::string *reply);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    uint32_t xid_ = 0x1000;
};

// An RPC reply header: accepted (reply_stat 0) with accept_stat, or denied.
struct ReplyHeader {
    uint32_t reply_stat = 0;  // 0 MSG_ACCEPTED, 1 MSG_DENIED
    uint32_t accept_stat =
        0;  // SUCCESS 0, PROG_UNAVAIL 1, PROG_MISMATCH 2, PROC_UNAVAIL 3, GARBAGE_ARGS 4
    uint32_t reject_stat = 0;    // RPC_MISMATCH 0, AUTH_ERROR 1
    uint32_t low = 0, high = 0;  // PROG_MISMATCH / RPC_MISMATCH range; auth_stat in low
    size_t body = 0;             // offset of the procedure results
};
bool ParseReplyHeader(const std::string &reply, ReplyHeader *h);

// A decoded COMPOUND reply, released on destruction.
struct Reply {
    bool ok = false;  // a reply arrived, was accepted and decoded
    ReplyHeader hdr;
    COMPOUND4res res{};
    ~Reply();
    nfsstat4 status() const { return res.status; }
    size_t count() const { return res.resarray.resarray_len; }
    const nfs_resop4 &op(size_t i) const { return res.resarray.resarray_val[i]; }
    nfsstat4 op_status(size_t i) const;
};

// Builds the argument array of one COMPOUND; owns everything it points to.
class Ops {
  public:
    Ops &PutRootFh();
    Ops &PutFh(const std::string &fh);
    Ops &GetFh();
    Ops &SaveFh();
    Ops &RestoreFh();
    Ops &Lookup(const std::string &name);
    // PUTROOTFH then one LOOKUP per component of an absolute path.
    Ops &Path(const std::string &path);
    Ops &GetAttr(const std::vector<uint32_t> &mask);
    Ops &SetAttr(const std::vector<uint32_t> &mask, const std::string &vals,
                 const stateid4 *sid = nullptr);
    Ops &SetClientId(const std::string &name, const std::string &verifier8);
    Ops &SetClientIdConfirm(uint64_t id, const std::string &confirm8);
    Ops &Renew(uint64_t id);
    // OPEN with CREATE (createmode 0 UNCHECKED4, 1 GUARDED4) of `name` under
    // the current handle, mode 0744; createmode -1 opens without creating.
    Ops &Open(uint32_t seqid, uint64_t clientid, const std::string &owner, const std::string &name,
              int createmode = 0, uint32_t access = 1, uint32_t mode = 0744);
    Ops &OpenConfirm(const stateid4 &sid, uint32_t seqid);
    Ops &Close(uint32_t seqid, const stateid4 &sid);
    Ops &DelegReturn(const stateid4 &sid);
    Ops &CopyNotify(const nas::Location &dest);
    Ops &CopyRevoke(const nas::Location &dest);
    Ops &Copy(const std::vector<nas::Location> &sources, uint32_t flags = 4, uint64_t src_off = 0,
              uint64_t dst_off = 0, uint64_t count = 0);
    Ops &CopyStatus(const stateid4 &sid);
    Ops &CopyAbort(const stateid4 &sid);
    Ops &Read(uint64_t offset, uint32_t count);  // with the anonymous stateid
    Ops &Raw(nfs_opnum4 op);                     // an operation without arguments

    std::vector<nfs_argop4> args;

  private:
    nfs_argop4 &Add(nfs_opnum4 op);
    char *Keep(const std::string &s);
    void Fill(netloc4 *out, const nas::Location &l);
    std::deque<std::string> strings_;
    std::deque<std::vector<uint32_t>> words_;
    std::deque<std::vector<netloc4>> locs_;
};

// A COMPOUND-speaking connection to program 400010 version 1.
class Client {
  public:
    explicit Client(const std::string &address, uint16_t port = 2049) : conn_(address, port) {}
    // Returns the decoded reply; reply->ok is false if the connection ended
    // or the reply was not an accepted COMPOUND result.
    std::unique_ptr<Reply> Compound(const std::string &tag, Ops &ops, uint32_t minor = 0,
                                    uint32_t cred_flavor = 1);
    bool Null(ReplyHeader *h);
    RpcConn &conn() { return conn_; }

    // Conveniences built on Compound (assert-free; they return false on failure).
    bool SetupClient(uint64_t *clientid, const std::string &name = "test-client");
    // The plugin's destination sequence: OPEN (create), OPEN_CONFIRM when asked,
    // DELEGRETURN when granted, CLOSE. Leaves *fh with the file's handle.
    nfsstat4 CreateFile(uint64_t clientid, const std::string &dir, const std::string &name,
                        int createmode, std::string *fh);
    nfsstat4 GetHandle(const std::string &path, std::string *fh);

  private:
    RpcConn conn_;
};

std::string Handle(const nfs_resop4 &getfh_result);
stateid4 ZeroStateId();
nas::Location NetAddr(const std::string &host);  // "tcp"/"tcp6", port 2049
// Big-endian value bytes.
std::string U32Bytes(uint32_t v);
std::string U64Bytes(uint64_t v);
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &data);

}  // namespace nastest
