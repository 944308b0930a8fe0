/*
 * The protocol session records: creation with its allocation failures,
 * the copy record, the server-location list and the whole release.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nfs4.h"
#include "plugin_util.h"

namespace {

/* Fails the nth allocation from now on (1-based); 0 clears. */
void fail_allocation(unsigned long nth)
{
    gPlugin_alloc_fail_at = nth ? gPlugin_alloc_count + nth : 0;
}

char *heap_string(const char *s) { return plugin_strdup(s); }

TEST(SessionRecords, NewSessionHasEmptyEntriesAndNoSocket)
{
    nfs4_session_t *nps = get_new_nfs4_session();
    ASSERT_NE(nps, nullptr);
    ASSERT_NE(nps->ns_mount_dir, nullptr);
    ASSERT_NE(nps->ns_cur_dir, nullptr);
    ASSERT_NE(nps->ns_cur_file, nullptr);
    EXPECT_NE(nps->ns_mount_dir, nps->ns_cur_dir);
    EXPECT_NE(nps->ns_cur_dir, nps->ns_cur_file);
    EXPECT_EQ(nps->ns_mount_dir->nd_fh.nfs_fh4_len, 0u);
    EXPECT_EQ(nps->ns_mount_dir->nd_fh.nfs_fh4_val, nullptr);
    EXPECT_EQ(nps->ns_cur_file->nd_name, nullptr);
    /* Descriptor 0 is a real descriptor: "no socket" is -1. */
    EXPECT_EQ(nps->ns_cl_fd, -1);
    EXPECT_EQ(nps->ns_clnt, nullptr);
    EXPECT_EQ(nps->ns_async, nullptr);
    EXPECT_EQ(nps->netloc_len, 0u);
    EXPECT_EQ(nps->netloc_info, nullptr);
    EXPECT_EQ(nps->clnt_id, 0u);
    EXPECT_EQ(nps->cur_seqid, 0u);
    EXPECT_EQ(nps->last_report_offset, 0u);
    EXPECT_EQ(nps->ns_session, nullptr);
    nfs4_free_session(nps);
}

TEST(SessionRecords, EachFailedAllocationLeavesNothing)
{
    /* The record and its three entries: four allocations. Leaks show under ASan. */
    for (unsigned long nth = 1; nth <= 4; nth++) {
        fail_allocation(nth);
        EXPECT_EQ(get_new_nfs4_session(), nullptr) << "allocation " << nth;
    }
    fail_allocation(5);
    nfs4_session_t *nps = get_new_nfs4_session();
    fail_allocation(0);
    EXPECT_NE(nps, nullptr);
    nfs4_free_session(nps);
}

TEST(SessionRecords, AsyncRecordAttachesAgainAfterRelease)
{
    nfs4_session_t *nps = get_new_nfs4_session();
    ASSERT_NE(nps, nullptr);
    for (int round = 0; round < 2; round++) {
        nfs4_asyncinfo_t *a = get_new_async();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->na_state, ASYNC_INVALID);
        EXPECT_EQ(a->na_fh.nfs_fh4_val, nullptr);
        a->na_fh.nfs_fh4_val = heap_string("handle");
        a->na_fh.nfs_fh4_len = 6;
        insert_async(nps, a);
        EXPECT_EQ(nps->ns_async, a);
        free_async(nps);
        EXPECT_EQ(nps->ns_async, nullptr);
    }
    /* One left attached is released with the session. */
    nfs4_asyncinfo_t *a = get_new_async();
    ASSERT_NE(a, nullptr);
    a->na_fh.nfs_fh4_val = heap_string("h");
    a->na_fh.nfs_fh4_len = 1;
    insert_async(nps, a);
    nfs4_free_session(nps);
}

TEST(SessionRecordsDeathTest, SecondAttachIsAnInvariantFailure)
{
    nfs4_session_t *nps = get_new_nfs4_session();
    ASSERT_NE(nps, nullptr);
    nfs4_asyncinfo_t *a = get_new_async();
    insert_async(nps, a);
    EXPECT_DEATH(insert_async(nps, a),
                 "assertion \"dest_session->ns_async == \\(\\(void \\*\\)0\\)\" failed: file "
                 "\"nfs4/nfs4\", line [0-9]+, function: insert_async");
    nps->ns_async = nullptr;
    plugin_free(a);
    EXPECT_DEATH(free_async(nps), "assertion \"dest_session->ns_async != \\(\\(void \\*\\)0\\)\"");
    nfs4_free_session(nps);
}

