// The appliance simulator: a real program-400010 (NFSv4 COMPOUND) server over
// local directories, with client/open state, server-side copy, fault
// injection and a record of every compound, for tests and the demo.
//
// Typical use from a GoogleTest fixture:
//
//   nas::TempDir dir;                               // mkdtemp under $TMPDIR or /tmp
//   nas::Appliance app;                             // default options
//   app.AddExport("/vol/ds1", dir.path());          // PUTROOTFH, LOOKUP vol, LOOKUP ds1
//   app.Start();                                    // fresh 127.x.y.z, port 2049
//   ... connect to app.address() port 2049 ...
//   app.InjectDelay({2});                           // NFS4ERR_DELAY for the next 2 compounds
//   auto recs = app.Records();                      // what was received, in order
//   app.Stop();                                     // also done by the destructor
//
// Several appliances may run in one process, each on its own address; they
// reach each other only over the network, as separate machines do: a COPY
// whose source is another appliance pulls the file from the address its
// source location names (READ and SEEK), under that appliance's grant.
#ifndef NAS_APPLIANCE_H
#define NAS_APPLIANCE_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"
#include "transport_fault.h"

namespace nas {

class RpcServer;
struct RpcCall;
struct RpcOutcome;

constexpr uint32_t kProgram = 400010;
constexpr uint32_t kVersion = 1;
constexpr uint16_t kNfsPort = 2049;
// Compounds the record keeps by default: every test's whole run, while a
// long benchmark or a nas-appliance left running stays bounded.
constexpr size_t kDefaultRecordLimit = 4096;

// How COPY decides between answering after the copy and copying in the
// background under a stateid.
enum class CopyMode {
    kSync,        // always done before the reply (empty cr_callback_id)
    kAsync,       // always in the background
    kAsyncAbove,  // background when the source is larger than async_threshold
};

// How a background copy moves.
enum class CopyPacing {
    kFree,     // a worker thread copies as fast as it can
    kPerPoll,  // each COPY_STATUS first advances the copy by bytes_per_poll
    kRate,     // a worker thread copies at most bytes_per_second
};

struct CopyPolicy {
    CopyMode mode = CopyMode::kSync;
    uint64_t async_threshold = 0;
    // As fast as the disk: paced copies are for tests and demos that watch
    // a copy run, and say so.
    CopyPacing pacing = CopyPacing::kFree;
    uint64_t bytes_per_poll = 1u << 20;
    // With kPerPoll, only every polls_per_step-th COPY_STATUS moves the copy
    // (and the first polls_per_step - 1 report no progress at all): a copy
    // that creeps, or one frozen for as long as a test needs.
    uint32_t polls_per_step = 1;
    uint64_t bytes_per_second = 64u << 20;
    // Final status a background copy reports when it ends (0: its real one).
    // For example 10006 (NFS4ERR_SERVERFAULT) to show a copy that failed late.
    uint32_t final_status = 0;
};

enum class OwnerFormat {
    kNumeric,  // owner "1000", group "1000"
    kNames,    // owner "alice", group "staff" (plus "@domain" when owner_domain is set)
};

// A server location (netloc4): type 0 NL4_NAME and 1 NL4_URL use `text`,
// type 2 NL4_NETADDR uses `netid` and `addr` (a universal address).
struct Location {
    uint32_t type = 2;
    std::string text;
    std::string netid;
    std::string addr;
    bool operator==(const Location &o) const
    {
        return type == o.type && text == o.text && netid == o.netid && addr == o.addr;
    }
};

struct ApplianceOptions {
    bool open_confirm = true;      // new open owners must OPEN_CONFIRM (rflags 2)
    bool read_delegation = false;  // OPEN grants a read delegation
    OwnerFormat owner_format = OwnerFormat::kNumeric;
    std::string owner_domain;
    CopyPolicy copy;
    // Locations COPY_NOTIFY answers; empty: this appliance's own address as
    // NL4_NETADDR ("tcp"/"tcp6", port 2049).
    std::vector<Location> locations;
    uint32_t lease_seconds = 90;  // reported as the lease time; leases do not expire
    // What the appliance serves, so that a client meets real refusals: the
    // RPC program and version (others get PROG_UNAVAIL, PROG_MISMATCH), the
    // space-reservation attribute (77), and the five copy operations (else
    // NFS4ERR_OP_ILLEGAL). Program and version apply at the next Start().
    uint32_t program = kProgram;
    uint32_t version = kVersion;
    bool space_reservation = true;
    bool copy_operations = true;
    // How long a copy from another appliance waits for each read it sends
    // (and for its connect) before it ends with NFS4ERR_IO.
    std::chrono::milliseconds pull_deadline{120000};
};

// Figures a test wants GETATTR to present for one file, whatever the file
// really holds. Keyed by the appliance path ("/vol/ds1/a.vmdk").
struct FileOverride {
    std::optional<uint64_t> size;
    std::optional<uint64_t> space_used;
    std::optional<bool> reserved;
    bool omit_reserved = false;  // leave the space-reservation attribute out
};

// --- Fault injection -------------------------------------------------------
// Filters: an empty tag matches every tag; op -1 matches every compound.

// NFS4ERR_DELAY for the next `count` matching compounds (those with `tag`,
// or containing operation `op`). The compound's first OPEN, OPEN_CONFIRM or
// CLOSE answers it (the operations before it succeed and the seqid is
// consumed); without one, its first operation does. With `at_op` the first
// operation `op` itself answers it, wherever it stands: an operation before
// the seqid-bearing one leaves that seqid unused. With `every` K > 1 only
// the first matching compound and then one in K is delayed, the others pass
// (K = 2: DELAY and OK in turn); `count` counts the delays.
struct DelayFault {
    DelayFault(uint32_t n = 1, std::string t = "", int o = -1, bool at = false, uint32_t k = 1)
        : count(n), tag(std::move(t)), op(o), at_op(at), every(k)
    {
    }
    uint32_t count;
    std::string tag;
    int op;
    bool at_op;
    uint32_t every;
    uint32_t met = 0;  // matching compounds so far (the appliance's own count)
};

// Operation `op` fails with `status`, `count` times (-1: until cleared).
// `attr` >= 0 restricts a GETATTR/SETATTR fault to requests naming that
// attribute (for example 77, the space reservation).
struct StatusFault {
    StatusFault(int o = 0, uint32_t s = 0, int n = -1, int a = -1)
        : op(o), status(s), count(n), attr(a)
    {
    }
    int op;
    uint32_t status;
    int count;
    int attr;
};

// The connection is closed without a reply, before operation `op` is
// performed or after it, in the next `count` compounds that reach it.
struct DropFault {
    DropFault(int o = 0, bool a = false, uint32_t n = 1, std::string t = "")
        : op(o), after(a), count(n), tag(std::move(t))
    {
    }
    int op;
    bool after;
    uint32_t count;
    std::string tag;
};

// The next `count` matching COMPOUNDs are answered with `bytes` as the
// procedure's results (after a proper accepted RPC reply header), in place
// of the encoded COMPOUND4res. The compound is still performed.
struct RawReplyFault {
    RawReplyFault(std::string b = "", uint32_t n = 1, std::string t = "", int o = -1)
        : bytes(std::move(b)), count(n), tag(std::move(t)), op(o)
    {
    }
    std::string bytes;
    uint32_t count;
    std::string tag;
    int op;
};

// READs served to a destination pulling a copy: each answers at most
// `max_bytes` (0: as many as asked), a short read; once `after` bytes have
// been served in all, every READ gets `then`.
struct ReadFault {
    enum Then {
        kServe,   // as usual
        kEof,     // no bytes, eof set
        kEmpty,   // no bytes, eof not set
        kSilent,  // no reply: the connection is held until the peer goes
    };
    uint64_t max_bytes = 0;
    uint64_t after = UINT64_MAX;
    Then then = kServe;
};

// --- The record of compounds -------------------------------------------------

struct StateId {
    uint32_t seqid = 0;
    std::array<uint8_t, 12> other{};
    bool operator==(const StateId &o) const { return seqid == o.seqid && other == o.other; }
};

// One operation as received, with its key arguments. Fields that do not
// apply to the operation stay at their defaults.
struct OpRecord {
    uint32_t op = 0;
    uint32_t status = 0;  // what this appliance answered (if performed)
    std::string name;     // LOOKUP component; OPEN file name
    std::string fh;       // PUTFH handle bytes
    uint32_t seqid = 0;   // OPEN, OPEN_CONFIRM, CLOSE
    // OPEN_CONFIRM, CLOSE, DELEGRETURN, SETATTR, COPY_STATUS, COPY_ABORT, READ, SEEK
    StateId stateid;
    uint64_t clientid = 0;       // SETCLIENTID_CONFIRM, RENEW, OPEN owner
    std::string owner;           // OPEN owner name; SETCLIENTID client name
    std::string verifier;        // SETCLIENTID verifier (8 bytes)
    std::vector<uint32_t> mask;  // GETATTR request; SETATTR and OPEN-create attributes
    std::string attr_vals;       // SETATTR and OPEN-create values
    uint32_t share_access = 0;   // OPEN
    uint32_t share_deny = 0;     // OPEN
    int32_t opentype = -1;       // OPEN: 0 NOCREATE, 1 CREATE
    int32_t createmode = -1;     // OPEN: 0 UNCHECKED4, 1 GUARDED4, 2 EXCLUSIVE4
    uint32_t flags = 0;          // COPY ca_flags; SEEK sa_what
    // COPY; READ's offset and count, SEEK's offset in src_offset
    uint64_t src_offset = 0, dst_offset = 0, count = 0;
    std::string cb_netid, cb_addr;  // SETCLIENTID callback
    uint32_t cb_program = 0;
    std::vector<Location> locations;  // COPY_NOTIFY / COPY_REVOKE destination; COPY source servers
};

struct CompoundRecord {
    std::string tag;
    uint32_t minorversion = 0;
    uint32_t cred_flavor = 0;  // 0 AUTH_NONE, 1 AUTH_UNIX
    uint32_t uid = 0, gid = 0;
    std::string peer;           // client address
    uint16_t peer_port = 0;     // client port: which connection sent it
    uint32_t xid = 0;           // the RPC call's transaction ID
    uint32_t status = 0;        // the COMPOUND status answered
    std::vector<OpRecord> ops;  // every operation received, performed or not
    size_t performed = 0;       // how many of them were performed
};

// A directory under $TMPDIR (else /tmp) made with mkdtemp and removed, with
// its contents, on destruction. Throws std::system_error when it cannot be
// made.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Whether `path` can name an export: absolute, without a trailing "/" or
// empty, "." or ".." components ("/" itself is one).
bool ValidExportPath(const std::string &path);
// What ValidExportPath accepts, for messages.
constexpr const char *kExportPathForm =
    "an absolute path without empty, . or .. components (e.g. /vol/ds1)";

class Appliance {
  public:
    explicit Appliance(ApplianceOptions options = {});
    ~Appliance();  // Stop()
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // Exports local directory `dir` as `path` (absolute, for example
    // "/vol/ds1"). Allowed while running. Throws std::invalid_argument for a
    // malformed path, a path nested in another export, or a missing directory.
    void AddExport(const std::string &path, const std::string &dir);
    // Handles under a removed export become stale. Returns false if unknown.
    bool RemoveExport(const std::string &path);

