// The pieces of one appliance's state, each behind the operations that use
// it: the object table behind file handles, the protocol state (clients,
// open owners, stateids), per-file notes, grants, background copies, the
// injected faults and the record of compounds.
#ifndef NAS_APPLIANCE_STATE_H
#define NAS_APPLIANCE_STATE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "appliance.h"
#include "nfs4_prot.h"

namespace nas {

// A file's identity on this machine: (st_dev, st_ino).
using FileKey = std::pair<uint64_t, uint64_t>;

struct Object {
    uint64_t id = 0;
    std::string apath;  // appliance path
    bool pseudo = false;
    std::string local;  // local path (real objects)
    uint64_t dev = 0, ino = 0;
};

// The objects behind file handles, by ID and by appliance path.
// REQUIRES the appliance's lock, exclusive or shared: every method takes the
// table's own lock as well, since LOOKUP adds objects under the shared one.
// Objects are removed only under the appliance's lock held exclusively, so a
// pointer taken under the shared lock stays valid while it is held.
class ObjectTable {
  public:
    // The object for `apath`, added (with a new ID) unless the one known
    // there is the same kind of object with the same identity.
    uint64_t Intern(const std::string &apath, bool pseudo, const std::string &local, uint64_t dev,
                    uint64_t ino);
    Object *Find(uint64_t id);
    // The object's inode number, 0 when it is unknown.
    uint64_t InoOf(uint64_t id) const;
    // REQUIRES the appliance's lock held exclusively.
    void Clear();

  private:
    mutable std::mutex mu_;
    std::map<uint64_t, Object> objects_;
    std::map<std::string, uint64_t> by_path_;
    uint64_t next_ = 1;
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

// Clients, open owners and the open and delegation states of one run.
// REQUIRES the appliance's lock held exclusively (read-only compounds never
// touch it).
class ProtocolState {
  public:
    // Forgets every client, owner and state: a new run, whose boot verifier
    // marks its client IDs and stateids.
    void Reset(uint64_t boot);

    // SETCLIENTID: the client `name` with `verifier`, new unless one with
    // both is known, given a fresh confirm verifier. Replaces an unconfirmed
    // client of that name.
    const Client &SetClient(const std::string &name, const std::string &verifier);
    // SETCLIENTID_CONFIRM with the 8 bytes at `confirm`: false for an unknown
    // client or a wrong verifier. A confirmed client ends the earlier
    // incarnations of its name, with their owners and states.
    bool ConfirmClient(uint64_t id, const char *confirm);
    bool IsConfirmed(uint64_t id) const;
    size_t ConfirmedClients() const;

    // The open owner under `key` (clientid bytes and owner bytes), added for
    // `clientid` and `owner` when unknown.
    OpenOwner *Owner(const std::string &key, uint64_t clientid, const std::string &owner);
    OpenOwner *OwnerOf(const OpenState &st) { return &owners_[st.owner_key]; }
    // The successful CLOSE an owner cached for `seqid` and the state `sid`
    // names (the state itself is gone then); null when there is none.
    const CachedReply *ClosedReply(uint32_t seqid, const StateId &sid) const;

    // The state `sid` names, of the kind `deleg` asks for: NFS4ERR_BAD_STATEID
    // for one of this run that is not there (or of the other kind),
    // NFS4ERR_STALE_STATEID for one of another run.
    nfsstat4 FindState(const StateId &sid, bool deleg, OpenState **st);
    // The state whose "other" bytes are those of `sid`; null when gone.
    OpenState *StateAt(const StateId &sid);
    // The open (not delegation) state of owner `key` on object `obj`.
    OpenState *OpenOf(const std::string &key, uint64_t obj);
    // Adds `st` under a new stateid.
    OpenState *AddState(OpenState st);
    void EraseState(const StateId &sid) { states_.erase(OtherKey(sid)); }
    // Whether `pred` holds for any open (not delegation) state.
    template <typename Pred> bool AnyOpen(Pred pred) const
    {
        for (auto &kv : states_)
            if (!kv.second.deleg && pred(kv.second))
                return true;
        return false;
    }
    size_t States(bool deleg) const;

    // A stateid of this run never handed out before.
    StateId NewStateId();
    static std::string OtherKey(const StateId &s)
    {
        return std::string(reinterpret_cast<const char *>(s.other.data()), s.other.size());
    }

