// The appliance's state pieces: the object table, the protocol state, the
// file notes, the grant and copy tables, the fault store and the record.
#include "appliance_state.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "appliance_impl.h"
#include "copy_engine.h"
#include "pull.h"

namespace nas {

namespace {

// One generator serves the whole process, whichever appliance's lock the caller holds, so it has a
// lock of its own. The result may contain zero bytes and must be handled by its length.
std::string RandomBytes(size_t n)
{
    static std::mutex m;
    static std::mt19937_64 gen(std::random_device{}());
    std::lock_guard<std::mutex> lock(m);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

// Unlike operator[], a lookup here adds no entry, so it works on const maps. The pointer is into
// the map and lasts until that entry is erased.
template <typename Map>
const typename Map::mapped_type *Lookup(const Map &m, const typename Map::key_type &k)
{
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// --- ObjectTable -------------------------------------------------------------

uint64_t ObjectTable::Intern(const std::string &apath, bool pseudo, const std::string &local,
                             uint64_t dev, uint64_t ino)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_path_.find(apath);
    if (it != by_path_.end()) {
        // A known object keeps the `local` it was first given: only kind, device and inode are
        // compared.
        Object &o = objects_[it->second];
        if (o.pseudo == pseudo && o.dev == dev && o.ino == ino)
            return o.id;
    }
    // A replaced file gets a new ID while the old object stays in objects_. If "/vol/ds1/a" was ID
    // 5 and now has another inode, by_path_ moves on to ID 6, and ID 5 still finds the old
    // identity.
    Object o;
    o.id = next_++;
    o.apath = apath;
    o.pseudo = pseudo;
    o.local = local;
    o.dev = dev;
    o.ino = ino;
    objects_[o.id] = o;
    by_path_[apath] = o.id;
    return o.id;
}

Object *ObjectTable::Find(uint64_t id)
{
    // The pointer outlives this lock: map nodes do not move when other objects are added, and
    // removal needs the appliance's lock exclusively.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

uint64_t ObjectTable::InoOf(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const Object *o = Lookup(objects_, id);
    return o ? o->ino : 0;
}

void ObjectTable::Clear()
{
    // next_ is not reset, so an ID given out before the clear does not come to name a different
    // object afterwards.
    std::lock_guard<std::mutex> lock(mu_);
    objects_.clear();
    by_path_.clear();
}

// --- ProtocolState -----------------------------------------------------------

void ProtocolState::Reset(uint64_t boot)
{
    // Only the low 32 bits of `boot` are kept. The client and state counters run on across resets,
    // so IDs do not depend on the epoch alone to differ from earlier ones.
    epoch_ = static_cast<uint32_t>(boot);
    clients_.clear();
    owners_.clear();
    states_.clear();
}

const Client &ProtocolState::SetClient(const std::string &name, const std::string &verifier)
{
    uint64_t id = 0;
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second.name == name && !it->second.confirmed) {
            it = clients_.erase(it);  // a newer SETCLIENTID replaces an unconfirmed one
            continue;
        }
        // Unconfirmed clients of this name were erased above, so a match here is a confirmed
        // client.
        if (it->second.name == name && it->second.verifier == verifier)
            id = it->first;
        ++it;
    }
    if (id != 0) {
        Client &known = clients_[id];
        // The client keeps its ID, its confirmed flag and its states. Only the confirm verifier
        // changes, and the previous one stops matching.
        known.confirm = RandomBytes(8);
        return known;
    }
    // With a new verifier, the confirmed client of the same name keeps its owners and states for
    // now; ConfirmClient removes them once this one is confirmed.
    Client c;
    // Epoch 5 and counter 3 give 0x0000000500000003. The counter starts at 1, which leaves 0 free
    // to mean "not found" above.
    c.id = (static_cast<uint64_t>(epoch_) << 32) | next_client_++;
    c.name = name;
    c.verifier = verifier;
    c.confirm = RandomBytes(8);
    return clients_[c.id] = c;
}

bool ProtocolState::ConfirmClient(uint64_t id, const char *confirm)
{
    auto it = clients_.find(id);
    if (it == clients_.end() || std::memcmp(it->second.confirm.data(), confirm, 8) != 0)
        return false;
    // The confirm verifier is kept, so a repeated confirm with the same bytes succeeds again.
    it->second.confirmed = true;
    // A confirmed new verifier ends the client's earlier incarnation.
    const std::string name = it->second.name;
    // Owners and states refer to their client only by its ID, so they have to be removed by hand
    // before the client is.
    for (auto c = clients_.begin(); c != clients_.end();) {
        if (c->first != id && c->second.name == name) {
            uint64_t gone = c->first;
            for (auto s = states_.begin(); s != states_.end();)
                s = s->second.clientid == gone ? states_.erase(s) : std::next(s);
            for (auto o = owners_.begin(); o != owners_.end();)
                o = o->second.clientid == gone ? owners_.erase(o) : std::next(o);
            c = clients_.erase(c);
        } else {
            ++c;
        }
    }
    return true;
}

bool ProtocolState::IsConfirmed(uint64_t id) const
{
    const Client *c = Lookup(clients_, id);
    return c && c->confirmed;
}

size_t ProtocolState::ConfirmedClients() const
{
    size_t n = 0;
    for (auto &c : clients_)
        n += c.second.confirmed;
    return n;
}

OpenOwner *ProtocolState::Owner(const std::string &key, uint64_t clientid, const std::string &owner)
{
    auto it = owners_.find(key);
    // `clientid` and `owner` matter only when the entry is added; a known owner is returned as it
    // stands, with its seqid and cached reply.
    if (it == owners_.end()) {
        OpenOwner ow;
        ow.clientid = clientid;
        ow.owner = owner;
        it = owners_.emplace(key, ow).first;
    }
    return &it->second;
}

const CachedReply *ProtocolState::ClosedReply(uint32_t seqid, const StateId &sid) const
{
    // The closed state took its owner key with it, so every owner is searched. Only the "other"
    // bytes are compared, not the stateid's own seqid.
    for (auto &kv : owners_) {
        const OpenOwner &ow = kv.second;
        if (ow.known_seqid && ow.last_seqid == seqid && ow.cached.op == OP_CLOSE &&
            ow.cached.status == NFS4_OK && ow.cached.stateid.other == sid.other) {
            return &ow.cached;
        }
    }
    return nullptr;
}

nfsstat4 ProtocolState::FindState(const StateId &sid, bool deleg, OpenState **st)
{
    OpenState *found = StateAt(sid);
    if (!found || found->deleg != deleg) {
        // Reverses the packing in NewStateId: leading bytes 01 02 03 04 read back as epoch
        // 0x01020304.
        uint32_t from = (static_cast<uint32_t>(sid.other[0]) << 24) | (sid.other[1] << 16) |
                        (sid.other[2] << 8) | sid.other[3];
        return from != epoch_ && !found ? NFS4ERR_STALE_STATEID : NFS4ERR_BAD_STATEID;
    }
    *st = found;
    return NFS4_OK;
}

OpenState *ProtocolState::StateAt(const StateId &sid)
{
    auto it = states_.find(OtherKey(sid));
    return it == states_.end() ? nullptr : &it->second;
}

OpenState *ProtocolState::OpenOf(const std::string &key, uint64_t obj)
{
    // States are keyed by stateid, so finding one by owner and object takes a scan.
    for (auto &kv : states_) {
        OpenState &st = kv.second;
        if (!st.deleg && st.owner_key == key && st.obj == obj)
            return &st;
    }
    return nullptr;
}

OpenState *ProtocolState::AddState(OpenState st)
{
    st.sid = NewStateId();
    // The key is taken after the new stateid is set and before `st` is moved away. Whatever
    // stateid the caller put in `st` is overwritten.
    std::string key = OtherKey(st.sid);
    return &(states_[key] = std::move(st));
}

size_t ProtocolState::States(bool deleg) const
{
    size_t n = 0;
    for (auto &s : states_)
        n += s.second.deleg == deleg;
    return n;
}

StateId ProtocolState::NewStateId()
{
    // The 12 "other" bytes are the epoch and then the counter, both high byte first. Epoch
    // 0x01020304 and counter 5 give 01 02 03 04 00 00 00 00 00 00 00 05.
    StateId s;
    s.seqid = 1;
    uint64_t n = next_state_++;
    for (int i = 0; i < 4; ++i)
        s.other[i] = static_cast<uint8_t>(epoch_ >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i)
        s.other[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    return s;
}

// --- FileNotes ---------------------------------------------------------------

bool FileNotes::Reserved(const FileKey &k) const
{
    // Switching a reservation off stores false instead of erasing the entry, so the value counts
    // as well as its presence.
    const bool *on = Lookup(reserved_, k);
    return on && *on;
}

const std::string *FileNotes::Kept(const FileKey &k, Id which) const
{
    return Lookup(kept_[static_cast<int>(which)], k);
}

void FileNotes::Keep(const FileKey &k, Id which, const std::string &text)
{
    kept_[static_cast<int>(which)][k] = text;
}

void FileNotes::Forget(const FileKey &k, Id which) { kept_[static_cast<int>(which)].erase(k); }

bool FileNotes::MadeExclusive(const FileKey &k, const std::string &verf) const
{
    const std::string *v = Lookup(excl_verf_, k);
    return v && *v == verf;
}

const FileOverride *FileNotes::Override(const std::string &apath) const
{
    return Lookup(overrides_, apath);
}

// --- BackgroundCopy and CopyTable --------------------------------------------

BackgroundCopy::~BackgroundCopy()
{
    // The worker must be joined before the files close, since it may still be copying through
    // them.
    Stop();
    CloseFiles();
}

void BackgroundCopy::Stop()
{
    // Set before mu is taken: a worker that tests `abort` under mu either sees it or is already
    // waiting when the notify comes.
    abort = true;
    std::thread running;  // none when a poll that saw the end has taken it
    {
        std::lock_guard<std::mutex> lock(mu);
        cv.notify_all();
        running = std::move(worker);
    }
    // Joined with mu released, because the worker needs mu to finish its step. Of two callers,
    // only the one that moved the thread out joins it.
    if (running.joinable())
        running.join();
}

void BackgroundCopy::Account(nfsstat4 s, uint64_t asked, uint64_t moved)
{
    // A good step counts in full, a failed one only by what arrived: 100 bytes asked and an error
    // after 40 adds 40.
    done += s != NFS4_OK ? moved : asked;
    if (s != NFS4_OK) {
        ended = true;
        status = s;
    } else if (done >= total) {
        ended = true;
        status = NFS4_OK;
    }
    // An ended copy is kept only for its final status: its files are done with.
    if (ended)
        CloseFiles();
}

void BackgroundCopy::Step(uint64_t n)
{
    if (ended)
        return;
    uint64_t left = total - done;
    // The last step is cut to what is left: total 250, done 200 and n 100 copy 50. An empty copy
    // makes no CopyRange call and ends in Account at its first step.
    uint64_t m = n < left ? n : left;
    uint64_t moved = 0;
    int e = m ? CopyRange(src_fd, dst_fd, src_off + done, dst_off + done, m, &moved) : 0;
    Account(ErrnoToStatus(e), m, moved);
}

void BackgroundCopy::PullStep(std::unique_lock<std::mutex> &lock, uint64_t n)
{
    if (ended)
        return;
    // Offset and length are fixed while mu is still held; the read below runs without it.
    const uint64_t from = done;
    const uint64_t m = std::min(n, total - from);
    stepping = true;
    // written() runs over the whole pull, so its value now is the base from which Progress
    // measures this step.
    step_base = pull->written();
    lock.unlock();
    uint64_t moved = 0;
    int e = m ? CopyRange(*pull, dst_fd, src_off + from, dst_off + from, m, &moved) : 0;
    // EREMOTEIO means the pull holds an NFS status of its own, which is reported in place of a
    // translated errno.
    nfsstat4 s = e == EREMOTEIO ? pull->status() : ErrnoToStatus(e);
    lock.lock();
    // Cleared under the same hold of mu in which Account raises `done`, so Progress cannot count
    // the step's bytes twice.
    stepping = false;
    Account(s, m, moved);
}

uint64_t BackgroundCopy::Progress() const
{
    // With done 4096, step_base 4096 and written() at 6144, this reports 6144.
    return done + (stepping ? pull->written() - step_base : 0);
}

void BackgroundCopy::CloseFiles()
{
    if (src_fd >= 0)
        close(src_fd);
    if (dst_fd >= 0)
        close(dst_fd);
    // This runs when the copy ends and again in the destructor; -1 keeps the second call from
    // closing a number the process has reused.
    src_fd = dst_fd = -1;
    if (pull)
        pull->Close();  // the connection to the source ends with the copy
}

void CopyTable::Add(std::shared_ptr<BackgroundCopy> bc)
{
    std::string key = ProtocolState::OtherKey(bc->sid);
    copies_[key] = std::move(bc);
}

std::shared_ptr<BackgroundCopy> CopyTable::Find(const StateId &sid, uint64_t dst_obj) const
{
    auto it = copies_.find(ProtocolState::OtherKey(sid));
    // A stateid presented with a different destination object counts as unknown.
    if (it == copies_.end() || it->second->dst_obj != dst_obj)
        return nullptr;
    return it->second;
}

std::vector<std::shared_ptr<BackgroundCopy>> CopyTable::All() const
{
    std::vector<std::shared_ptr<BackgroundCopy>> all;
    for (auto &c : copies_)
        all.push_back(c.second);
    return all;
}

CopyTable::Copies CopyTable::TakeAll()
{
    Copies all;
    // The copies leave with the result, so the caller can release the appliance's lock before
    // dropping them and joining their workers.
    all.swap(copies_);
    return all;
}

// --- FaultStore --------------------------------------------------------------

bool FaultStore::Armed() const
{
    // True when at least one of the four lists has an entry. Refused NULL calls, the reply delay
    // and the read fault are not considered.
    return std::apply([](const auto &...list) { return (!list.empty() || ...); }, lists_);
}

void FaultStore::Clear()
{
    std::apply([](auto &...list) { (list.clear(), ...); }, lists_);
    refuse_null_ = false;
    reply_delay_ = std::chrono::milliseconds(0);
    // Setting an empty fault also puts the count of served bytes back to 0.
    SetReadFault(ReadFault());
}

// --- CompoundLog -------------------------------------------------------------

CompoundLog::Sink CompoundLog::Append(CompoundRecord *rec)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_)
        records_.push_back(*rec);
    else
        records_.push_back(std::move(*rec));
    Trim();
    // The caller gets its own reference, so it can call the sink without mu_ even if SetSink
    // replaces it meanwhile.
    return sink_;
}

std::vector<CompoundRecord> CompoundLog::Snapshot() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<CompoundRecord>(records_.begin(), records_.end());
}

void CompoundLog::SetLimit(size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = n;
    Trim();
}

void CompoundLog::Trim()
{
    // With a limit of 3 and 5 records, the two oldest go.
    while (limit_ && records_.size() > limit_)
        records_.pop_front();
}

void CompoundLog::Clear()
{
    // The limit and both sinks stay in place.
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
    null_calls_ = 0;
}

void CompoundLog::SetNullSink(Appliance::NullSink sink)
{
    auto next = sink ? std::make_shared<const Appliance::NullSink>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    null_sink_ = std::move(next);
}

std::shared_ptr<const Appliance::NullSink> CompoundLog::CountNull()
{
    // Atomic, because null_calls() reads it without mu_.
    ++null_calls_;
    std::lock_guard<std::mutex> lock(mu_);
    return null_sink_;
}

void CompoundLog::SetSink(Appliance::TraceSink sink)
{
    // An empty function is stored as null, so one pointer test tells whether there is a sink. A
    // compound that already took the old sink from Append may still report to it.
    auto next = sink ? std::make_shared<const Appliance::TraceSink>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = std::move(next);
}

}  // namespace nas
