/* Configuration, start and stop of the nfs-ganesha peer. */
#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace interop {

namespace {

// Decides whether the interoperability suite can run here, then runs one nfs-ganesha server for
// it. The availability check needs root and tries the install script once if a program or library
// is missing. Starting goes in a fixed order: lock, port probe, version, temporary directory with
// configuration, server, readiness wait, pid check. Stopping undoes it in reverse, giving up the
// lock last. The same TCP connect serves as the readiness probe and as a capture marker for the
// tests.
const char kServer[] = "/usr/bin/ganesha.nfsd";
const char kDissector[] = "/usr/bin/tshark";
const char kLockFile[] = "/tmp/nas-interop-127.0.0.50.lock";

// The wildcard stands for the architecture directory, such as x86_64-linux-gnu. With no match glob
// returns nonzero, which counts as absent.
bool vfs_backend_present()
{
    glob_t g;
    bool found = glob("/usr/lib/*/ganesha/libfsalvfs.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    return found;
}

// Each name carries a leading space, so the result can follow "still missing:" directly; an empty
// string means everything is present.
std::string missing_parts()
{
    std::string missing;
    if (access(kServer, X_OK) != 0)
        missing += " ganesha.nfsd";
    if (!vfs_backend_present())
        missing += " libfsalvfs.so";
    if (access(kDissector, X_OK) != 0)
        missing += " tshark";
    return missing;
}

bool port_answers() { return touch_peer_port() >= 0; }

std::string tail(const std::string &text, size_t n)
{
    // The size test comes first because size() - n is unsigned: 3 bytes of text with n = 400 would
    // wrap to a huge offset and make substr throw.
    return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace

// The caller owns the returned descriptor and must close it.
int connect_peer()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(2049);
    inet_pton(AF_INET, kPeerAddress, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int touch_peer_port()
{
    int fd = connect_peer();
    if (fd < 0)
        return -1;
    struct sockaddr_in local = {};
    socklen_t len = sizeof local;
    int port = -1;
    // The kernel picks the local port during connect, so it has to be read before the close. If
    // getsockname fails the result stays -1, the same as for a refused connection.
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) == 0)
        port = ntohs(local.sin_port);
    close(fd);
    return port;
}

std::string peer_unavailable_reason()
{
    if (geteuid() != 0)
        return "not running as root (the suite installs and starts nfs-ganesha and captures on lo)";
    // A complete machine returns here and never runs the install script.
    if (missing_parts().empty())
        return "";
    test_support::RunResult r = RunToEnd({"/bin/bash", NAS_SOURCE_DIR "/scripts/install-peer"}, {},
                                         std::chrono::seconds(900));
    // The files are looked for again and decide the outcome; the script's exit status only appears
    // in the message.
    std::string missing = missing_parts();
    if (missing.empty())
        return "";
    return "the peer cannot be installed (scripts/install-peer exit " + std::to_string(r.status) +
           ", still missing:" + missing + "): " + tail(r.err, 400);
}

bool Peer::start(std::string *why)
{
    /* Another checkout's test run on this machine would take the same
       address; a lock file makes whole peer lifetimes take turns. */
    lock_fd_ = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // LOCK_NB inside a polling loop bounds the wait, which a plain blocking flock would not. The
    // lock belongs to the open descriptor, and O_CLOEXEC keeps the server from inheriting it and
    // holding it after this process lets go.
    if (lock_fd_ < 0 || !WaitUntil(std::chrono::seconds(300),
                                   [&] { return flock(lock_fd_, LOCK_EX | LOCK_NB) == 0; })) {
        *why = std::string("cannot lock ") + kLockFile + " within 300 s";
        stop();
        return false;
    }
    // The lock only orders runs that take it. A foreign server on this address would otherwise
    // answer the readiness probe below in place of the new one.
    if (port_answers()) {
        *why = std::string("something already serves ") + kPeerAddress + ":2049";
        return false;
    }
    version_ = RunToEnd({kServer, "-v"}, {}, std::chrono::seconds(30)).out;
    // The empty test guards back(), since the version command may have printed nothing.
    while (!version_.empty() && (version_.back() == '\n' || version_.back() == '\r'))
        version_.pop_back();

    dir_ = test_support::MakeTempDir("nas-interop-");
    if (dir_.empty()) {
        *why = "no temporary directory";
        return false;
    }
    export_dir_ = dir_ + "/export";
    // Both directories are named in the configuration and are created before the server starts.
    std::filesystem::create_directory(export_dir_);
    std::filesystem::create_directory(dir_ + "/recovery");
    const std::string conf = dir_ + "/ganesha.conf";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the server reads it.
    std::ofstream(conf) <<
        // NFSv4 only, TCP only, on the peer's own address; nothing else of the
        // server (NLM, RQUOTA, UDP) binds a port that other tests could want.
        "NFS_CORE_PARAM {\n"
        "  Bind_addr = " << kPeerAddress
                        << ";\n"
                           "  NFS_Port = 2049;\n"
                           "  Protocols = 4;\n"
                           "  Enable_NLM = false;\n"
                           "  Enable_RQUOTA = false;\n"
                           "  Enable_UDP = false;\n"
                           "}\n"
                           // No grace period (a fresh server would refuse OPEN for 90 s), numeric
                           // owners (no name mapping daemon), and client records kept in the
                           // temporary directory rather than the system's.
                           "NFSV4 {\n"
                           "  Graceless = true;\n"
                           "  Minor_Versions = 0, 1, 2;\n"
                           "  Only_Numeric_Owners = true;\n"
                           "  RecoveryRoot = "
                        << dir_
                        << "/recovery;\n"
                           "}\n"
                           "EXPORT {\n"
                           "  Export_Id = 1;\n"
                           "  Path = "
                        << export_dir_
                        << ";\n"
                           "  Pseudo = "
                        << kPeerPseudo
                        << ";\n"
                           "  Protocols = 4;\n"
                           "  Access_Type = RW;\n"
                           "  Squash = No_Root_Squash;\n"
                           "  FSAL { Name = VFS; }\n"
                           "}\n";

    const std::string pid_file = dir_ + "/ganesha.pid", log_file = dir_ + "/ganesha.log";
    if (!server_.Start({kServer, "-F", "-p", pid_file, "-L", log_file, "-f", conf},
                       Child::Options::ToFiles(dir_ + "/stdout", dir_ + "/stderr"))) {
        *why = "fork failed";
        stop();
        return false;
    }
    // A server that dies ends the wait at once instead of using up the 60 s. The log is checked
    // before the port, so no probe connection is made until the log line is there.
    bool up = WaitUntil(std::chrono::seconds(60), [&] {
        return !server_.running() ||
               (log().find("NFS SERVER INITIALIZED") != std::string::npos && port_answers());
    });
    // The wait also succeeds when the server has exited, so running() is asked again to tell the
    // two outcomes apart. The message is built before stop(), which deletes the logs it quotes.
    if (!up || !server_.running()) {
        *why = "the server did not come up (exit " + std::to_string(server_.status()) + "):\n" +
               tail(log() + ReadFile(dir_ + "/stderr"), 2000);
        stop();
        return false;
    }
    /* Foreground mode: the pid it writes is the child's own. */
    std::string pid_text = ReadFile(pid_file);
    // A missing or empty pid file gives 0 from atoi, which matches no child's pid and so fails
    // here too.
    if (std::atoi(pid_text.c_str()) != server_.pid()) {
        *why = "pid file holds '" + pid_text + "', not " + std::to_string(server_.pid());
        stop();
        return false;
    }
    return true;
}

// Also runs from the destructor and from failed starts, so each step copes with what was never set
// up. The server goes first because it uses the directory; the lock goes last so that the next run
// waiting for it does not meet this server on the address.
void Peer::stop()
{
    server_.Stop(SIGTERM, std::chrono::seconds(20));
    if (!dir_.empty()) {
        std::error_code ec;
        // The error_code overload does not throw on a file system error; an exception leaving the
        // destructor would end the test program.
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
    if (lock_fd_ >= 0) {
        // Closing the descriptor releases the flock. The lock file itself stays, since unlinking
        // it could let two runs lock different files under one name.
        close(lock_fd_);
        lock_fd_ = -1;
    }
}

}  // namespace interop
