// Several clients at once on one appliance and across two, with a
// background copy running: shared state stays consistent (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "appliance.h"
#include "fixture.h"
#include "nfs_client.h"

namespace nastest {
namespace {

TEST(ApplianceConcurrency, ClientsInParallelWithCopiesAcrossAppliances)
{
    nas::TempDir d1, d2;
    nas::ApplianceOptions o;
    o.copy.mode = nas::CopyMode::kAsync;
    o.copy.pacing = nas::CopyPacing::kFree;
    nas::Appliance a(o), b;
    a.AddExport("/vol/ds1", d1.path());
    b.AddExport("/vol/ds2", d2.path());
    a.SetRecordLimit(0);
    a.Start();
    b.Start();
    WriteFile(d2.path() + "/src", std::string(2u << 20, 's'));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Client c(a.address());
            Client src(b.address());
            uint64_t id = 0;
            if (!c.SetupClient(&id, "client-" + std::to_string(t)))
                ++failures;
            for (int i = 0; i < 5; ++i) {
                std::string name = "f" + std::to_string(t) + "-" + std::to_string(i), fh;
                if (c.CreateFile(id, "/vol/ds1", name, 1, &fh) != NFS4_OK)
                    ++failures;
                // Pull the source from the other appliance into the new file.
                Ops n;
                n.Path("/vol/ds2/src").GetFh().CopyNotify(NetAddr(a.address()));
                auto nr = src.Compound("COPY_NOTIFY", n);
                if (!nr->ok || nr->status() != NFS4_OK) {
                    ++failures;
                    continue;
                }
                Ops cp;
                cp.Renew(id)
                    .PutFh(Handle(nr->op(4)))
                    .SaveFh()
                    .Path("/vol/ds1/" + name)
                    .Copy({NetAddr(b.address())})
                    .GetFh();
                auto cr = c.Compound("COPY", cp);
                if (!cr->ok || cr->status() != NFS4_OK) {
                    ++failures;
                    continue;
                }
                stateid4 sid =
                    cr->op(7).nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id.cr_callback_id_val[0];
                bool ended = false;
                for (int p = 0; p < 1000000 && !ended; ++p) {
                    Ops st;
                    st.PutFh(Handle(cr->op(8))).CopyStatus(sid);
                    auto sr = c.Compound("COPY_STATUS", st);
                    if (!sr->ok || sr->status() != NFS4_OK) {
                        ++failures;
                        break;
                    }
                    ended = sr->op(1)
                                .nfs_resop4_u.opcopy_status.COPY_STATUS4res_u.csr_resok.csr_complete
                                .csr_complete_len == 1;
                }
                if (!ended || ReadFile(d1.path() + "/" + name) != std::string(2u << 20, 's'))
                    ++failures;
            }
        });
    }
    // Readers on the shared lock meanwhile: lookups of the files being made
    // grow the object table beside the writers' opens.
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            Client c(a.address());
            for (int i = 0; writing && i < 100000; ++i) {
                Ops ops;
                ops.Path("/vol/ds1/f" + std::to_string(t) + "-" + std::to_string(i % 5))
                    .GetFh()
                    .GetAttr({1u << 4});
                auto r = c.Compound("GETATTR", ops);
                if (!r->ok || (r->status() != NFS4_OK && r->status() != NFS4ERR_NOENT))
                    ++failures;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    writing = false;
    for (auto &th : readers)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(a.ConfirmedClients(), 4u);
    EXPECT_EQ(a.OpenStates(), 0u);
    EXPECT_EQ(a.RunningCopies(), 0u);
    size_t polls = 0, reads = 0;
    for (const auto &r : a.Records()) {
        polls += r.tag == "COPY_STATUS";
        reads += r.tag == "GETATTR";
    }
    // Per client: SETCLIENTID and its confirmation; per file: three pre-copy
    // compounds and the COPY; then the polls and the readers' compounds.
    EXPECT_EQ(a.Records().size(), 4u * 2 + 4u * 5 * 4 + polls + reads);
    // One file, one destination: each notice counted, none withdrawn here.
    EXPECT_EQ(b.Grants(), 4u * 5);
}

// Read-only compounds run side by side under the shared lock while another
// client changes state and LOOKUPs grow the object table: every answer is
// right, every compound recorded once with its own connection's port.
TEST(ApplianceConcurrency, ReadOnlyCompoundsBesideStateChanges)
{
    nas::TempDir d;
    nas::Appliance a;
    a.AddExport("/vol/ds1", d.path());
    a.Start();
    constexpr int kReaders = 4, kRounds = 20;
    for (int t = 0; t < kReaders; ++t)
        WriteFile(d.path() + "/r" + std::to_string(t), "x");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        Client c(a.address());
        uint64_t id = 0;
        if (!c.SetupClient(&id, "writer"))
            ++failures;
        for (int i = 0; i < kRounds; ++i) {
            std::string fh;
            if (c.CreateFile(id, "/vol/ds1", "w" + std::to_string(i), 1, &fh) != NFS4_OK)
                ++failures;
        }
    });
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            Client c(a.address());
            for (int i = 0; i < kRounds; ++i) {
                Ops ops;
                // Each round a name not looked up before, and one that is missing.
                WriteFile(d.path() + "/n" + std::to_string(t) + "-" + std::to_string(i), "yy");
                ops.Path("/vol/ds1/n" + std::to_string(t) + "-" + std::to_string(i))
                    .GetFh()
                    .GetAttr({1u << 4});
                auto r = c.Compound("READ", ops);
                if (!r->ok || r->status() != NFS4_OK || AttrBytes(*r, 5) != U64Bytes(2))
                    ++failures;
                Ops miss;
                miss.Path("/vol/ds1/none").GetAttr({1u << 4});
                auto m = c.Compound("MISS", miss);
                if (!m->ok || m->status() != NFS4ERR_NOENT)
                    ++failures;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<uint16_t> ports;
    size_t reads = 0;
    for (const auto &r : a.Records()) {
        ports.insert(r.peer_port);
        reads += r.tag == "READ";
    }
    EXPECT_EQ(reads, static_cast<size_t>(kReaders * kRounds));
    EXPECT_EQ(ports.size(), static_cast<size_t>(kReaders + 1));
}

}  // namespace
}  // namespace nastest
