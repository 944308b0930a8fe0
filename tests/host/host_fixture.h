// What the nas-host program tests share: an appliance of this process
// exporting a temporary directory on a loopback address, the command line
// that names it as a datastore, files, and a reader for the --json lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "subprocess.h"

namespace host_test {

constexpr const char *kMount = "/vmfs/volumes/ds1";
constexpr const char *kExport = "/vol/ds1";

using Event = std::map<std::string, std::string>;
using Events = std::vector<Event>;

// One flat JSON object: each value as text (strings unescaped). Fails the
// test (and returns an empty map) when the line is not such an object.
std::map<std::string, std::string> ParseJsonLine(const std::string &line);
// Every line of `out` parsed; the events in order.
Events ParseJsonLines(const std::string &out);
// The events whose "event" is `kind`.
Events Of(const Events &all, const std::string &kind);

// Operation numbers as the appliance's record carries them.
constexpr uint32_t kOpCopyRevoke = 60, kOpCopy = 61, kOpCopyAbort = 62;
// Whether any compound the appliance received carried operation `op`.
bool Received(const nas::Appliance &app, uint32_t op);

class NasHostTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override { app_.Stop(); }

    // nas-host with the plugin of this build and the datastore options of
    // the appliance, then `args`.
    std::vector<std::string> Host(const std::vector<std::string> &args) const;
    // Creates dir/rel holding `size` bytes (a pattern), or a hole of that
    // size when `sparse`; returns its host path under kMount.
    std::string MakeFile(const std::string &rel, uint64_t size, bool sparse = false);
    std::string Local(const std::string &rel) const { return dir_.path() + "/" + rel; }
    std::string HostPath(const std::string &rel) const { return std::string(kMount) + "/" + rel; }
    // Background copies at `bytes_per_second`, so that a clone lasts.
    void PaceCopies(uint64_t bytes_per_second);

    nas::TempDir dir_;
    nas::Appliance app_;
};

// Starts nas-appliance with `args` and reads its "listening" line; the
// address it names, or empty.
std::string StartAppliance(Child *c, const std::vector<std::string> &args);

// The contents of a local file.
std::string ReadFile(const std::string &path);
// Occurrences of `what` in `text`.
size_t Count(const std::string &text, const std::string &what);

}  // namespace host_test
