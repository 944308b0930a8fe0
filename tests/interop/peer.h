/*
 * The independent NFSv4 server the engine is proven against: nfs-ganesha
 * with its VFS back end, NFSv4 only, on its own loopback address, exporting
 * a temporary directory. Started in the foreground by the test and stopped
 * by the pid it wrote.
 */
#ifndef INTEROP_PEER_H
#define INTEROP_PEER_H

#include <string>

#include "child_process.h"

namespace interop {

using test_support::Child;
using test_support::ReadFile;
using test_support::RunToEnd;
using test_support::WaitUntil;

/* The peer's address; the suite holds a CTest resource lock on it. */
constexpr const char *kPeerAddress = "127.0.0.50";
/* The export's pseudo path (what PUTROOTFH and LOOKUP walk). */
constexpr const char *kPeerPseudo = "/interop";

/*
 * Why the suite cannot run here ("" when it can): not root, or the peer or
 * the dissector missing after scripts/install-peer was tried.
 */
std::string peer_unavailable_reason();

/* A TCP socket connected to the peer's port 2049, or -1. */
int connect_peer();

/*
 * Connects to the peer's port 2049 and closes at once: the local port used,
 * or -1 when nothing accepts. A connection without payload, which marks a
 * point in a capture.
 */
int touch_peer_port();

class Peer {
  public:
    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() { stop(); }

    /*
     * Takes the machine-wide lock of the address (waiting at most 300 s for
     * another test run to release it), writes the configuration, starts
     * the server and waits (at most 60 s)
     * until its log says it serves and its port answers. False with *why set
     * otherwise (the log's tail included); nothing is left running then.
     */
    bool start(std::string *why);
    /* SIGTERM to the pid of the pid file, bounded; removes the directory. */
    void stop();

    /* The exported directory on disk (files the tests create and inspect). */
    const std::string &export_dir() const { return export_dir_; }
    /* The server's version line ("NFS-Ganesha Release = V4.3"). */
    const std::string &version() const { return version_; }
    std::string log() const { return ReadFile(dir_ + "/ganesha.log"); }

  private:
    std::string dir_, export_dir_, version_;
    int lock_fd_ = -1; /* held from start to stop */
    Child server_;
};

}  // namespace interop

#endif
