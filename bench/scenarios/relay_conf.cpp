// Prepares a stunnel root as the helper's relay does before it starts stunnel: the client-side
// configuration the relay writes for the given target (accepting on 127.0.0.1 at the local relay port),
// and the var/ folders stunnel writes into after dropping its rights.
//   relay_conf <root> <connect host> <connect port>
// Prints the configuration file's path. A program of its own because it links the helper's side, which
// the connect scenario (linking the application core) cannot.
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "crossproject_shared/TWKCtlContract.h"
#include "platform/codesign/Policy.h"
#include "platform/date.hpp"
#include "platform/dispatch.hpp"
#include "platform/process.hpp"
#include "tarnwick-ctl/KEZDStunnel.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: relay_conf <root> <connect host> <connect port>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::string_view portText = argv[3];
    int64_t port = 0;
    if (!root.is_absolute() || std::from_chars(portText.data(), portText.data() + portText.size(), port).ec != std::errc{}) {
        std::fprintf(stderr, "relay_conf: an absolute root and a port, please\n");
        return 2;
    }
    platform::initProcess("com.dovrekzo.relay_conf");
    for (const auto& folder : {root, root / "etc", root / "etc/stunnel"}) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec || ::chmod(folder.c_str(), 0755) != 0) {
            std::fprintf(stderr, "relay_conf: cannot make %s\n", folder.c_str());
            return 1;
        }
    }
    static const platform::codesign::Policy policy;
    KEZDStunnel::Config config;
    config.rootDir = root;
    config.policy = []() -> const platform::codesign::Policy& { return policy; };
    config.now = [] { return platform::timeIntervalSinceReferenceDate(std::chrono::system_clock::now()); };
    config.launchQueue = platform::dispatch::mainQueue();
    auto relay = KEZDStunnel::make(config, 1, std::string(argv[2]), port, std::string("127.0.0.1"), TWKStunnelLocalPort);
    platform::ErrorPtr error;
    if (!relay->writeConfString(&error)) {
        std::fprintf(stderr, "relay_conf: %s\n", error ? error->localizedDescription().c_str() : "cannot write");
        return 1;
    }
    KEZDStunnel::prepareVarFolders(root);
    std::printf("%s\n", relay->confPath().c_str());
    return 0;
}
