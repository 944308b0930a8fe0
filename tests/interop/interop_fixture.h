/*
 * Fixture of the interoperability suite: the peer (started once per test
 * program), a capture around each test's exchanges, and protocol sessions
 * of the engine connected to the peer over program 100003 version 4.
 * Without root or without the peer, every test is skipped, by name.
 */
#ifndef INTEROP_FIXTURE_H
#define INTEROP_FIXTURE_H

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "nfs4.h"
#include "peer.h"

namespace interop {

/* The standard NFSv4 program the engine is driven over here. */
constexpr rpcprog_t kNfsProgram = 100003;
constexpr rpcvers_t kNfsVersion = 4;

class InteropTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    /* A protocol session connected to the peer (NULL called); null on failure. */
    nfs4_session_t *connect_session(int *error);
    /* connect_session, failing the test (and null) when it fails. */
    nfs4_session_t *connected();
    /* connected, then a confirmed client ID (nfs4_setupclient). */
    nfs4_session_t *client_session();

    /*
     * Stops the capture and decodes it, checking what every test needs: each
     * frame with payload dissects as NFS over RPC, no malformed packet, no
     * Error expert item except in a reply carrying one of `provoked` (nfsstat4
     * values as decimal text), and a reply for every call.
     */
    Decoded finish_capture(const std::set<std::string> &provoked = {});
    /* Stops the capture and decodes it, without those checks. */
    Decoded stop_capture();

    /* A path below the export: on the peer, and the same file on disk. */
    static std::string peer_path(const std::string &rel)
    {
        return std::string(kPeerPseudo) + "/" + rel;
    }
    static std::string disk_path(const std::string &rel) { return peer_->export_dir() + "/" + rel; }

    static Peer *peer_;

  private:
    struct Owned {
        synclient_session_t plugin;
        nfs4_session_t *nps;
    };
    static std::string skip_reason_;
    static std::string start_error_;
    std::vector<Owned *> sessions_;
    std::string capture_dir_;
    Capture capture_;
    bool captured_ = false;
    long saved_timeout_ = 0;
};

/* The operation numbers of a frame, as decimal text. */
std::vector<std::string> opcodes(const Frame &f);

}  // namespace interop

#endif
