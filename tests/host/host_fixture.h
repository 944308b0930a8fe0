// What the nas-host program tests share: the e2e fixture's appliance on a
// loopback address and its files, the command line that names it as a
// datastore, and a reader for the --json lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "child_process.h"
#include "e2e_fixture.h"

namespace host_test {

using e2e::kExport;
using test_support::Child;
using test_support::ReadFile;
using test_support::RunResult;
using test_support::RunToEnd;
constexpr const char *kMount = e2e::kLocalMount;

using Event = std::map<std::string, std::string>;
using Events = std::vector<Event>;

// One flat JSON object: each value as text (strings unescaped). Fails the
// test (and returns an empty map) when the line is not such an object.
std::map<std::string, std::string> ParseJsonLine(const std::string &line);
// Every line of `out` parsed; the events in order.
Events ParseJsonLines(const std::string &out);
// The events whose "event" is `kind`.
Events Of(const Events &all, const std::string &kind);

// Whether any compound the appliance received carried operation `op`.
bool Received(const nas::Appliance &app, uint32_t op);

// The e2e fixture's appliance and files (the plugin it also loads stays
// idle: nas-host loads its own).
class NasHostTest : public e2e::ApplianceTest {
  protected:
    NasHostTest() : ApplianceTest(false) {}

    // nas-host with the plugin of this build and the datastore options of
    // the appliance, then `args`.
    std::vector<std::string> Host(const std::vector<std::string> &args) const;
    std::string Local(const std::string &rel) const { return LocalPath(rel); }
    // Background copies at `bytes_per_second`, so that a clone lasts.
    void PaceCopies(uint64_t bytes_per_second);
    // A --json clone of a 64 MiB file to dst.vmdk, paced to last some
    // seconds, started in `c` and read up to its first progress event.
    bool StartLongClone(Child *c);
};

// Starts nas-appliance with `args` and reads its "listening" line; the
// address it names, or empty.
std::string StartAppliance(Child *c, const std::vector<std::string> &args);

// Reads `c`'s output up to its first progress event (a --json clone):
// false when the output ends or stalls before one.
bool UntilFirstProgress(Child *c);

// Occurrences of `what` in `text`.
size_t Count(const std::string &text, const std::string &what);

}  // namespace host_test
