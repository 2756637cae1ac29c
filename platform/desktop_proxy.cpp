// The applier: the proxy settings dictionary, detection, the restore record and the engine's calls.
#include "platform/desktop_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/desktop_proxy_backend.hpp"
#include "platform/fs.hpp"
#include "platform/hostname.hpp"
#include "platform/paths.hpp"

namespace platform {

namespace detail = desktop_proxy_detail;

namespace {

constexpr size_t kMaxTextBytes = 1024;
constexpr size_t kMaxExceptions = 1024;
constexpr uint64_t kMaxRecordBytes = uint64_t{1} << 20;
constexpr int32_t kLevelNotice = 2;

// Plain text that every desktop store keeps as given: valid UTF-8, bounded, no control characters
// (C0, DEL, C1), no comma (KDE joins lists with it) and no backslash (KDE reads escapes).
bool isPlainText(const Value& v) {
    // The size limit counts bytes, not characters: 512 two-byte characters already reach 1024.
    if (!v.is_string()) return false;
    const auto& text = v.get_ref<const std::string&>();
    if (text.size() > kMaxTextBytes || !utf8::isValid(text)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == ',' || c == '\\') return false;
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

ErrorPtr invalid(std::string_view key) {
    return detail::makeDesktopProxyError(DesktopProxyErrorCode::invalidSettings,
                                         fmt::format("The proxy setting \"{}\" cannot be given to the desktop", key));
}

// One section; none when it is absent, switched off or names no server.
std::optional<DesktopProxyEndpoint> parseSection(const Value& settings, std::string_view name, std::string* username,
                                                 ErrorPtr* error) {
    // None has two meanings here: with no error set the section is absent or off, with one set it
    // is malformed. Callers have to look at the error to tell them apart.
    const Value* section = json::find(settings, name);
    if (section == nullptr) return std::nullopt;
    const std::string key(name);
    if (!section->is_object()) {
        setError(error, invalid(key));
        return std::nullopt;
    }
    DesktopProxyEndpoint endpoint;
    if (const Value* server = json::find(*section, "server")) {
        if (!server->is_string()) {
            setError(error, invalid(key + ".server"));
            return std::nullopt;
        }
        endpoint.host = server->get<std::string>();
        // An empty server passes this check and is treated further down as a section that names no
        // server.
        if (!endpoint.host.empty() && !isValidHostOrIPLiteral(endpoint.host)) {
            setError(error, invalid(key + ".server"));
            return std::nullopt;
        }
    }
    if (const Value* port = json::find(*section, "port")) {
        const auto value = json::asInt(*port);
        // The range is checked before the cast to uint16_t, which would silently turn 65536 into
        // 0.
        if (!value || *value < 0 || *value > 65535) {
            setError(error, invalid(key + ".port"));
            return std::nullopt;
        }
        endpoint.port = static_cast<uint16_t>(*value);
    }
    if (const Value* user = json::find(*section, "username")) {
        if (!isPlainText(*user)) {
            setError(error, invalid(key + ".username"));
            return std::nullopt;
        }
        if (username != nullptr) *username = user->get<std::string>();
    }
    // The switch is read only after the other fields were checked, so a section that is off but
    // has port 70000 still fails the whole dictionary.
    const Value* enable = json::find(*section, "enable");
    // A missing enable, or one that does not read as an integer, counts as off.
    const bool enabled = enable != nullptr && json::asInt(*enable).value_or(0) != 0;
    if (!enabled || endpoint.host.empty()) {
        // The name was already stored above; clearing it keeps a section that is off from leaving
        // a username in the settings.
        if (username != nullptr) username->clear();
        return std::nullopt;
    }
    return endpoint;
}

// The mutex covers creating and replacing the applier, not the calls made on it afterwards.
struct SharedState {
    std::mutex mutex;
    std::unique_ptr<DesktopProxy> applier;
};

SharedState& sharedState() {
    static auto* state = new SharedState;
    return *state;
}

// Guards the record file against the process's own appliers running at once.
std::mutex& recordMutex() {
    // The mutex is not recursive. apply, restoreRecord and restoreRecordBytes take it;
    // parseRecord, putBack and restoreFromBytes run with it already held and must not take it
    // again.
    static auto* mutex = new std::mutex;
    return *mutex;
}

// putBack uses the result without a null check. It relies on parseRecord admitting just these two
// names, so a new backend has to be added in both places.
std::unique_ptr<detail::Backend> backendNamed(std::string_view name) {
    if (name == "gnome") return detail::makeGnomeBackend();
    if (name == "kde") return detail::makeKdeBackend();
    return nullptr;
}

// What values contains is the backend's own business; the code here only checks that it is an
// object, compares it and passes it back.
struct Record {
    std::string backend;
    Value values;
};

// The bytes of the record file: none when there is none (error stays null) or when it cannot be read
// (error set).
std::optional<Bytes> readRecordBytes(const std::filesystem::path& path, ErrorPtr* error) {
    // The error is cleared first because none with a null error is how callers learn that there
    // simply is no record.
    setError(error, nullptr);
    ErrorPtr readError;
    auto bytes = fs::readFile(path, kMaxRecordBytes, &readError);
    // A file that cannot be read is reported but left in place, unlike one that parseRecord finds
    // damaged, since its content may be intact.
    if (!bytes && !isError(readError, kPOSIXErrorDomain, ENOENT)) {
        setError(error, detail::makeDesktopProxyError(
                            DesktopProxyErrorCode::badRecord,
                            fmt::format("Unable to read the desktop proxy record: {}",
                                        readError ? readError->localizedDescription() : std::string("unknown"))));
    }
    return bytes;
}

// The record the bytes of the file at `path` hold; none with the error set when they do not hold one
// (the file is moved aside).
std::optional<Record> parseRecord(std::span<const uint8_t> bytes, const std::filesystem::path& path,
                                  ErrorPtr* error) {
    setError(error, nullptr);
    // Why the bytes do not parse is not told: the file is damaged all the same.
    auto value = json::parse(bytes, nullptr);
    std::optional<std::string> backend = value ? json::asString(*value, "backend") : std::nullopt;
    const Value* values = value ? json::find(*value, "values") : nullptr;
    // One test covers all damage: bytes that are not JSON, an unknown or missing backend, and
    // values that are missing or not an object.
    if (!backend || (*backend != "gnome" && *backend != "kde") || values == nullptr || !values->is_object()) {
        // This call still fails, but once the file is out of the way the next apply finds no
        // record and can start afresh. When the move fails too, the message says "nowhere".
        auto aside = fs::moveAside(path);
        setError(error, detail::makeDesktopProxyError(
                            DesktopProxyErrorCode::badRecord,
                            fmt::format("The desktop proxy record is damaged; moved to {}",
                                        aside ? std::string_view(aside->native()) : std::string_view("nowhere"))));
        return std::nullopt;
    }
    return Record{*backend, *values};
}

// The record on disk: none when there is none (error stays null) or when it cannot be read (error set;
// a record that does not parse is moved aside).
std::optional<Record> readRecord(ErrorPtr* error) {
    const std::filesystem::path path = desktopProxyRestoreFile();
    auto bytes = readRecordBytes(path, error);
    if (!bytes) return std::nullopt;
    return parseRecord(*bytes, path, error);
}

bool writeRecord(const Record& record, ErrorPtr* error) {
    const std::filesystem::path path = desktopProxyRestoreFile();
    if (!fs::createDirectories(path.parent_path(), 0700, error)) return false;
    return fs::writeJSONAtomically(path, Value{{"backend", record.backend}, {"values", record.values}}, 0600, error);
}

// Applies through one backend, keeping the restore record.
class RecordingDesktopProxy final : public DesktopProxy {
public:
    explicit RecordingDesktopProxy(std::unique_ptr<detail::Backend> backend) : backend_(std::move(backend)) {}

    // Saves the desktop's earlier values before changing anything. The sequence is parse, read the
    // record, put back one from another backend, take a snapshot, write the record, then write the
    // settings; a failure at any step ends the call.
    bool apply(const Value& proxySettings, ErrorPtr* error) override {
        auto settings = parseDesktopProxySettings(proxySettings, error);
        if (!settings) return false;
        // Nothing enabled means the desktop gets its own settings back. This has to happen before
        // the lock below, because restore takes recordMutex itself.
        if (!settings->anyEnabled()) return restore(error);
        std::lock_guard lock(recordMutex());
        ErrorPtr recordError;
        std::optional<Record> record = readRecord(&recordError);
        // An unreadable or damaged record stops the apply, so that it is not overwritten by a new
        // one in this call.
        if (recordError) {
            setError(error, recordError);
            return false;
        }
        if (record && record->backend != backend_->name()) {
            // Left by another desktop's session: put that one back first.
            if (!putBack(*record, error)) return false;
            // From here on this counts as a first apply: snapshot gets an empty object and a new
            // record is written.
            record.reset();
        }
        const Value recorded = record ? record->values : Value::object();
        auto snapshot = backend_->snapshot(*settings, recorded, error);
        if (!snapshot) return false;
        // A repeated apply passes the recorded values to snapshot and rewrites the file only if
        // the result differs from them.
        if (!record || *snapshot != recorded) {
            // The record must be on disk before the desktop changes. If the process dies between
            // the two steps, the earlier values can still be put back; in the other order they
            // would be lost.
            if (!writeRecord(Record{std::string(backend_->name()), *snapshot}, error)) return false;
        }
        // When this fails the record stays, so a later restore can undo a write that was only
        // partly done.
        if (!backend_->write(*settings, error)) return false;
        setError(error, nullptr);
        return true;
    }

    // Goes by the backend named in the record, which may differ from backend_.
    bool restore(ErrorPtr* error) override { return detail::restoreRecord(error); }

    std::string describe() const override { return backend_->describe(); }

    // Expects recordMutex to be held. The record is removed only after the backend succeeded, so a
    // failed attempt can be repeated from the same file.
    static bool putBack(const Record& record, ErrorPtr* error) {
        auto backend = backendNamed(record.backend);
        if (!backend->putBack(record.values, error)) return false;
        std::error_code ec;
        std::filesystem::remove(desktopProxyRestoreFile(), ec);
        // A file that is already gone is not an error: remove then returns false and leaves ec
        // clear.
        if (ec) {
            setError(error, posixError(ec.value(), "Unable to remove the desktop proxy record"));
            return false;
        }
        setError(error, nullptr);
        return true;
    }

private:
    std::unique_ptr<detail::Backend> backend_;
};

}  // namespace

namespace desktop_proxy_detail {

ErrorPtr makeDesktopProxyError(DesktopProxyErrorCode code, std::string description) {
    return makeError(std::string(kDesktopProxyErrorDomain), static_cast<int64_t>(code), std::move(description));
}

// Returns false so that a bool function can set its error and leave in one statement.
bool fail(ErrorPtr* error, DesktopProxyErrorCode code, std::string description) {
    setError(error, makeDesktopProxyError(code, std::move(description)));
    return false;
}

namespace {

// Puts back the record whose bytes were read from `path` (recordMutex held).
bool restoreFromBytes(std::span<const uint8_t> bytes, const std::filesystem::path& path, ErrorPtr* error) {
    std::optional<Record> record = parseRecord(bytes, path, error);
    if (!record) return false;
    return RecordingDesktopProxy::putBack(*record, error);
}

}  // namespace

// Reads under the lock, so an apply in this process cannot replace the record between the read and
// the putting back.
bool restoreRecord(ErrorPtr* error) {
    std::lock_guard lock(recordMutex());
    const std::filesystem::path path = desktopProxyRestoreFile();
    ErrorPtr readError;
    std::optional<Bytes> bytes = readRecordBytes(path, &readError);
    if (!bytes) {
        setError(error, readError);
        // Having no record counts as success, as there is nothing to put back; only a failed read
        // gives false.
        return readError == nullptr;
    }
    return restoreFromBytes(*bytes, path, error);
}

// For a caller that already holds the bytes. path is used when they turn out damaged: that file is
// then moved aside.
bool restoreRecordBytes(std::span<const uint8_t> bytes, const std::filesystem::path& path, ErrorPtr* error) {
    std::lock_guard lock(recordMutex());
    return restoreFromBytes(bytes, path, error);
}

}  // namespace desktop_proxy_detail

std::optional<DesktopProxySettings> parseDesktopProxySettings(const Value& proxySettings, ErrorPtr* error) {
    setError(error, nullptr);
    if (!proxySettings.is_object()) {
        setError(error, invalid("config"));
        return std::nullopt;
    }
    DesktopProxySettings settings;
    // A local error tells a malformed section from one that is merely off, as both come back as
    // none. The first malformed section stops the parsing of the others.
    ErrorPtr sectionError;
    settings.http = parseSection(proxySettings, "http", &settings.httpUsername, &sectionError);
    // Passing null here and for socks means a username in those sections is still checked but not
    // kept.
    if (!sectionError) settings.https = parseSection(proxySettings, "https", nullptr, &sectionError);
    if (!sectionError) settings.socks = parseSection(proxySettings, "socks", nullptr, &sectionError);
    if (sectionError) {
        setError(error, sectionError);
        return std::nullopt;
    }
    if (const Value* exceptions = json::find(proxySettings, "exceptions")) {
        if (!exceptions->is_array() || exceptions->size() > kMaxExceptions ||
            !std::all_of(exceptions->begin(), exceptions->end(), isPlainText)) {
            setError(error, invalid("exceptions"));
            return std::nullopt;
        }
        std::vector<std::string> list;
        for (const Value& entry : *exceptions) {
            // Empty entries pass the check above but are dropped, so ["", "localhost"] gives one
            // exception. That check also guarantees that each entry is a string, which get_ref
            // needs.
            if (!entry.get_ref<const std::string&>().empty()) list.push_back(entry.get<std::string>());
        }
        settings.exceptions = std::move(list);
    }
    return settings;
}

DesktopProxyBackend detectDesktopProxyBackend(std::string_view currentDesktop, std::string_view forced,
                                              bool gnomeSchemaInstalled) {
    // A forced name wins over the session, and "gnome" even without the schema. Any other text
    // falls through to detection.
    if (forced == "gnome") return DesktopProxyBackend::gnome;
    if (forced == "kde") return DesktopProxyBackend::kde;
    if (forced == "none") return DesktopProxyBackend::none;
    // XDG_CURRENT_DESKTOP can be a colon-separated list, hence the substring search:
    // "ubuntu:GNOME" matches GNOME. The match is case-sensitive, and KDE wins if both appear.
    if (currentDesktop.find("KDE") != std::string_view::npos) return DesktopProxyBackend::kde;
    constexpr std::array<std::string_view, 6> kGnomeFamily{"GNOME", "Unity", "Budgie", "Cinnamon", "MATE", "XFCE"};
    const bool gnomeFamily = std::any_of(kGnomeFamily.begin(), kGnomeFamily.end(), [&](std::string_view name) {
        return currentDesktop.find(name) != std::string_view::npos;
    });
    // A desktop of this family without the schema gets none, because there would be nowhere to
    // write the settings.
    return gnomeFamily && gnomeSchemaInstalled ? DesktopProxyBackend::gnome : DesktopProxyBackend::none;
}

std::string_view desktopProxyBackendName(DesktopProxyBackend backend) {
    switch (backend) {
        case DesktopProxyBackend::gnome:
            return "gnome";
        case DesktopProxyBackend::kde:
            return "kde";
        case DesktopProxyBackend::none:
            break;
    }
    return "none";
}

std::unique_ptr<DesktopProxy> makeDesktopProxy(DesktopProxyBackend backend) {
    switch (backend) {
        case DesktopProxyBackend::gnome:
            return std::make_unique<RecordingDesktopProxy>(detail::makeGnomeBackend());
        case DesktopProxyBackend::kde:
            return std::make_unique<RecordingDesktopProxy>(detail::makeKdeBackend());
        case DesktopProxyBackend::none:
            break;
    }
    // This applier is not wrapped in RecordingDesktopProxy, so the record handling above does not
    // apply to it.
    return detail::makeNoneDesktopProxy();
}

std::unique_ptr<DesktopProxy> makeDesktopProxy() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const char* forced = std::getenv("TARNWICK_DESKTOP_PROXY");
    // getenv returns null for an unset variable, and a string_view must not be built from null.
    const std::string_view desktopText = desktop != nullptr ? desktop : "";
    const std::string_view forcedText = forced != nullptr ? forced : "";
    // The schema is looked up only where it decides.
    const bool schema = forcedText.empty() && desktopText.find("KDE") == std::string_view::npos &&
                        gnomeProxySchemaInstalled();
    return makeDesktopProxy(detectDesktopProxyBackend(desktopText, forcedText, schema));
}

// There is one file for all backends, which is why apply may meet a record written under another
// desktop.
std::filesystem::path desktopProxyRestoreFile() {
    return paths::userStateDir() / "Dovrek/Tarnwick/desktop-proxy-restore.json";
}

std::filesystem::path kdeProxyConfigFile() { return paths::userConfigDir() / "kioslaverc"; }

namespace desktop_proxy {

// The environment is examined when the applier is first made, so later changes to it have no
// effect. The lock is released on return while the reference stays in use.
DesktopProxy& shared() {
    SharedState& state = sharedState();
    std::lock_guard lock(state.mutex);
    if (!state.applier) {
        state.applier = makeDesktopProxy();
        log(1, fmt::format("Desktop proxy backend: {}", state.applier->describe()));
    }
    return *state.applier;
}

void setSharedForTesting(std::unique_ptr<DesktopProxy> applier) {
    SharedState& state = sharedState();
    std::lock_guard lock(state.mutex);
    // Destroys the previous applier, so no reference from shared() may still be in use. A null
    // makes the next shared() detect the backend again.
    state.applier = std::move(applier);
}

ErrorPtr helperDidSetProxyConfig(const Value& proxySettings, const ErrorPtr& helperError) {
    // When the helper failed the desktop is left alone, and returning here also avoids creating
    // the shared applier. Null means that the desktop step has no error of its own.
    if (helperError) return nullptr;
    return didSetProxyConfig(&shared(), proxySettings, helperError, log);
}

ErrorPtr helperDidRestoreProxies() { return didRestoreProxies(&shared(), log); }

ErrorPtr restoreLeftoverAtStartUp() {
    std::error_code ec;
    // Without a record the applier is not even created at start-up. If the check itself fails,
    // exists returns false and the start goes on as if there were none.
    if (!std::filesystem::exists(desktopProxyRestoreFile(), ec)) return nullptr;
    ErrorPtr error = helperDidRestoreProxies();
    if (!error) log(kLevelNotice, "Restored the desktop proxy settings left by an earlier run");
    return error;
}

}  // namespace desktop_proxy

}  // namespace platform
