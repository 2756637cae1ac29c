/*
 * Runs a test program's outer part with a UDP OpenVPN server requested, then starts its inner part
 * on application folders placed under the run's root.
 */
#include "harness/UdpOuter.h"

#include "harness/CoreSetup.h"
#include "harness/Inner.h"
#include "harness/Outer.h"

namespace twk::e2e {

int outerMainWithUDPServer(std::string_view name, int argc, char** argv) {
    OuterOptions options;
    options.name = std::string(name);
    options.udpServer = true;
    return outerMain(options, [&](const OuterRun& outer) {
        // The application's folders, private to this run.
        return runInner(outer.pair, argc, argv, useApplicationFolders(outer.root));
    });
}

}  // namespace twk::e2e
