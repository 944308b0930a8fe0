// The shared end-to-end fixture: plugin load and Init/Done around each test,
// the appliance and its exported directory, files and record helpers.
#include "e2e_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace e2e {

// Gives each end-to-end test a loaded, initialised plugin and, in the derived fixture, a running
// server exporting a temporary directory. Setup goes from plugin to server, and teardown runs in
// the same order, so the plugin is shut down while the server still answers. Tests create files
// directly in the exported directory but get back names under the local mount point, which is what
// plugin calls take. The free functions inspect results: operation numbers from a record, and this
// process's open connections to the server.
void PluginTest::SetUp()
{
    std::string error;
    plugin_ = hooks_ ? nas_host::Plugin::LoadWithHooks(NAS_PLUGIN_TESTHOOKS_SO, &error)
                     : nas_host::Plugin::Load(NAS_PLUGIN_SO, &error);
    ASSERT_TRUE(plugin_) << error;
    ASSERT_EQ(plugin_->Init(), VIX_OK);
    nas_host::TakeLog();
    // No test ever waits: every pause the plugin asks for is only recorded.
    if (hooks_)
        plugin_->RecordSleeps();
}

void PluginTest::TearDown()
{
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the plugin may never have
    // loaded.
    if (!plugin_)
        return;
    if (hooks_)
        plugin_->ResetSeams();
    plugin_->Done();
    nas_host::HostLog log = nas_host::TakeLog();
    // The streamed front() is evaluated only when the expectation fails, so it never touches an
    // empty list.
    EXPECT_TRUE(log.warnings.empty()) << "a session outlived its test: " << log.warnings.front();
    EXPECT_TRUE(log.panics.empty());
}

const char *PluginTest::Keep(const std::string &s)
{
    // Each string has its own heap object because growing the vector would move short strings and
    // leave earlier c_str() pointers dangling. The pointers stay valid as long as the fixture.
    strings_.push_back(std::make_unique<std::string>(s));
    return strings_.back()->c_str();
}

VixDiskLibNasPluginDataStoreParams PluginTest::Datastore(const std::string &address,
                                                         const std::string &export_path,
                                                         const std::string &local)
{
    VixDiskLibNasPluginDataStoreParams ds = {};
    ds.fsType = "NFS";
    ds.fsVersion = 3;
    ds.remoteIP = Keep(address);
    ds.remoteMountPoint = Keep(export_path);
    ds.localMountPoint = Keep(local);
    return ds;
}

VixDiskLibNasPluginSessionID PluginTest::Start(const VixDiskLibNasPluginDataStoreParams &ds)
{
    VixDiskLibNasPluginSessionID id = 0;
    VixError rc = plugin_->StartSession(&ds, nullptr, &id);
    EXPECT_EQ(rc, VIX_OK) << "StartSession on " << ds.remoteIP;
    return rc == VIX_OK ? id : 0;
}

void ApplianceTest::SetUp()
{
    PluginTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so the failure has to be
    // checked here.
    if (HasFatalFailure())
        return;
    app_.AddExport(kExport, dir_.path());
    app_.Start(wanted_address_);
    address_ = app_.address();
}

void ApplianceTest::TearDown()
{
    PluginTest::TearDown();
    app_.Stop();
}

std::string ApplianceTest::MakeFile(const std::string &rel, uint64_t size, bool sparse)
{
    std::string path = dir_.path();
    size_t start = 0;
    // For "a/b/c" this makes a, then a/b, and leaves start at 4, so the remainder "c" is the file
    // name. Existing directories are accepted, letting files share parents.
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
        path += "/" + rel.substr(start, slash - start);
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdir " << path << ": " << strerror(errno);
    }
    path += "/" + rel.substr(start);
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return HostPath(rel);
    }
    if (sparse) {
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    } else {
        std::string chunk(65536, 'x');
        for (uint64_t done = 0; done < size;) {
            // A size of 100000 asks for 65536 bytes, then 34464; a short write just advances done
            // by what was written.
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
            ssize_t w = write(fd, chunk.data(), n);
            if (w <= 0) {
                ADD_FAILURE() << "write " << path;
                break;
            }
            done += static_cast<uint64_t>(w);
        }
    }
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    return HostPath(rel);
}

std::vector<std::string> ApplianceTest::Tags() const
{
    std::vector<std::string> tags;
    for (const nas::CompoundRecord &r : app_.Records())
        tags.push_back(r.tag);
    return tags;
}

std::vector<uint32_t> OpNumbers(const nas::CompoundRecord &rec)
{
    std::vector<uint32_t> ops;
    for (const nas::OpRecord &op : rec.ops)
        ops.push_back(op.op);
    return ops;
}

int ClientSocketsTo(const std::string &address)
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    // -1 keeps an unreadable directory from passing as zero connections.
    if (d == nullptr)
        return -1;
    int self = dirfd(d);
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        char *end;
        long fd = strtol(e->d_name, &end, 10);
        // Skips "." and "..", which don't parse as numbers, and the descriptor this scan itself
        // opened.
        if (*end != '\0' || fd == self)
            continue;
        sockaddr_storage peer = {};
        socklen_t len = sizeof(peer);
        // Fails for plain files and for listening or unconnected sockets, which are not counted.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &len) != 0)
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        uint16_t port = 0;
        if (peer.ss_family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&peer);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
            port = ntohs(in->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&peer);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
            port = ntohs(in6->sin6_port);
        }
        // The comparison is textual, so address must be spelled as inet_ntop prints it. Other
        // socket families keep port 0 and never match.
        if (port == nas::kNfsPort && address == text)
            count++;
    }
    closedir(d);
    return count;
}

}  // namespace e2e
