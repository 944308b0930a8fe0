// The copy engine on real files: exact copies keep holes and shrink longer
// destinations, range copies punch the holes they cover, a file copied onto
// itself is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "appliance.h"
#include "copy_engine.h"

namespace {

// Returns the whole file as bytes. Holes read back as zeros, so two equal results prove equal
// content but say nothing about sparseness. A file that cannot be opened gives an empty string.
std::string Read(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class CopyEngineTest : public ::testing::Test {
  protected:
    // Keeps existing content, since the default flags hold no O_TRUNC. The fixture owns the
    // descriptor and closes it in its destructor, so a test must not close it itself.
    int Open(const std::string &name, int flags = O_RDWR | O_CREAT)
    {
        int fd = open((dir.path() + "/" + name).c_str(), flags, 0644);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    void Put(int fd, uint64_t off, const std::string &s)
    {
        ASSERT_EQ(pwrite(fd, s.data(), s.size(), static_cast<off_t>(off)),
                  static_cast<ssize_t>(s.size()));
    }
    uint64_t Blocks(int fd)
    {
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        // Linux counts st_blocks in units of 512 bytes, whatever the filesystem's own block size.
        return static_cast<uint64_t>(st.st_blocks) * 512;
    }
    ~CopyEngineTest() override
    {
        for (int fd : fds)
            close(fd);
    }
    nas::TempDir dir;
    std::vector<int> fds;
};

TEST_F(CopyEngineTest, ExactCopyKeepsHolesAndTruncatesALongerDestination)
{
    int src = Open("src"), dst = Open("dst");
    Put(src, 0, std::string(5000, 'x'));
    Put(src, 32u << 20, std::string(3000, 'y'));
    ASSERT_EQ(ftruncate(src, 40u << 20), 0);  // a hole at the end too
    Put(dst, 0, std::string(50u << 20, 'z'));
    uint64_t size = 0;
    ASSERT_EQ(nas::ExactCopy(src, dst, &size), 0);
    EXPECT_EQ(size, 40u << 20);
    EXPECT_EQ(Read(dir.path() + "/dst"), Read(dir.path() + "/src"));
    // Equal content cannot tell a hole from written zeros, but the block count can. The
    // destination began with 50 MiB of data, so staying within 64 KiB of the source means that
    // space was given back.
    EXPECT_LE(Blocks(dst), Blocks(src) + 65536);
}

TEST_F(CopyEngineTest, RangeCopyPunchesCoveredHolesAndExtends)
{
    int src = Open("src"), dst = Open("dst");
    Put(src, 0, "AAAA");
    Put(src, 1u << 20, "BBBB");  // a 1 MiB hole between
    Put(dst, 0, std::string(2u << 20, 'z'));
    uint64_t done = 0;
    // Source [0, 1 MiB + 4) to destination offset 1 MiB + 8: extends dst.
    ASSERT_EQ(nas::CopyRange(src, dst, 0, (1u << 20) + 8, (1u << 20) + 4, &done), 0);
    EXPECT_EQ(done, (1u << 20) + 4);
    std::string got = Read(dir.path() + "/dst");
    ASSERT_EQ(got.size(), (2u << 20) + 12);
    EXPECT_EQ(got.substr(0, (1u << 20) + 8), std::string((1u << 20) + 8, 'z'));
    EXPECT_EQ(got.substr((1u << 20) + 8, 4), "AAAA");
    // The source hole lands on bytes that held 'z' up to 2 MiB, so skipping it is not enough: the
    // range must read as zeros. Only the last 12 bytes lie past the old end.
    EXPECT_EQ(got.substr((1u << 20) + 12, (1u << 20) - 4), std::string((1u << 20) - 4, '\0'));
    EXPECT_EQ(got.substr((2u << 20) + 8), "BBBB");
}

TEST_F(CopyEngineTest, CopyOntoItselfChangesNothing)
{
    int f = Open("f");
    Put(f, 0, "same");
    // A second descriptor for the same file, so comparing descriptor numbers would not reveal the
    // match. Truncating the destination would destroy the source.
    int again = Open("f", O_RDWR);
    uint64_t size = 0;
    ASSERT_EQ(nas::ExactCopy(f, again, &size), 0);
    EXPECT_EQ(Read(dir.path() + "/f"), "same");
}

TEST_F(CopyEngineTest, FallsBackAcrossFilesystems)
{
    // /dev/shm is another filesystem here: copy_file_range answers EXDEV.
    char tmpl[] = "/dev/shm/nas-copy-XXXXXX";
    int other = mkstemp(tmpl);
    if (other < 0)
        GTEST_SKIP() << "no /dev/shm";
    // The open descriptor keeps the unnamed file alive, which is why the result is read back with
    // pread.
    unlink(tmpl);
    fds.push_back(other);
    int src = Open("src");
    Put(src, 0, std::string(300000, 'q'));
    uint64_t size = 0;
    ASSERT_EQ(nas::ExactCopy(src, other, &size), 0);
    std::string got(300000, '\0');
    ASSERT_EQ(pread(other, &got[0], got.size(), 0), 300000);
    EXPECT_EQ(got, std::string(300000, 'q'));
}

}  // namespace
