/*
 * Replays the fuzz corpora: every file of fuzz/corpus/<target>/ (seeds and
 * inputs that reached new coverage) and fuzz/regress/<target>/ (inputs that
 * once broke the plugin) through the target's entry function.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_entry.h"

/* Found by argument-dependent lookup, so beside the record's own (global) scope. */
void PrintTo(const nas_fuzz_target_t &t, std::ostream *os) { *os << t.name; }

namespace {

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            names.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    uint8_t buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

/* Replays every file of dir; the count replayed. A broken contract aborts naming the file. */
size_t replay(const nas_fuzz_target_t &t, const std::string &dir)
{
    size_t count = 0;
    for (const std::string &path : files_in(dir)) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(read_file(path, &bytes)) << path;
        nas_fuzz_current_input = path.c_str();
        /* An empty vector's data() may be null; libFuzzer never passes null. */
        uint8_t none = 0;
        EXPECT_EQ(t.entry(bytes.empty() ? &none : bytes.data(), bytes.size()), 0) << path;
        nas_fuzz_current_input = nullptr;
        count++;
    }
    return count;
}

class FuzzRegress : public ::testing::TestWithParam<nas_fuzz_target_t> {};

std::vector<unsigned long> op_successes()
{
    std::vector<unsigned long> v;
    for (size_t i = 0; i < nas_fuzz_op_count; i++)
        v.push_back(nas_fuzz_op_stats[i].successes);
    return v;
}

/*
 * The seeds must reach every operation's success path (else its checks are
 * idle: a harness that never gets a reply to the decoder passes anything),
 * or, for the encoders' target, decode into requests that both encoders
 * then write. The client identity needs an IPv4 socket, which only the
 * in-memory client has.
 */
TEST_P(FuzzRegress, EverySeedAndCoverageInputIsHandledCleanly)
{
    const nas_fuzz_target_t &t = GetParam();
    const bool in_memory = strcmp(t.name, "fuzz_compound_reply") == 0;
    std::vector<unsigned long> before = op_successes();
    unsigned long accepted_before = nas_fuzz_replies_accepted;
    unsigned long compared_before = nas_fuzz_requests_compared;

    /* A moved or misnamed directory must not pass as an empty corpus. */
    EXPECT_GT(replay(t, std::string(NAS_FUZZ_DIR "/corpus/") + t.name), 0u);

    if (!t.runs_operations) {
        EXPECT_GT(nas_fuzz_requests_compared, compared_before) << "no seed decodes";
        return;
    }
    std::vector<unsigned long> after = op_successes();
    for (size_t i = 0; i < nas_fuzz_op_count; i++) {
        if (!in_memory && strcmp(nas_fuzz_op_stats[i].name, "nfs4_setupclient") == 0)
            continue;
        EXPECT_GT(after[i], before[i])
            << "no seed makes " << nas_fuzz_op_stats[i].name << " succeed";
    }
    if (in_memory) {
        EXPECT_GT(nas_fuzz_replies_accepted, accepted_before) << "no seed passes the reply check";
    }
}

/*
 * The inputs fuzz/regress/README.md names for a target (`<target>/<file>`):
 * the index that an emptied or renamed directory cannot change.
 */
std::vector<std::string> regress_inputs_named(const std::string &target)
{
    std::vector<uint8_t> text;
    std::vector<std::string> names;
    if (!read_file(NAS_FUZZ_DIR "/regress/README.md", &text))
        return names;
    const std::string doc(text.begin(), text.end()), lead = "`" + target + "/";
    for (size_t at = doc.find(lead); at != std::string::npos; at = doc.find(lead, at + 1)) {
        size_t end = doc.find('`', at + 1);
        if (end != std::string::npos)
            names.push_back(std::string(NAS_FUZZ_DIR "/regress/") +
                            doc.substr(at + 1, end - at - 1));
    }
    return names;
}

TEST_P(FuzzRegress, EveryInputThatOnceBrokeThePluginIsHandledCleanly)
{
    const nas_fuzz_target_t &t = GetParam();
    const std::string dir = std::string(NAS_FUZZ_DIR "/regress/") + t.name;
    const std::vector<std::string> named = regress_inputs_named(t.name), present = files_in(dir);
    /* An emptied or renamed directory would otherwise pass as "nothing broke". */
    for (const std::string &path : named)
        EXPECT_NE(std::find(present.begin(), present.end(), path), present.end())
            << path << " is named in fuzz/regress/README.md but was not replayed";
    EXPECT_EQ(replay(t, dir), present.size());
    EXPECT_GE(present.size(), named.size());
}

/* The empty input and a single byte: nothing decodes, every operation fails cleanly. */
TEST_P(FuzzRegress, TruncatedToNothing)
{
    const nas_fuzz_target_t &t = GetParam();
    uint8_t byte = 0x80;
    EXPECT_EQ(t.entry(&byte, 0), 0);
    EXPECT_EQ(t.entry(&byte, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegress,
                         ::testing::ValuesIn(nas_fuzz_targets,
                                             nas_fuzz_targets + nas_fuzz_target_count),
                         [](const ::testing::TestParamInfo<nas_fuzz_target_t> &i) {
                             return std::string(i.param.name);
                         });

} /* namespace */
