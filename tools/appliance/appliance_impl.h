// One appliance behind the public API: its configuration and run state, the
// lock over it, and the state pieces (appliance_state.h) the operation code
// works through. Shared by the operation code; not for tests.
#ifndef NAS_APPLIANCE_IMPL_H
#define NAS_APPLIANCE_IMPL_H

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <shared_mutex>

#include "appliance.h"
#include "appliance_state.h"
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

// A file handle as carried by the compound: raw bytes plus what they mean.
struct Fh {
    bool set = false;
    bool foreign = false;  // another appliance's handle: only COPY uses it
    std::string raw;
    uint64_t obj = 0;
};

struct Appliance::Impl {
  public:
    explicit Impl(ApplianceOptions o);

    // --- the API of appliance.h; each takes the lock it needs ---
    // `dir` is an existing directory; throws std::invalid_argument when
    // `path` overlaps an export.
    void AddExport(const std::string &path, const std::string &dir);
    bool RemoveExport(const std::string &path);
    void Start(const std::string &address, uint16_t port);
    void Stop();
    bool running() const;
    std::string CurrentAddress() const;
    std::string UniversalAddress() const;
    void SetOptions(const ApplianceOptions &o);
    ApplianceOptions CurrentOptions() const;
    void SetCopyPolicy(const CopyPolicy &policy);
    void SetFileOverride(const std::string &apath, const FileOverride &o);
    void ClearFileOverrides();
    template <typename Fault> void Inject(const Fault &f)
    {
        std::lock_guard<std::shared_mutex> lock(mu_);
        faults_.Add(f);
    }
    void InjectTransport(const TransportFault &f);
    void InjectRead(const ReadFault &f);
    void RefuseNull(bool refuse);
    void DelayReplies(std::chrono::milliseconds d);
    void ClearFaults();
    uint64_t ConnectionsAccepted() const;
    size_t ConfirmedClients() const;
    size_t States(bool deleg) const;
    size_t Grants() const;
    size_t RunningCopies() const;
    // The record takes its own lock.
    CompoundLog &log() { return log_; }

    // --- entry points ---
    RpcOutcome Dispatch(const RpcCall &call);
    // Set from the start of Stop(): a pull in a COPY's own thread ends at
    // once. No lock.
    bool stopping() const { return stopping_; }

    // --- for the operations (REQUIRE mu held unless noted) ---
    const ApplianceOptions &opts() const { return opts_; }
    // The canonical host this appliance listens on, as peers know it.
    const std::string &host() const { return address_; }
    // The export at exactly `apath`; null when none.
    const Export *ExportAt(const std::string &apath) const;
    bool IsPseudo(const std::string &apath) const;
    const Export *ExportFor(const std::string &apath, std::string *local) const;
    std::string MakeHandle(uint64_t obj) const;  // takes the object table's lock
    // Parses a handle: NFS4ERR_BADHANDLE for garbage, NFS4_OK with foreign set
    // for another appliance's handle, NFS4ERR_STALE for an outdated one.
    nfsstat4 ParseHandle(const std::string &raw, Fh *fh) const;
    // The object behind a current handle, checked against the file system.
    // Takes the object table's lock for the table itself.
    nfsstat4 Resolve(const Fh &fh, Object **out);
    std::vector<Location> OwnLocations() const;
    ObjectTable &objects() { return objects_; }
    ProtocolState &protocol() { return protocol_; }
    FileNotes &files() { return files_; }
    GrantTable &grants() { return grants_; }
    CopyTable &copies() { return copies_; }
    // The read fault and its count (READ runs under the shared lock).
    FaultStore &faults() { return faults_; }

  private:
    // Binds and starts serving; returns the canonical address. REQUIRES mu.
    std::string StartLocked(const std::string &address, uint16_t port);
    std::string UniversalAddressLocked() const;  // REQUIRES mu
    // Ends every background copy, each joined outside mu. Takes mu.
    void AbortAllCopies();
    RpcOutcome Compound(const RpcCall &call);
    void WaitReplyDelay();

    // Held shared by compounds that only read (handles, lookups, attributes)
    // and exclusively by every other compound and by the API; what a shared
    // holder still changes has its own lock (the object table's, the record's).
    mutable std::shared_mutex mu_;

    // --- configuration and run state (under mu) ---
    ApplianceOptions opts_;
    std::map<std::string, Export> exports_;
    std::string address_;
    uint16_t port_ = kNfsPort;
    bool v6_ = false;
    const uint64_t appliance_id_;
    uint64_t boot_ = 0;
    std::unique_ptr<RpcServer> server_;
    std::atomic<bool> stopping_{false};
    std::condition_variable_any stop_cv_;  // wakes delayed replies on Stop

    // --- the state the operations keep (appliance_state.h) ---
    ObjectTable objects_;
    ProtocolState protocol_;
    FileNotes files_;
    GrantTable grants_;
    CopyTable copies_;
    FaultStore faults_;
    CompoundLog log_;
};

// Canonical host text of an address or location ("127.0.0.1", "::1"), or
// empty when it cannot be read (numeric addresses and "localhost" only: the
// appliance never resolves names over the network). An IPv4-mapped IPv6
// address is its IPv4 address; a zone ("%eth0") is dropped.
std::string CanonicalHost(const std::string &text);
std::string HostOfLocation(const Location &loc);

nfsstat4 ErrnoToStatus(int e);

}  // namespace nas

#endif  // NAS_APPLIANCE_IMPL_H
