/*
 * Drives one namespace test from the host. The checks that can skip or refuse the run come first,
 * before anything is created. Set-up, the inner part and the finish callback then share one
 * status, and a failed set-up still goes through finish and teardown. The host comparison comes
 * last and can overrule the result.
 */
#include "harness/Outer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "harness/Inner.h"
#include "harness/Runner.h"
#include "pki/Pki.h"
#include "platform/process.hpp"

namespace twk::e2e {

namespace fs = std::filesystem;

int outerMain(const OuterOptions& options, const OuterInner& inner, const OuterPrepare& prepare,
              const OuterFinish& finish) {
    const char* name = options.name.c_str();
    if (std::string why = skipReason(); !why.empty()) {
        std::printf("SKIP: %s\n", why.c_str());
        return 77;
    }
    if (options.openvpn) {
        if (std::string why = unavailableReason(); !why.empty()) {
            std::printf("SKIP: %s\n", why.c_str());
            return 77;
        }
    }
    std::vector<std::string> needed = options.programs;
    needed.emplace_back("/usr/bin/unshare");
    if (std::string missing = missingProgram(needed); !missing.empty()) {
        std::printf("%s: missing program %s (an install step)\n", name, missing.c_str());
        return 1;
    }
    platform::initProcess("com.dovrekzo." + options.name);
    for (const auto& stale : removeStaleNamespaces()) std::printf("removed stale namespace %s\n", stale.c_str());
    std::fflush(stdout);
    // Captured after the stale sweep, so only changes made during this run count.
    const HostStateGuard host;

    std::string templ = "/tmp/twk-" + options.name + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // mkdtemp has replaced the X's in place and made the folder 0700; mode 0711 lets other users
    // reach known paths inside it without listing it.
    const fs::path root = templ;
    ::chmod(root.c_str(), 0711);
    ::setenv(kRootVariable, root.c_str(), 1);

    // Stays 1 unless the inner part runs, so a failed set-up needs no assignment.
    int status = 1;
    {
        NamespacePair pair;
        std::optional<twk::testpki::Pki> pki;
        // Refers to the optional itself, so the callbacks see the PKI that setUp fills in later.
        const OuterRun run{pair, root, pki};
        // Keeps references to the pair and the PKI, so it is declared after them and destroyed
        // before them.
        std::unique_ptr<OpenVPNServer> udp;
        std::string why;
        auto setUp = [&]() -> bool {
            if (!pair.setUp(&why, true)) return false;
            if (options.pki || options.udpServer) {
                try {
                    pki = twk::testpki::make(root / "pki");
                } catch (const std::exception& e) {
                    return (why = e.what()), false;
                }
            }
            if (options.udpServer) {
                udp = std::make_unique<OpenVPNServer>(pair, *pki, OpenVPNServer::Proto::UDP, root / "srv-udp.log");
                if (!udp->start(&why)) return false;
            }
            return !prepare || prepare(run, &why);
        };
        if (!setUp()) {
            std::printf("%s: set-up failed: %s\n", name, why.c_str());
        } else {
            status = inner(run);
            // 77 means skipped, so the server's output is printed only for real failures.
            if (status != 0 && status != 77 && udp) {
                std::printf("--- OpenVPN server ---\n");
                for (const auto& line : udp->lines()) std::printf("%s\n", line.c_str());
            }
        }
        if (finish) finish(run, status);
        std::fflush(stdout);
        if (udp) udp->stop();
        pair.tearDown();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!host.unchanged()) {
        std::printf("%s: the host's /etc/resolv.conf or nftables ruleset changed\n", name);
        status = 1;
    }
    return status;
}

}  // namespace twk::e2e
