// The desktop proxy restore record, given the bytes as the record a crashed run left: the restore
// reads it and puts back what it names, through the KDE file or GNOME's settings (the in-memory
// settings back end here). A record that restores is gone afterwards, and whatever it held, the
// KDE file gains no line but the proxy keys' own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/desktop_proxy.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

// A kioslaverc as KDE leaves it, with our proxy set and other groups around it.
constexpr std::string_view kSettings =
    "[$Version]\nupdate_info=kioslave.upd:remove-proxy\n\n"
    "[Proxy Settings]\nNoProxyFor=localhost,127.0.0.1\nProxyType=1\nhttpProxy=http://127.0.0.1 3128\n"
    "httpsProxy=http://127.0.0.1 3128\nsocksProxy=\n\n[Cache Settings]\nMaxCacheSize=5120\n";

struct World {
    fs::path folder;
    fs::path record;    // the restore record
    fs::path settings;  // the KDE file
    // Whether the KDE file still holds kSettings as written (most inputs restore nothing).
    bool settingsIntact = false;
    std::unique_ptr<platform::paths::ScopedRoots> roots;
    std::unique_ptr<platform::DesktopProxy> applier;
    std::set<std::string> settingsLines;
};

World& world() {
    // The folder goes when the program ends; the world itself stays to the last input.
    static const twk_fuzz::ScratchFolder folder("twk-fuzz-dproxy");
    static World* w = [] {
        auto* made = new World;
        made->folder = folder.path();
        twk_fuzz::quietConsole();
        // GNOME's values live in memory, and no session bus is told about the KDE file.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        platform::paths::Roots roots = platform::paths::currentRoots();
        roots.userConfig = made->folder / "config";
        roots.userState = made->folder / "state";
        roots.userRuntime = made->folder / "runtime";
        for (const fs::path& p : {roots.userConfig, roots.userState, *roots.userRuntime}) fs::create_directories(p);
        made->roots = std::make_unique<platform::paths::ScopedRoots>(roots);
        made->applier = platform::makeDesktopProxy(platform::DesktopProxyBackend::kde);
        made->record = platform::desktopProxyRestoreFile();
        made->settings = platform::kdeProxyConfigFile();
        if (!platform::fs::createDirectories(made->record.parent_path(), 0700)) std::abort();
        std::istringstream in{std::string(kSettings)};
        for (std::string line; std::getline(in, line);) made->settingsLines.insert(line);
        return made;
    }();
    return *w;
}

bool isProxyKeyLine(std::string_view line) {
    for (std::string_view key : {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor"}) {
        if (line.starts_with(key)) {
            std::string_view rest = line.substr(key.size());
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            if (rest.starts_with('=') || rest.starts_with('[')) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    const fs::path& record = w.record;
    const fs::path& settings = w.settings;
    if (!twk_fuzz::putFile(record, std::string_view(reinterpret_cast<const char*>(data), size), 0600) ||
        (!w.settingsIntact && !twk_fuzz::putFile(settings, kSettings, 0600))) {
        std::abort();
    }

    platform::ErrorPtr error;
    const bool restored = w.applier->restore(&error);
    if (restored == (error != nullptr)) std::abort();
    const bool recordLeft = ::access(record.c_str(), F_OK) == 0;
    if (restored && recordLeft) std::abort();

    w.settingsIntact = false;
    if (auto text = platform::fs::readFile(settings, 1 << 20)) {
        const std::string_view written(reinterpret_cast<const char*>(text->data()), text->size());
        w.settingsIntact = written == kSettings;
        std::istringstream in{std::string(written)};
        for (std::string line; !w.settingsIntact && std::getline(in, line);) {
            if (!w.settingsLines.contains(line) && !isProxyKeyLine(line)) std::abort();
        }
    }

    // A damaged record is moved aside beside the record; those go, so the folder stays small.
    if (!restored && !recordLeft) twk_fuzz::removeAllBut(record.parent_path(), {});
    twk_fuzz::endOfInput();
    return 0;
}
