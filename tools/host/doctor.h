/*
 * nas-host doctor: what a datastore can do, checked layer by layer with the
 * engine's own objects (linked statically, their seams set to doctor's
 * bound), one line per check; and the cause of a failed primitive, from the
 * checks that bear on it.
 */
#ifndef NAS_HOST_DOCTOR_H
#define NAS_HOST_DOCTOR_H

#include <string>
#include <vector>

#include "cli.h"
#include "vixDiskLib.h"

namespace nas_host {

// Runs the checks of `cl` (a doctor command line); returns the exit status:
// 0 when every check passes, else the first failure's class.
int RunDoctor(const CommandLine &cl);

// One host file a failed primitive named, and the datastore it lies on.
struct FailedFile {
    std::string path;        // as given on the command line
    bool source = false;     // under --src-mount rather than --mount
    bool must_exist = true;  // false: a clone's destination (its directory must)
};

// The cause of `code` as the checks find it ("the export /vol/nope does not
// exist on 127.0.0.5: ..."); empty when every check that bears on it passes.
// Each of its calls is bounded by cl.probe_timeout_ms.
std::string DiagnoseFailure(const CommandLine &cl, VixError code,
                            const std::vector<FailedFile> &files);

}  // namespace nas_host

#endif  // NAS_HOST_DOCTOR_H