  private:
    uint32_t epoch_ = 0;  // the low bits of the run's boot verifier
    std::map<uint64_t, Client> clients_;
    uint64_t next_client_ = 1;
    std::map<std::string, OpenOwner> owners_;  // key: clientid + owner bytes
    std::map<std::string, OpenState> states_;  // key: the 12 "other" bytes
    uint64_t next_state_ = 1;
};

// What the appliance remembers of files beside their contents: space
// reservations, owners it could not give away, exclusive-create verifiers
// (by file identity), and the figures tests override (by appliance path).
// REQUIRES the appliance's lock: shared to read, exclusive to change.
class FileNotes {
  public:
    enum class Id { kOwner, kGroup };

    bool Reserved(const FileKey &k) const;
    void SetReserved(const FileKey &k, bool on) { reserved_[k] = on; }
    // The owner (or group) text kept for the file; null when it has its own.
    const std::string *Kept(const FileKey &k, Id which) const;
    void Keep(const FileKey &k, Id which, const std::string &text);
    void Forget(const FileKey &k, Id which);
    // Whether the file was made by an exclusive create with `verf`.
    bool MadeExclusive(const FileKey &k, const std::string &verf) const;
    void NoteExclusive(const FileKey &k, const std::string &verf) { excl_verf_[k] = verf; }

    const FileOverride *Override(const std::string &apath) const;
    void SetOverride(const std::string &apath, const FileOverride &o) { overrides_[apath] = o; }
    void ClearOverrides() { overrides_.clear(); }

  private:
    std::map<FileKey, bool> reserved_;
    std::map<FileKey, std::string> kept_[2];  // by Id
    std::map<FileKey, std::string> excl_verf_;
    std::map<std::string, FileOverride> overrides_;
};

// COPY_NOTIFY grants: object and destination host (port ignored), counted:
// each COPY_NOTIFY adds one and each COPY_REVOKE takes one away, so that two
// clones of one file to one destination that overlap both finish.
// REQUIRES the appliance's lock: held exclusively to change, shared to ask.
class GrantTable {
  public:
    void Allow(uint64_t obj, const std::string &host) { ++grants_[std::make_pair(obj, host)]; }
    void Revoke(uint64_t obj, const std::string &host)
    {
        auto it = grants_.find(std::make_pair(obj, host));
        if (it != grants_.end() && --it->second == 0)
            grants_.erase(it);
    }
    // Whether a peer at `host` may read object `obj`.
    bool Allows(uint64_t obj, const std::string &host) const
    {
        return grants_.count(std::make_pair(obj, host)) != 0;
    }
    // The grants in force, each COPY_NOTIFY not yet revoked counted.
    size_t size() const
    {
        size_t n = 0;
        for (const auto &g : grants_)
            n += g.second;
        return n;
    }
    void Clear() { grants_.clear(); }

  private:
    std::map<std::pair<uint64_t, std::string>, size_t> grants_;
};

class SourcePull;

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
    uint32_t polls_per_step = 1, polls = 0;  // kPerPoll: a step each polls_per_step polls
    std::atomic<bool> abort{false};
    std::condition_variable cv;  // wakes a rate-paced worker on abort
    std::thread worker;          // moved out under mu by whoever joins it
    // A copy from another appliance: its pull, which only the worker uses,
    // with mu released while it reads, so that COPY_STATUS and COPY_ABORT
    // never wait for a read. Null for a copy within this appliance.
    std::unique_ptr<SourcePull> pull;
    uint64_t budget = 0;     // with a pull and kPerPoll: bytes the polls have allowed
    bool stepping = false;   // the worker is pulling
    uint64_t step_base = 0;  // pull->written() when the step began
    // The bytes copied as COPY_STATUS reports them: those of a step still
    // pulling included. REQUIRES mu.
    uint64_t Progress() const;
    ~BackgroundCopy();
    // Stops the worker (within one read of a pull) and joins it.
    void Stop();
    // Copies up to `n` more bytes; marks the copy ended at the end or on
    // error, and then closes its files. REQUIRES mu.
    void Step(uint64_t n);
    // The same from the pull, with `lock` (held on mu) released meanwhile.
    void PullStep(std::unique_lock<std::mutex> &lock, uint64_t n);
    void CloseFiles();