/* A list of n entries, one variant after another, the first filled entries complete. */
void make_list(nfs4_session_t *nps, uint32_t n, uint32_t filled)
{
    nps->netloc_info = (netloc4 *)plugin_zalloc(n * sizeof(netloc4));
    nps->netloc_len = n;
    for (uint32_t i = 0; i < filled; i++) {
        netloc4 *nl = &nps->netloc_info[i];
        nl->nl_type = (netloc_type4)(i % 3);
        switch (nl->nl_type) {
        case NL4_NAME:
            nl->netloc4_u.nl_name.utf8string_val = heap_string("name");
            nl->netloc4_u.nl_name.utf8string_len = 4;
            break;
        case NL4_URL:
            nl->netloc4_u.nl_url.utf8string_val = heap_string("url");
            nl->netloc4_u.nl_url.utf8string_len = 3;
            break;
        case NL4_NETADDR:
            nl->netloc4_u.nl_addr.na_r_netid = heap_string("tcp");
            nl->netloc4_u.nl_addr.na_r_addr = heap_string("127.0.0.2.8.1");
            break;
        }
    }
}

TEST(SessionRecords, LocationListReleasesTheCompleteEntries)
{
    nfs4_session_t *nps = get_new_nfs4_session();
    ASSERT_NE(nps, nullptr);

    /* One of each variant: one free each for name and URL, two for the address. */
    make_list(nps, 3, 3);
    netloc_iter_free(nps, 3);
    EXPECT_EQ(nps->netloc_len, 0u);
    EXPECT_EQ(nps->netloc_info, nullptr);

    /* Five entries of which two were filled when building failed. */
    make_list(nps, 5, 2);
    netloc_iter_free(nps, 2);
    EXPECT_EQ(nps->netloc_len, 0u);
    EXPECT_EQ(nps->netloc_info, nullptr);

    /* Count 0 frees only the array; the test releases the strings. */
    make_list(nps, 2, 2);
    netloc4 saved[2];
    memcpy(saved, nps->netloc_info, sizeof saved);
    netloc_iter_free(nps, 0);
    EXPECT_EQ(nps->netloc_len, 0u);
    EXPECT_EQ(nps->netloc_info, nullptr);
    plugin_free(saved[0].netloc4_u.nl_name.utf8string_val);
    plugin_free(saved[1].netloc4_u.nl_url.utf8string_val);

    /* A negative count names no entry: nothing is freed and the check holds. */
    make_list(nps, 3, 3);
    netloc4 *kept = nps->netloc_info;
    netloc_iter_free(nps, -1);
    EXPECT_EQ(nps->netloc_len, 3u);
    EXPECT_EQ(nps->netloc_info, kept);

    /* A list still held is released with the session. */
    nfs4_free_session(nps);
}

TEST(SessionRecordsDeathTest, LocationCountBeyondTheListIsAnInvariantFailure)
{
    nfs4_session_t *nps = get_new_nfs4_session();
    ASSERT_NE(nps, nullptr);
    make_list(nps, 1, 1);
    EXPECT_DEATH(netloc_iter_free(nps, 2),
                 "assertion \"\\(dest->netloc_len >= count\\) && \\(dest->netloc_len >= 0\\)\" "
                 "failed: file \"nfs4/nfs4\"");
    const int32_t unknown_type = 7; /* as a decoder could store it */
    memcpy(&nps->netloc_info[0].nl_type, &unknown_type, sizeof unknown_type);
    EXPECT_DEATH(netloc_iter_free(nps, 1), "assertion \"0\" failed: file \"nfs4/nfs4\"");
    nps->netloc_info[0].nl_type = NL4_NAME;
    nfs4_free_session(nps);
}

TEST(SessionRecords, SocketOnDescriptorZeroIsClosed)
{
    /* Free descriptor 0 so that the next socket takes it. */
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    close(0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(fd, 0);

    nfs4_session_t *nps = get_new_nfs4_session();
    ASSERT_NE(nps, nullptr);
    nps->ns_cl_fd = fd;
    nfs4_free_session(nps);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    ASSERT_EQ(dup2(saved_stdin, 0), 0);
    close(saved_stdin);
}

TEST(SessionRecords, ReleaseAcceptsNullAndEntriesWithContents)
{
    nfs4_free_session(nullptr);
    nfs4_free_dirent(nullptr);
    nfs4_session_t *nps = get_new_nfs4_session();
    ASSERT_NE(nps, nullptr);
    nps->ns_cur_file->nd_name = heap_string("b");
    nps->ns_cur_file->nd_fh.nfs_fh4_val = heap_string("fh");
    nps->ns_cur_file->nd_fh.nfs_fh4_len = 2;
    nps->ns_mount_dir->nd_fh.nfs_fh4_val = heap_string("root");
    nps->ns_mount_dir->nd_fh.nfs_fh4_len = 4;
    nfs4_free_session(nps);
}

}  // namespace
