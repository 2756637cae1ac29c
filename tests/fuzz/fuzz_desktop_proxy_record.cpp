// The desktop proxy restore record, given the bytes as the record a crashed run left: the restore puts
// back what it names, through the KDE file or GNOME's settings (the in-memory settings back end here).
// The bytes go straight to what the restore does once it has read the record file, while a file stays
// at the record's place for what the restore does to it: a record that restores is gone afterwards, a
// damaged one is where the error says it was moved. Whatever the record held, the KDE file gains no line
// but the proxy keys' own.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/desktop_proxy.hpp"
#include "platform/desktop_proxy_backend.hpp"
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
    // The folders of both, and the names in them: the checks after each input look the files up from
    // there instead of walking the whole path each time.
    int recordFolder = -1;
    int settingsFolder = -1;
    std::string recordFolderPath;
    std::string recordName;
    std::string settingsName;
    // Whether a file is at the record's place (a restore removes it, a damaged record moves it).
    bool recordPresent = false;
    // Whether the KDE file still holds kSettings as written (most inputs restore nothing), and what
    // lstat said of it then: a file written again (replaced, or in place) differs in inode, size or
    // change time, and is read and checked again.
    bool settingsIntact = false;
    struct stat settingsStat {};
    std::unique_ptr<platform::paths::ScopedRoots> roots;
    std::set<std::string, std::less<>> settingsLines;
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
        made->record = platform::desktopProxyRestoreFile();
        made->settings = platform::kdeProxyConfigFile();
        if (!platform::fs::createDirectories(made->record.parent_path(), 0700)) std::abort();
        made->recordFolder = ::open(made->record.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        made->settingsFolder = ::open(made->settings.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (made->recordFolder < 0 || made->settingsFolder < 0) std::abort();
        made->recordFolderPath = made->record.parent_path();
        made->recordName = made->record.filename();
        made->settingsName = made->settings.filename();
        std::istringstream in{std::string(kSettings)};
        for (std::string line; std::getline(in, line);) made->settingsLines.insert(line);
        return made;
    }();
    return *w;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file a damaged record was moved to, as the error names it; empty when the error is another.
std::string_view movedAsideTo(const platform::ErrorPtr& error) {
    constexpr std::string_view kDamaged = "The desktop proxy record is damaged; moved to ";
    if (!error) return {};
    const platform::Value* text = platform::json::find(error->userInfo, platform::kNSLocalizedDescriptionKey);
    if (text == nullptr || !text->is_string()) return {};
    const std::string_view description = text->get_ref<const std::string&>();
    return description.starts_with(kDamaged) ? description.substr(kDamaged.size()) : std::string_view();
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
    if (!w.recordPresent && !twk_fuzz::putFile(record, {}, 0600)) std::abort();
    w.recordPresent = true;
    if (!w.settingsIntact) {
        if (!twk_fuzz::putFile(settings, kSettings, 0600) || ::lstat(settings.c_str(), &w.settingsStat) != 0) {
            std::abort();
        }
        w.settingsIntact = true;
    }

    platform::ErrorPtr error;
    const bool restored = platform::desktop_proxy_detail::restoreRecordBytes(std::span(data, size), record, &error);
    if (restored == (error != nullptr)) std::abort();
    // A damaged record is where the error says it was moved: it goes back to the record's place, which
    // must be free (so the record is gone too). The name ends the error's text, so it ends in a NUL.
    const std::string_view aside = movedAsideTo(error);
    if (!restored && !aside.empty()) {
        // Beside the record, as the folder is named in full; else by its whole path.
        const std::string& folder = w.recordFolderPath;
        const bool beside = aside.size() > folder.size() + 1 && aside.starts_with(folder) &&
                            aside[folder.size()] == '/' && aside.find('/', folder.size() + 1) == std::string_view::npos;
        const int from = beside ? w.recordFolder : AT_FDCWD;
        const char* name = beside ? aside.data() + folder.size() + 1 : aside.data();
        if (::renameat2(from, name, w.recordFolder, w.recordName.c_str(), RENAME_NOREPLACE) != 0) std::abort();
    } else {
        w.recordPresent = ::faccessat(w.recordFolder, w.recordName.c_str(), F_OK, 0) == 0;
        if (restored && w.recordPresent) std::abort();
    }

    struct stat now {};
    if (::fstatat(w.settingsFolder, w.settingsName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(now, w.settingsStat)) {
        w.settingsIntact = false;
        if (auto text = platform::fs::readFile(settings, 1 << 20)) {
            const std::string_view written(reinterpret_cast<const char*>(text->data()), text->size());
            w.settingsIntact = written == kSettings && ::lstat(settings.c_str(), &w.settingsStat) == 0;
            // Line by line, as getline splits them (no empty line after a final line feed).
            for (std::string_view rest = written; written != kSettings && !rest.empty();) {
                const size_t end = rest.find('\n');
                const std::string_view line = rest.substr(0, end);
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
                if (!w.settingsLines.contains(line) && !isProxyKeyLine(line)) std::abort();
            }
        }
    }

    twk_fuzz::endOfInput();
    return 0;
}
