// What the copy tests share: files with holes, the notice and the COPY
// compound of a clone, the polls of a background copy, and a second
// appliance as the source of a copy across appliances.
#ifndef NAS_TESTS_APPLIANCE_COPY_FIXTURE_H
#define NAS_TESTS_APPLIANCE_COPY_FIXTURE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

namespace nastest {

// A sparse file: data, a hole, data, and a hole at the end.
inline std::string MakeSparse(const std::string &path)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    std::string a(100000, 'a'), b(70000, 'b');
    EXPECT_EQ(pwrite(fd, a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
    EXPECT_EQ(pwrite(fd, b.data(), b.size(), 8 << 20), static_cast<ssize_t>(b.size()));
    EXPECT_EQ(ftruncate(fd, 12 << 20), 0);
    close(fd);
    return ReadFile(path);
}

inline uint64_t Allocated(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

inline stateid4 CallbackId(const Reply &r, size_t i)
{
    const auto &cb = r.op(i).nfs_resop4_u.opcopy.COPY4res_u.cr_callback_id;
    EXPECT_EQ(cb.cr_callback_id_len, 1u);
    return cb.cr_callback_id_len ? cb.cr_callback_id_val[0] : ZeroStateId();
}

class CopyTest : public ApplianceTest {
  protected:
    // COPY_NOTIFY on `src_client` for `path`, naming `dest_host`; returns the
    // source handle and the locations answered.
    nfsstat4 Notify(Client *src_client, const std::string &path, const std::string &dest_host,
                    std::string *fh, std::vector<nas::Location> *locs)
    {
        return Notify(src_client, path, NetAddr(dest_host), fh, locs);
    }
    nfsstat4 Notify(Client *src_client, const std::string &path, const nas::Location &dest,
                    std::string *fh, std::vector<nas::Location> *locs)
    {
        Ops ops;
        ops.Path(path).GetFh().CopyNotify(dest);
        auto r = src_client->Compound("COPY_NOTIFY", ops);
        if (!r->ok)
            return NFS4ERR_IO;
        if (r->status() != NFS4_OK)
            return r->status();
        *fh = Handle(r->op(r->count() - 2));
        const auto &ok =
            r->op(r->count() - 1).nfs_resop4_u.opcopy_notify.COPY_NOTIFY4res_u.cnr_resok;
        locs->clear();
        for (u_int i = 0; i < ok.cnr_source_server.cnr_source_server_len; ++i) {
            const netloc4 &l = ok.cnr_source_server.cnr_source_server_val[i];
            nas::Location x;
            x.type = l.nl_type;
            x.netid = l.netloc4_u.nl_addr.na_r_netid;
            x.addr = l.netloc4_u.nl_addr.na_r_addr;
            locs->push_back(x);
        }
        return NFS4_OK;
    }
    // The plugin's COPY compound; returns the reply.
    std::unique_ptr<Reply> CopyInto(Client *dst_client, uint64_t clientid,
                                    const std::string &src_fh, const std::string &dst_path,
                                    const std::vector<nas::Location> &locs)
    {
        Ops ops;
        ops.Renew(clientid).PutFh(src_fh).SaveFh().Path(dst_path).Copy(locs, 4).GetFh();
        return dst_client->Compound("COPY", ops);
    }
    nfsstat4 Poll(const std::string &fh, const stateid4 &sid, uint64_t *bytes, bool *ended,
                  nfsstat4 *final_status)
    {
        Ops ops;
        ops.PutFh(fh).CopyStatus(sid);
        auto r = client->Compound("COPY_STATUS", ops);
        if (!r->ok)
            return NFS4ERR_IO;
        if (r->status() != NFS4_OK)
            return r->status();
        const auto &ok = r->op(1).nfs_resop4_u.opcopy_status.COPY_STATUS4res_u.csr_resok;
        *bytes = ok.csr_bytes_copied;
        *ended = ok.csr_complete.csr_complete_len == 1;
        if (*ended)
            *final_status = ok.csr_complete.csr_complete_val[0];
        return NFS4_OK;
    }
};

class CrossApplianceTest : public CopyTest {
  protected:
    void SetUp() override
    {
        CopyTest::SetUp();
        src.AddExport("/vol/src", src_dir.path());
        src.Start();
        src_client = std::make_unique<Client>(src.address());
    }
    nas::TempDir src_dir;
    nas::Appliance src;
    std::unique_ptr<Client> src_client;
};

}  // namespace nastest

#endif  // NAS_TESTS_APPLIANCE_COPY_FIXTURE_H
