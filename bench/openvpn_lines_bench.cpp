// OpenVPN output handling per MiB: the line rules alone, and splitting, decoding and the rules together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/codesign/Policy.h"
#include "tarnwick-ctl/KEZDOpenVPN.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Lines as OpenVPN 2.6 prints them at verb 3 on a client that stays connected; none of them logs or
// calls a delegate once the instance runs, so the output bench measures the handling alone.
const std::vector<std::string>& sampleLines() {
    static const auto* lines = new std::vector<std::string>{
        "2026-12-17 00:57:21 OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL] [PKCS11]",
        "2026-12-17 00:57:21 TCP/UDP: Preserving recently used remote address: [AF_INET]198.18.0.2:1194",
        "2026-12-17 00:57:21 UDPv4 link remote: [AF_INET]198.18.0.2:1194",
        "2026-12-17 00:57:21 VERIFY OK: depth=1, CN=Tarnwick Test CA",
        "2026-12-17 00:57:21 Control Channel: TLSv1.3, cipher TLSv1.3 TLS_AES_256_GCM_SHA384, peer certificate: 256 bits",
        "2026-12-17 00:57:21 net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -1",
        "2026-12-17 00:57:21 Initialization Sequence Completed",
        "2026-12-17 00:57:22 Authenticate/Decrypt packet error: packet HMAC authentication failed",
        "2026-12-17 00:57:22 event_wait : Interrupted system call (fd=-1,code=4)",
        "2026-12-17 00:57:22 Kid: caf\xC3\xA9 r\xC3\xA9seau",
    };
    return *lines;
}

// About a MiB of output, lines joined by line feeds.
const std::string& sampleOutput() {
    static const auto* text = [] {
        auto* out = new std::string;
        while (out->size() < kMiB) {
            for (const auto& line : sampleLines()) *out += line + "\n";
        }
        return out;
    }();
    return *text;
}

// Every rule's kind of line, and lines that match none.
const std::vector<std::string>& ruleLines() {
    static const auto* lines = [] {
        auto* all = new std::vector<std::string>(sampleLines());
        all->push_back("2026-12-17 00:57:21 Data Channel: cipher 'AES-256-GCM', peer-id: 0");
        all->push_back("2026-12-17 00:57:22 net_route_v4_del: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -1");
        all->push_back("2026-12-17 00:57:22 Closing TUN/TAP interface");
        all->push_back("2026-12-17 00:57:22 OpenVPN CLIENT LIST");
        all->push_back("2026-12-17 00:57:22 END");
        all->push_back("2026-12-17 00:57:22 write UDPv4 []: Network is unreachable (fd=3,code=101)");
        return all;
    }();
    return *lines;
}

void BM_MatchingRule(benchmark::State& state) {
    const auto& lines = ruleLines();
    size_t bytes = 0;
    for (const auto& line : lines) bytes += line.size() + 1;
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(KEZDOpenVPN::matchingRule(line));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MatchingRule);

// Reads of the given size through one record: split at line feeds, decode, rules, IPv6 push.
void BM_ParseData(benchmark::State& state) {
    twk::bench::ScratchFolder folder;
    platform::codesign::Policy policy;
    KEZDOpenVPN::Config config;
    config.policy = [&policy]() -> const platform::codesign::Policy& { return policy; };
    config.appBundlePath = [] { return std::optional<std::string>(); };
    config.tempDir = folder.path() / "run";
    config.now = [] { return 0.0; };
    KEZDOpenVPN runner(std::move(config));
    std::string uuid = runner.addInstance(nullptr, false, {});

    const std::string& text = sampleOutput();
    const auto chunk = static_cast<size_t>(state.range(0));
    const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (auto _ : state) {
        for (size_t at = 0; at < all.size(); at += chunk) {
            runner.parseDataForUUID(all.subspan(at, std::min(chunk, all.size() - at)), uuid);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_ParseData)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