    // Listens on `address` (IPv4 or IPv6 text) at `port`; an empty address
    // takes a fresh loopback address from LoopbackAllocator, retrying on
    // EADDRINUSE. Each start has a new boot verifier, so handles from an
    // earlier run are stale. Throws std::system_error when it cannot listen.
    void Start(const std::string &address = "", uint16_t port = kNfsPort);
    // Stops listening, ends every connection and background copy. Idempotent.
    void Stop();
    bool running() const;
    std::string address() const;  // as given to or chosen by Start()

    // Options may be changed while running; they apply to later compounds.
    void SetOptions(const ApplianceOptions &options);
    ApplianceOptions options() const;
    void SetCopyPolicy(const CopyPolicy &policy);
    void SetFileOverride(const std::string &appliance_path, const FileOverride &o);
    void ClearFileOverrides();

    // Faults (see the structs above). ClearFaults() removes all of them.
    void InjectDelay(const DelayFault &f);
    void InjectStatus(const StatusFault &f);
    void InjectDrop(const DropFault &f);
    void InjectRawReply(const RawReplyFault &f);
    // A fault of the RPC layer (transport_fault.h); ClearFaults() removes them.
    void InjectTransport(const TransportFault &f);
    void InjectRead(const ReadFault &f);             // replaces the one in force
    void RefuseNull(bool refuse);                    // NULL gets PROG_UNAVAIL
    void DelayReplies(std::chrono::milliseconds d);  // every reply waits d first
    void ClearFaults();