  private:
    // Counts `moved` of the `asked` bytes of a step that ended with `s`.
    void Account(nfsstat4 s, uint64_t asked, uint64_t moved);
};

// The background copies by stateid, until aborted or the appliance stops.
// An ended copy stays for COPY_STATUS to report. Destroying a copy stops and
// joins its worker, which waits on the copy's own lock: callers drop the
// appliance's lock first. REQUIRES the appliance's lock held exclusively.
class CopyTable {
  public:
    using Copies = std::map<std::string, std::shared_ptr<BackgroundCopy>>;

    void Add(std::shared_ptr<BackgroundCopy> bc);
    // The copy `sid` names into object `dst_obj`; null when there is none.
    std::shared_ptr<BackgroundCopy> Find(const StateId &sid, uint64_t dst_obj) const;
    void Erase(const StateId &sid) { copies_.erase(ProtocolState::OtherKey(sid)); }
    std::vector<std::shared_ptr<BackgroundCopy>> All() const;
    // Every copy, the table left empty.
    Copies TakeAll();

  private:
    Copies copies_;
};

// The injected faults (see appliance.h) until they run out or are cleared.
// A compound takes the ones it meets through its FaultPlan.
// REQUIRES the appliance's lock: exclusive to add, clear or take (counts run
// down as faults fire), shared to read.
class FaultStore {
  public:
    template <typename Fault> void Add(const Fault &f) { List<Fault>().push_back(f); }
    // The first fault of its kind with a count left that `match` accepts, its
    // count taken (a negative count never runs out); null when none. `match`
    // sees only faults with a count left, and may keep counts of its own in them.
    template <typename Fault, typename Match> const Fault *Take(Match match)
    {
        for (auto &f : List<Fault>()) {
            if (f.count == 0 || !match(f))
                continue;
            if (f.count > 0)
                --f.count;
            return &f;
        }
        return nullptr;
    }
    // Whether a compound may meet a fault (a run-out one counts until
    // cleared): such a compound runs with the lock held exclusively.
    bool Armed() const;
    void Clear();

    bool refuse_null() const { return refuse_null_; }
    void RefuseNull(bool refuse) { refuse_null_ = refuse; }
    std::chrono::milliseconds reply_delay() const { return reply_delay_; }
    void DelayReplies(std::chrono::milliseconds d) { reply_delay_ = d; }
    const ReadFault &read_fault() const { return read_fault_; }
    void SetReadFault(const ReadFault &f)
    {
        read_fault_ = f;
        read_served_ = 0;
    }
    // Bytes READ has served since the read fault was set. READ runs under
    // the shared lock, so it counts on its own.
    std::atomic<uint64_t> &read_served() { return read_served_; }

  private:
    template <typename Fault> std::vector<Fault> &List()
    {
        return std::get<std::vector<Fault>>(lists_);
    }
    std::tuple<std::vector<DelayFault>, std::vector<StatusFault>, std::vector<DropFault>,
               std::vector<RawReplyFault>>
        lists_;
    bool refuse_null_ = false;
    std::chrono::milliseconds reply_delay_{0};
    ReadFault read_fault_;
    std::atomic<uint64_t> read_served_{0};
};

// The record of the last compounds, the NULL calls counted, and the sink
// that is told of each compound. Takes its own lock, not the appliance's.
class CompoundLog {
  public:
    using Sink = std::shared_ptr<const Appliance::TraceSink>;

    // Appends a compound's record, dropping the oldest beyond the limit, and
    // returns the sink to report it to. *rec is left intact for the sink, and
    // moved from when there is none (then null is returned).
    Sink Append(CompoundRecord *rec);
    std::vector<CompoundRecord> Snapshot() const;
    // 0 keeps every record; a lower limit drops the oldest at once.
    void SetLimit(size_t n);
    // Forgets the records and the NULL calls.
    void Clear();
    void SetSink(Appliance::TraceSink sink);
    void SetNullSink(Appliance::NullSink sink);
    // Counts a NULL call and returns the sink to tell of it (null: none).
    std::shared_ptr<const Appliance::NullSink> CountNull();
    uint64_t null_calls() const { return null_calls_; }

  private:
    void Trim();  // REQUIRES mu_
    mutable std::mutex mu_;
    std::deque<CompoundRecord> records_;  // the last limit_ compounds
    size_t limit_ = kDefaultRecordLimit;
    Sink sink_;
    std::shared_ptr<const Appliance::NullSink> null_sink_;
    std::atomic<uint64_t> null_calls_{0};
};

}  // namespace nas

#endif  // NAS_APPLIANCE_STATE_H
