/* The interoperability fixture: peer, capture and engine sessions. */
#include "interop_fixture.h"

#include <stdio.h>
#include <string.h>

#include <filesystem>

#include "plugin_util.h"

namespace interop {

// Brings a peer up when a suite begins and gives each test a fresh capture directory, a running
// capture and engine sessions that are freed at its end. The static members carry the outcome of
// the suite's setup to SetUp, which skips when there is a skip reason and fails when the peer did
// not start. A test makes its calls first and then stops the capture once; what comes back is the
// decoded traffic it checks.
Peer *InteropTest::peer_ = nullptr;
std::string InteropTest::skip_reason_;
std::string InteropTest::start_error_;

void InteropTest::SetUpTestSuite()
{
    if (peer_ != nullptr)
        return;
    skip_reason_ = peer_unavailable_reason();
    if (!skip_reason_.empty()) {
        fprintf(stderr, "interop suite (nfs-ganesha peer, tshark) skipped: %s\n",
                skip_reason_.c_str());
        return;
    }
    peer_ = new Peer();
    if (!peer_->start(&start_error_)) {
        delete peer_;
        peer_ = nullptr;
        return;
    }
    fprintf(stderr, "interop peer: %s on %s:2049, export %s\n", peer_->version().c_str(),
            kPeerAddress, kPeerPseudo);
}

void InteropTest::TearDownTestSuite()
{
    delete peer_;
    peer_ = nullptr;
}

void InteropTest::SetUp()
{
    if (!skip_reason_.empty())
        GTEST_SKIP() << "interop suite skipped: " << skip_reason_;
    ASSERT_NE(peer_, nullptr) << "the peer did not start: " << start_error_;
    /* A lost reply shows as a failure within the test's budget. */
    saved_timeout_ = gPlugin_rpc_timeout_sec;
    gPlugin_rpc_timeout_sec = 30;
    capture_dir_ = test_support::MakeTempDir("nas-interop-capture-");
    ASSERT_FALSE(capture_dir_.empty());
    std::string why;
    ASSERT_TRUE(capture_.start(capture_dir_, &why)) << why;
    captured_ = true;
}

void InteropTest::TearDown()
{
    for (Owned *o : sessions_) {
        // The session goes first, while the plugin struct that its ns_session points to still
        // exists.
        nfs4_free_session(o->nps);
        plugin_free(o->plugin.ps_rem_ip);
        plugin_free(o->plugin.ps_rem_mount);
        plugin_free(o->plugin.ps_local_mount);
        delete o;
    }
    sessions_.clear();
    // TearDown also runs after a skipped or failed SetUp. On these two paths the timeout was not
    // saved, so restoring it would set it to 0.
    if (!skip_reason_.empty() || peer_ == nullptr)
        return;
    gPlugin_rpc_timeout_sec = saved_timeout_;
    if (HasFailure()) {
        fprintf(stderr, "capture kept in %s\n--- peer log ---\n%s\n", capture_dir_.c_str(),
                peer_->log().c_str());
    } else if (!capture_dir_.empty() && getenv("INTEROP_KEEP") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(capture_dir_, ec);
    }
}

nfs4_session_t *InteropTest::connect_session(int *error)
{
    // On the heap because the session keeps the address of plugin, which has to hold while
    // sessions_ grows.
    Owned *o = new Owned();
    memset(&o->plugin, 0, sizeof o->plugin);
    o->plugin.ps_rem_ip = plugin_strdup(kPeerAddress);
    o->plugin.ps_rem_mount = plugin_strdup((std::string(kPeerPseudo) + "/").c_str());
    o->plugin.ps_local_mount = plugin_strdup("/vmfs/volumes/interop");
    o->plugin.ps_prognum = kNfsProgram;
    o->plugin.ps_version = kNfsVersion;
    o->nps = get_new_nfs4_session();
    // Recorded before the first return, so that TearDown also frees what a failed connection
    // leaves.
    sessions_.push_back(o);
    if (o->nps == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    o->nps->ns_session = &o->plugin;
    *error = nfs4_create_client(o->nps, kPeerAddress, kNfsProgram, kNfsVersion);
    return *error == 0 ? o->nps : nullptr;
}

nfs4_session_t *InteropTest::connected()
{
    int error = 0;
    nfs4_session_t *s = connect_session(&error);
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns one.
    EXPECT_EQ(error, 0) << "nfs4_create_client";
    return s;
}

nfs4_session_t *InteropTest::client_session()
{
    nfs4_session_t *s = connected();
    if (s == nullptr)
        return nullptr;
    int error = nfs4_setupclient(s);
    EXPECT_EQ(error, 0) << "nfs4_setupclient";
    return error == 0 ? s : nullptr;
}

Decoded InteropTest::stop_capture()
{
    Decoded d;
    std::string why;
    EXPECT_TRUE(captured_) << "no capture was running";
    if (!captured_)
        return d;
    // Cleared first, so a second stop fails the test instead of decoding again.
    captured_ = false;
    EXPECT_TRUE(capture_.finish(&d, &why)) << why;
    return d;
}

Decoded InteropTest::finish_capture(const std::set<std::string> &provoked)
{
    Decoded d = stop_capture();
    // After an earlier failure, in the test body as well, d may be incomplete, so the checks below
    // are left out.
    if (HasFailure())
        return d;
    // The message is evaluated on failure only, so front() is not reached on an empty list.
    EXPECT_TRUE(d.undissected.empty())
        << "frames not dissected as NFS over RPC, first " << d.undissected.front() << "\n"
        << d.text;
    for (const Fault &f : unexpected_faults(d, provoked))
        ADD_FAILURE() << "frame " << f.frame << ": " << f.what;
    for (const Exchange &ex : d.exchanges) {
        EXPECT_NE(ex.reply.number, 0) << "no reply to the call in frame " << ex.call.number;
        EXPECT_EQ(ex.call.first("rpc.program"), std::to_string(kNfsProgram));
        EXPECT_EQ(ex.call.first("rpc.programversion"), std::to_string(kNfsVersion));
    }
    return d;
}

std::vector<std::string> opcodes(const Frame &f) { return f.all("nfs.opcode"); }

}  // namespace interop
