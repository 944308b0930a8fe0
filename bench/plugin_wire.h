// The plugin and bare libtirpc side by side, for the benchmarks that hold
// one against the other: the plugin's own requests captured, the same bytes
// sent again through libtirpc's clnttcp_create client, a plugin session.
#pragma once

#include <rpc/rpc.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "nas_host.h"
#include "nfs4_prot.h"

namespace bench {

// The file the primitives address: f.vmdk in the export, by its host path.
constexpr char kHostFile[] = "/vmfs/volumes/ds1/f.vmdk";

enum Op { kStatx, kResv };

// One captured COMPOUND call, as bare libtirpc sends it again: the
// procedure's argument bytes and the AUTH_UNIX credential it carried.
struct Request {
    std::string args;
    std::string machine;
    uint32_t uid = 0, gid = 0;
    std::vector<gid_t> gids;
};

// The COMPOUNDs one `op` of the plugin at `so` sends on a session to the
// appliance at `address` that has mounted already, in order; false if any
// step fails.
bool CaptureRequests(const std::string &so, const std::string &address, Op op,
                     std::vector<Request> *out);

// The same COMPOUNDs again through libtirpc's own TCP client, with the
// credential of the first.
class BareClient {
  public:
    BareClient(const std::string &address, const std::vector<Request> &reqs);
    ~BareClient();
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;
    bool ready() const { return clnt_ && clnt_->cl_auth; }
    // Sends every request once, in order, decoding each reply with the
    // generated codec; true when each answered NFS4_OK.
    bool Run();

  private:
    std::vector<Request> reqs_;
    CLIENT *clnt_ = nullptr;
};

// The plugin at `so`, loaded by the host harness, with one session on the
// appliance at `address` (the export /vol/ds1).
class PluginSession {
  public:
    PluginSession(const std::string &so, const std::string &address);
    // One more session of a plugin that another PluginSession loaded (and
    // that outlives this one).
    PluginSession(nas_host::Plugin *shared, const std::string &address);
    ~PluginSession();
    PluginSession(const PluginSession &) = delete;
    PluginSession &operator=(const PluginSession &) = delete;
    bool ready() const { return id_ != 0; }
    nas_host::Plugin &plugin() { return *plugin_; }
    VixDiskLibNasPluginDataStoreParams *ds() { return &ds_; }
    VixDiskLibNasPluginSessionID id() const { return id_; }
    // One STATX or RESVSPACE (without a progress record) of kHostFile; true
    // when it succeeded.
    bool Run(Op op);

  private:
    std::string address_;
    std::unique_ptr<nas_host::Plugin> owned_;
    nas_host::Plugin *plugin_ = nullptr;
    VixDiskLibNasPluginDataStoreParams ds_ = {};
    VixDiskLibNasPluginSessionID id_ = 0;
};

}  // namespace bench
