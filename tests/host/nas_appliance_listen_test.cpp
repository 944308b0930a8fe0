// nas-appliance --listen with the names people type: localhost and IPv6
// with or without brackets (on 127.0.0.1 and ::1, hence the locks).
#include <signal.h>

#include "host_fixture.h"

namespace host_test {
namespace {

TEST(NasAppliance, ListenTakesLocalhostAndBracketedIPv6)
{
    struct Row {
        const char *given, *listening;
    } rows[] = {{"localhost", "127.0.0.1"}, {"[::1]", "::1"}, {"::1", "::1"}};
    nas::TempDir dir;
    for (const Row &row : rows) {
        Child app;
        EXPECT_EQ(
            StartAppliance(&app, {"--listen", row.given, "--export", "/vol/ds1=" + dir.path()}),
            row.listening)
            << row.given << ": " << app.Stderr();
        app.Signal(SIGTERM);
        EXPECT_EQ(app.Wait(), 0);
    }
}

}  // namespace
}  // namespace host_test
