// Internal state of one appliance: exports and the object table behind the
// file handles, clients, open owners and stateids, grants, background copies
// and faults. Shared by the operation code; not for tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <list>
#include <shared_mutex>

#include "appliance.h"
#include "nfs4_prot.h"
#include "rpc_server.h"

namespace nas {

// Storage that keeps the pieces of one reply alive until it is encoded.
struct Arena {
    std::deque<std::string> strings;
    std::deque<std::vector<uint32_t>> words;
    std::deque<std::vector<netloc4>> locs;
    std::deque<std::vector<stateid4>> stateids;
    std::deque<std::vector<nfsstat4>> stats;
    char *Keep(const std::string &s)
    {
        strings.push_back(s);
        return &strings.back()[0];
    }
};

struct Export {
    std::string path;  // appliance path, "/vol/ds1"
    std::string dir;   // local directory
};

struct Object {
    uint64_t id = 0;
    std::string apath;  // appliance path
    bool pseudo = false;
    std::string local;  // local path (real objects)
    uint64_t dev = 0, ino = 0;
};

// A file handle as carried by the compound: raw bytes plus what they mean.
struct Fh {
    bool set = false;
    bool foreign = false;  // another appliance's handle: only COPY uses it
    std::string raw;
    uint64_t obj = 0;
};

struct Client {
    uint64_t id = 0;
    std::string name;
    std::string verifier;
    std::string confirm;
    bool confirmed = false;
};

// Last seqid-bearing reply of an open owner, for replays.
struct CachedReply {
    uint32_t op = 0;
    nfsstat4 status = NFS4_OK;
    StateId stateid;
    uint32_t rflags = 0;
    uint32_t deleg_type = 0;
    StateId deleg;
};

struct OpenOwner {
    uint64_t clientid = 0;
    std::string owner;
    bool known_seqid = false;  // a seqid has been consumed
    uint32_t last_seqid = 0;
    bool confirmed = false;
    CachedReply cached;
};

struct OpenState {
    bool deleg = false;
    StateId sid;
    std::string owner_key;  // open states
    uint64_t clientid = 0;
    uint64_t obj = 0;
    uint32_t access = 0, deny = 0;
};

struct Grant {
    uint64_t obj;
    std::string dest_host;
    bool operator<(const Grant &o) const
    {
        return obj < o.obj || (obj == o.obj && dest_host < o.dest_host);
    }
};

struct BackgroundCopy {
    std::mutex mu;  // guards the descriptors and the progress
    StateId sid;
    uint64_t dst_obj = 0;
    int src_fd = -1, dst_fd = -1;
    uint64_t src_off = 0, dst_off = 0, total = 0;
    uint64_t done = 0;
    bool ended = false;
    nfsstat4 status = NFS4_OK;  // real outcome once ended
    uint32_t forced_final = 0;
    CopyPacing pacing = CopyPacing::kPerPoll;
    uint64_t per_poll = 0, per_second = 0;
    std::atomic<bool> abort{false};
    std::condition_variable cv;  // wakes a rate-paced worker on abort
    std::thread worker;
    ~BackgroundCopy();
    // Copies up to `n` more bytes; marks the copy ended at the end or on
    // error, and then closes its files.
    void Step(uint64_t n);
    void CloseFiles();
};

struct Appliance::Impl {
    explicit Impl(ApplianceOptions o);

    // --- configuration and run state (under mu) ---
    // Held shared by compounds that only read (handles, lookups, attributes)
    // and exclusively by every other compound and by the API; what a shared
    // holder still changes has its own lock below.
    mutable std::shared_mutex mu;
    ApplianceOptions opts;
    std::map<std::string, Export> exports;
    std::string address;
    uint16_t port = kNfsPort;
    bool v6 = false;
    uint64_t appliance_id = 0;
    uint64_t boot = 0;
    std::unique_ptr<RpcServer> server;
    std::atomic<bool> stopping{false};
    std::condition_variable_any stop_cv;  // wakes delayed replies on Stop

    // --- objects behind file handles ---
    // Under mu exclusive, or under mu shared plus obj_mu (LOOKUP adds objects).
    // Objects are removed only under mu exclusive, so a pointer taken under
    // mu shared stays valid while it is held.
    mutable std::mutex obj_mu;
    std::map<uint64_t, Object> objects;
    std::map<std::string, uint64_t> by_path;
    uint64_t next_obj = 1;

