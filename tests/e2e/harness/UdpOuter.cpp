#include "harness/UdpOuter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "harness/CoreSetup.h"
#include "harness/Inner.h"
#include "harness/Netns.h"
#include "harness/Runner.h"
#include "pki/Pki.h"
#include "platform/process.hpp"

namespace twk::e2e {

namespace fs = std::filesystem;

int outerMainWithUDPServer(std::string_view name, int argc, char** argv) {
    const std::string program(name);
    if (std::string why = skipReason(); !why.empty()) {
        std::printf("SKIP: %s\n", why.c_str());
        return 77;
    }
    if (std::string why = unavailableReason(); !why.empty()) {
        std::printf("SKIP: %s\n", why.c_str());
        return 77;
    }
    if (std::string missing = missingProgram({"/usr/bin/unshare"}); !missing.empty()) {
        std::printf("%s: missing program %s (an install step)\n", program.c_str(), missing.c_str());
        return 1;
    }
    platform::initProcess("com.dovrekzo." + program);
    for (const auto& stale : removeStaleNamespaces()) std::printf("removed stale namespace %s\n", stale.c_str());
    std::fflush(stdout);
    const HostStateGuard host;

    std::string templ = "/tmp/twk-" + program + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = templ;
    ::chmod(root.c_str(), 0711);
    ::setenv(kRootVariable, root.c_str(), 1);

    int status = 1;
    {
        NamespacePair pair;
        std::optional<twk::testpki::Pki> pki;
        std::unique_ptr<OpenVPNServer> udp;
        std::string why;
        auto prepare = [&]() -> bool {
            try {
                pki = twk::testpki::make(root / "pki");
            } catch (const std::exception& e) {
                return (why = e.what()), false;
            }
            if (!pair.setUp(&why, true)) return false;
            udp = std::make_unique<OpenVPNServer>(pair, *pki, OpenVPNServer::Proto::UDP, root / "srv-udp.log");
            return udp->start(&why);
        };
        if (!prepare()) {
            std::printf("%s: set-up failed: %s\n", program.c_str(), why.c_str());
        } else {
            // The application's folders, private to this run.
            status = runInner(pair, argc, argv, useApplicationFolders(root));
            if (status != 0 && udp) {
                std::printf("--- OpenVPN server ---\n");
                for (const auto& line : udp->lines()) std::printf("%s\n", line.c_str());
            }
        }
        std::fflush(stdout);
        if (udp) udp->stop();
        pair.tearDown();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!host.unchanged()) {
        std::printf("%s: the host's /etc/resolv.conf or nftables ruleset changed\n", program.c_str());
        status = 1;
    }
    return status;
}

}  // namespace twk::e2e
