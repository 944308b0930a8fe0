// Shared fixture of the appliance's end-to-end tests: one appliance with the
// export /vol/ds1 over a fresh temporary directory, and a client.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "appliance.h"
#include "nfs_client.h"

namespace nastest {

class ApplianceTest : public ::testing::Test {
  protected:
    explicit ApplianceTest(nas::ApplianceOptions o = {}) : app(o) {}
    void SetUp() override
    {
        app.AddExport("/vol/ds1", dir.path());
        app.Start();
        client = std::make_unique<Client>(app.address());
    }
    std::string Local(const std::string &name) const { return dir.path() + "/" + name; }
    std::unique_ptr<Reply> Run(const std::string &tag, Ops &ops)
    {
        auto r = client->Compound(tag, ops);
        EXPECT_TRUE(r->ok) << tag;
        return r;
    }
    uint64_t Clientid()
    {
        uint64_t id = 0;
        EXPECT_TRUE(client->SetupClient(&id));
        return id;
    }

    nas::TempDir dir;
    nas::Appliance app;
    std::unique_ptr<Client> client;
};

inline const GETATTR4resok &AttrOk(const Reply &r, size_t i)
{
    return r.op(i).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4;
}

inline std::string AttrBytes(const Reply &r, size_t i)
{
    const auto &v = AttrOk(r, i).obj_attributes.attr_vals;
    return std::string(v.attrlist4_val, v.attrlist4_len);
}

inline const OPEN4resok &OpenOk(const Reply &r, size_t i)
{
    return r.op(i).nfs_resop4_u.opopen.OPEN4res_u.resok4;
}

// A row of attributes a client sends (SETATTR's, OPEN's create attributes)
// and the status they get.
struct AttrCase {
    const char *what;
    std::vector<uint32_t> mask;
    std::string vals;
    nfsstat4 status;
};

}  // namespace nastest