    // --- protocol state ---
    std::map<uint64_t, Client> clients;
    uint64_t next_client = 1;
    std::map<std::string, OpenOwner> owners;  // key: clientid + owner bytes
    std::map<std::string, OpenState> states;  // key: the 12 "other" bytes
    uint64_t next_state = 1;
    std::set<Grant> grants;
    std::map<std::string, std::shared_ptr<BackgroundCopy>> copies;
    std::map<std::pair<uint64_t, uint64_t>, bool> reserved;  // (dev, ino)
    std::map<std::pair<uint64_t, uint64_t>, std::string> owner_kept, group_kept;
    std::map<std::pair<uint64_t, uint64_t>, std::string> excl_verf;
    std::map<std::string, FileOverride> overrides;

    // --- faults and record ---
    std::vector<DelayFault> delay_faults;
    std::vector<StatusFault> status_faults;
    std::vector<DropFault> drop_faults;
    std::vector<RawReplyFault> raw_faults;
    bool refuse_null = false;
    std::chrono::milliseconds reply_delay{0};
    std::atomic<uint64_t> null_calls{0};

    // --- the record and the trace sink (under rec_mu, not mu) ---
    mutable std::mutex rec_mu;
    std::deque<CompoundRecord> records;  // the last record_limit compounds
    size_t record_limit = kDefaultRecordLimit;
    std::shared_ptr<const Appliance::TraceSink> sink;
    // Appends a compound's record, dropping the oldest beyond the limit, and
    // returns the sink to report it to. *rec is left intact for the sink, and
    // moved from when there is none (then null is returned).
    std::shared_ptr<const Appliance::TraceSink> Record(CompoundRecord *rec);

    // Binds and starts serving; returns the canonical address. REQUIRES mu.
    std::string StartLocked(const std::string &address, uint16_t port);

    // --- entry points ---
    RpcOutcome Dispatch(const RpcCall &call);
    RpcOutcome Compound(const RpcCall &call);
    void WaitReplyDelay();

    // --- helpers (REQUIRE mu held unless noted) ---
    std::string MakeHandle(uint64_t obj) const;  // takes obj_mu
    // Parses a handle: NFS4ERR_BADHANDLE for garbage, NFS4_OK with foreign set
    // for another appliance's handle, NFS4ERR_STALE for an outdated one.
    nfsstat4 ParseHandle(const std::string &raw, Fh *fh) const;
    // The object behind a current handle, checked against the file system.
    // Both take obj_mu for the table itself.
    nfsstat4 Resolve(const Fh &fh, Object **out);
    uint64_t ObjectFor(const std::string &apath, bool pseudo, const std::string &local,
                       uint64_t dev, uint64_t ino);
    bool IsPseudo(const std::string &apath) const;
    const Export *ExportFor(const std::string &apath, std::string *local) const;
    StateId NewStateId();
    std::string UniversalAddressLocked() const;
    std::vector<Location> OwnLocations() const;
    void AbortAllCopies();

    // Serves a file to another appliance's COPY: checks the handle and the
    // grant for `dest_host`, opens the file read-only. Takes mu itself.
    nfsstat4 OpenForPeer(const std::string &handle, const std::string &dest_host, int *fd);
};

// Canonical host text of an address or location ("127.0.0.1", "::1"), or
// empty when it cannot be read (numeric addresses and "localhost" only: the
// appliance never resolves names over the network).
std::string CanonicalHost(const std::string &text);
std::string HostOfLocation(const Location &loc);

// Process-wide registry of running appliances by canonical host, through
// which a COPY finds its source appliance.
void RegisterAppliance(const std::string &host, Appliance::Impl *impl);
void UnregisterAppliance(const std::string &host, Appliance::Impl *impl);
// Calls impl->OpenForPeer on the appliance at `host` whose identity matches
// the handle; NFS4ERR_STALE when there is none.
nfsstat4 OpenOnPeer(const std::string &host, const std::string &handle,
                    const std::string &dest_host, int *fd);

nfsstat4 ErrnoToStatus(int e);

}  // namespace nas
