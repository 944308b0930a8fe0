/*
 * nas-host demo: the plugin's main job from one command, against two
 * appliances on free loopback addresses, each a nas-appliance process.
 */
#ifndef NAS_HOST_DEMO_H
#define NAS_HOST_DEMO_H

#include <string>

namespace nas_host {

struct DemoOptions {
    std::string plugin;  // the plugin .so to load
    bool quick = false;  // small files and a fast pace, for tests
    // Both appliances in this process (for tests that read their records);
    // otherwise each is a nas-appliance process, found beside nas-host.
    bool embedded = false;
};

// Runs the demo, printing each step and a summary table on stdout; returns
// the exit status (0 when every step answered VIX_OK).
int RunDemo(const DemoOptions &options);

}  // namespace nas_host

#endif  // NAS_HOST_DEMO_H