    // Every COMPOUND received since the start or the last ClearRecords(),
    // oldest first; only the last record_limit of them (see SetRecordLimit).
    std::vector<CompoundRecord> Records() const;
    // How many records are kept (default kDefaultRecordLimit); 0 keeps every
    // one. A lower limit drops the oldest at once.
    void SetRecordLimit(size_t n);
    void ClearRecords();
    uint64_t NullCalls() const;
    uint64_t ConnectionsAccepted() const;

    // Called as each COMPOUND is answered, on its connection's thread and
    // outside the appliance's locks, with its record and the time taken to
    // decode, perform and encode it. Compounds on several connections may
    // report at once. An empty function removes the sink.
    using TraceSink = std::function<void(const CompoundRecord &, std::chrono::microseconds)>;
    void SetTraceSink(TraceSink sink);
    // The same for each NULL call, with who sent it.
    struct NullCall {
        std::string peer;  // client address
        uint16_t peer_port = 0;
        uint32_t xid = 0;
    };
    using NullSink = std::function<void(const NullCall &)>;
    void SetNullSink(NullSink sink);

    // State, for tests that check what a client left behind.
    size_t ConfirmedClients() const;
    size_t OpenStates() const;     // open stateids not yet closed
    size_t Delegations() const;    // read delegations not yet returned
    size_t Grants() const;         // COPY_NOTIFY grants in force
    size_t RunningCopies() const;  // background copies not yet ended

    // The universal address of this appliance at port 2049 ("127.1.2.3.8.1").
    std::string UniversalAddress() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nas

#endif  // NAS_APPLIANCE_H
