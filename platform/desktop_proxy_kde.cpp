// KDE: the [Proxy Settings] group of kioslaverc. Only the lines of the keys the applier owns change;
// every other byte of the file stays as it was. After each write, running KIO programs are told to
// read their configuration again.
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/desktop_proxy_backend.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace platform::desktop_proxy_detail {

namespace {

// Edits the proxy group as a list of raw text lines, so formatting and foreign keys survive. Each
// operation reads the file afresh into a File, changes it in memory through setKey(), and writes
// it once through writeFile(), which then signals the change. A snapshot holds the original lines
// of each key plus a few facts about the file's shape. putBack() uses those facts to remove a
// group, separator line or whole file that the first write added.
constexpr std::string_view kGroup{"[Proxy Settings]"};
// 4 MiB, or 4194304 bytes, handed to the file reader as its limit.
constexpr uint64_t kMaxFileBytes = uint64_t{4} << 20;
// The only keys putBack() accepts from a record. Each key that valuesFor() can produce must be
// listed here, or a record made by snapshot() would be rejected as damaged.
constexpr std::array<std::string_view, 5> kKeys{"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor"};

// Carriage returns count as space, so headers and keys also match in files with CRLF line ends.
// The result is a view into the argument and must not outlive it.
std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool isBlank(std::string_view line) { return trim(line).empty(); }
bool isHeader(std::string_view line) { return trim(line).starts_with('['); }

// The key a line sets without its "[$e]"-style flags; "" for comments, blank and other lines.
std::string_view keyOf(std::string_view line) {
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#' || text.front() == ';' || text.front() == '[') return {};
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) return {};
    std::string_view key = trim(text.substr(0, equals));
    // "NoProxyFor[$e]=localhost" yields "NoProxyFor", so a flagged line counts as the same key and
    // is replaced instead of being joined by a second one.
    if (const size_t bracket = key.find('['); bracket != std::string_view::npos) key = trim(key.substr(0, bracket));
    return key;
}

// The file split at newlines, with the newlines removed. The defaults describe a file that does
// not exist yet: no lines, mode 0600 and a newline at the end.
struct File {
    bool existed = false;
    mode_t mode = 0600;
    std::vector<std::string> lines;
    bool finalNewline = true;

    // [header, end) of the group; header is npos when the group is absent.
    std::pair<size_t, size_t> group() const {
        // Only the first header with this name counts. For the lines "[A]", "x=1", "[Proxy
        // Settings]", "ProxyType=0", "", "[B]" the result is {2, 5}.
        size_t header = std::string::npos;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (trim(lines[i]) == kGroup) {
                header = i;
                break;
            }
        }
        if (header == std::string::npos) return {header, header};
        size_t end = header + 1;
        while (end < lines.size() && !isHeader(lines[end])) ++end;
        return {header, end};
    }

    // Indices come out in ascending order, which setKey() depends on. Keys of the same name in
    // other groups are not found.
    std::vector<size_t> linesOfKey(std::string_view key) const {
        std::vector<size_t> found;
        auto [header, end] = group();
        if (header == std::string::npos) return found;
        for (size_t i = header + 1; i < end; ++i) {
            if (keyOf(lines[i]) == key) found.push_back(i);
        }
        return found;
    }

    // Where a new key line of the group goes: after its last non-blank line. Makes the group when absent.
    size_t insertionPoint() {
        auto [header, end] = group();
        if (header == std::string::npos) {
            // An empty file, or one already ending in a blank line, gets no separator. snapshot()
            // repeats this condition to predict whether one will be added, so the two must change
            // together.
            if (!lines.empty() && !isBlank(lines.back())) lines.emplace_back();
            lines.emplace_back(kGroup);
            finalNewline = true;
            return lines.size();
        }
        size_t at = end;
        while (at > header + 1 && isBlank(lines[at - 1])) --at;
        return at;
    }

    // Replaces every line of the key by `replacement` (at the place of the first), or inserts it.
    void setKey(std::string_view key, const std::vector<std::string>& replacement) {
        std::vector<size_t> found = linesOfKey(key);
        size_t at;
        if (found.empty()) {
            // With nothing to remove and nothing to add, this returns before insertionPoint()
            // could create a group.
            if (replacement.empty()) return;
            at = insertionPoint();
        } else {
            at = found.front();
            for (auto it = found.rbegin(); it != found.rend(); ++it) lines.erase(lines.begin() + static_cast<long>(*it));
        }
        lines.insert(lines.begin() + static_cast<long>(at), replacement.begin(), replacement.end());
    }

    // Exact inverse of the splitting in readFile(). "a" and "b" without a final newline give
    // "a\nb"; no lines at all give an empty text, whatever finalNewline says.
    std::string text() const {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            out += lines[i];
            if (i + 1 < lines.size() || finalNewline) out += '\n';
        }
        return out;
    }
};

bool readFile(File* file, ErrorPtr* error) {
    const std::filesystem::path path = kdeProxyConfigFile();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file is a success with `existed` still false, so a first write can create it.
        // stat() follows links, so a link whose target is missing counts as missing too.
        if (errno == ENOENT) return true;
        return fail(error, DesktopProxyErrorCode::backendUnavailable,
                    fmt::format("Unable to read {}: {}", path.string(), std::system_category().message(errno)));
    }
    ErrorPtr readError;
    auto bytes = fs::readFile(path, kMaxFileBytes, &readError);
    if (!bytes) {
        return fail(error, DesktopProxyErrorCode::backendUnavailable,
                    fmt::format("Unable to read {}: {}", path.string(),
                                readError ? readError->localizedDescription() : std::string("unknown")));
    }
    file->existed = true;
    // The permission bits are kept so that the rewritten file gets the same ones.
    file->mode = st.st_mode & 0777;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    file->finalNewline = text.empty() || text.back() == '\n';
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Tests the bytes, not the shortened text: a file holding just "\n" must become one empty
    // line, while an empty file must have no lines.
    if (bytes->empty()) return true;
    size_t start = 0;
    while (true) {
        const size_t newline = text.find('\n', start);
        file->lines.emplace_back(text.substr(start, newline == std::string_view::npos ? newline : newline - start));
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    return true;
}

// Asks running KIO programs to read their proxy settings again. Without a session bus there is no
// one to tell; a failure is logged and does not undo the write.
void announceChange() {
    // A bus is looked for in the environment first, then as the socket "bus" in the user's runtime
    // folder. If neither exists, no connection is attempted.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        auto runtime = paths::userRuntimeDir();
        if (!runtime || ::access((*runtime / "bus").c_str(), F_OK) != 0) {
            desktop_proxy::log(1, "No session bus; KIO programs read the proxy settings when they start");
            return;
        }
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
        // GLib's shared session connection would end the program when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // The signal has no destination, so it goes to every listener. Emitting only queues the
        // message; the flush waits until it is sent, in case the process ends soon. The flush is
        // skipped when emitting fails, so `error` is never set twice.
        if (g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                          "reparseSlaveConfiguration", g_variant_new("(s)", ""), &error)) {
            g_dbus_connection_flush_sync(bus, nullptr, &error);
        }
        g_object_unref(bus);
    }
    if (error != nullptr) {
        desktop_proxy::log(4, fmt::format("Unable to tell KIO programs about the new proxy settings: {}", error->message));
        g_error_free(error);
    }
}

// The file that holds the settings: a kioslaverc that is a symbolic link (into a dotfiles folder, say)
// stays one, and its final target is written instead.
std::filesystem::path settingsFile() {
    const std::filesystem::path path = kdeProxyConfigFile();
    std::error_code ec;
    std::filesystem::path at = path;
    // Each link in turn (its target may not exist yet), then the folders on the way.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec)); ++hops) {
        const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) return path;
        // A relative target counts from the folder of the link, not from the working directory:
        // /a/kioslaverc pointing to ../b/rc gives /a/../b/rc, which is tidied to /b/rc below.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    if (at == path) return path;
    // The weak form accepts a path whose last parts do not exist yet. If resolving fails, the
    // configured path is used as it is.
    const std::filesystem::path target = std::filesystem::weakly_canonical(at, ec);
    return ec ? path : target;
}

bool writeFile(const File& file, ErrorPtr* error) {
    const std::filesystem::path path = settingsFile();
    ErrorPtr writeError;
    // The folder has to exist before the file can be written. The second step is skipped when the
    // first fails, so writeError describes the step that went wrong.
    const bool ok = fs::createDirectories(path.parent_path(), 0700, &writeError) &&
                    fs::writeFileAtomically(path, file.text(), file.mode, &writeError);
    if (!ok) {
        return fail(error, DesktopProxyErrorCode::writeFailed,
                    fmt::format("Unable to write {}: {}", path.string(),
                                writeError ? writeError->localizedDescription() : std::string("unknown")));
    }
    announceChange();
    return true;
}

std::string proxyURL(std::string_view scheme, const std::optional<DesktopProxyEndpoint>& endpoint) {
    if (!endpoint) return {};
    const bool ipv6 = endpoint->host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{} {}", scheme, ipv6 ? "[" : "", endpoint->host, ipv6 ? "]" : "", endpoint->port);
}

std::vector<std::pair<std::string_view, std::string>> valuesFor(const DesktopProxySettings& s) {
    std::vector<std::pair<std::string_view, std::string>> values{
        {"ProxyType", "1"},
        {"httpProxy", proxyURL("http", s.http)},
        {"httpsProxy", proxyURL("http", s.https)},
        {"socksProxy", proxyURL("socks", s.socks)},
    };
    // Joining with commas is unambiguous because parsing refuses entries that hold one. An empty
    // list writes an empty NoProxyFor; an absent one leaves the key alone.
    if (s.exceptions) {
        std::string joined;
        for (const std::string& entry : *s.exceptions) {
            if (!joined.empty()) joined += ',';
            joined += entry;
        }
        values.emplace_back("NoProxyFor", joined);
    }
    return values;
}

class KdeBackend final : public Backend {
public:
    std::string_view name() const override { return "kde"; }
    std::string describe() const override { return fmt::format("KDE ({})", kdeProxyConfigFile().string()); }

    std::optional<Value> snapshot(const DesktopProxySettings& settings, const Value& recorded,
                                  ErrorPtr* error) override {
        File file;
        if (!readFile(&file, error)) return std::nullopt;
        Value result = recorded.is_object() ? recorded : Value::object();
        // These facts are taken once, before our first write. A later apply would find the file
        // and group we made ourselves and record them as the user's.
        if (!result.contains("keys")) {
            const bool groupExisted = file.group().first != std::string::npos;
            result["fileExisted"] = file.existed;
            result["groupExisted"] = groupExisted;
            result["finalNewline"] = file.finalNewline;
            // insertionPoint() puts a blank line before a new group when the file does not end in one.
            result["separatorAdded"] = !groupExisted && !file.lines.empty() && !isBlank(file.lines.back());
            result["keys"] = Value::object();
        }
        Value& keys = result["keys"];
        for (const auto& [key, value] : valuesFor(settings)) {
            const std::string name(key);
            if (keys.contains(name)) continue;
            // An empty array means the key had no line, and putBack() then deletes ours. Otherwise
            // the whole lines are stored, with their spacing, flags and duplicates.
            Value lines = Value::array();
            for (size_t index : file.linesOfKey(key)) lines.push_back(file.lines[index]);
            keys[name] = std::move(lines);
        }
        return result;
    }

    bool write(const DesktopProxySettings& settings, ErrorPtr* error) override {
        File file;
        if (!readFile(&file, error)) return false;
        // All keys are changed in memory and saved in one write, so programs do not see a
        // half-changed set. Duplicate or flagged lines of a key collapse into one plain line.
        for (const auto& [key, value] : valuesFor(settings)) file.setKey(key, {fmt::format("{}={}", key, value)});
        if (!writeFile(file, error)) return false;
        setError(error, nullptr);
        return true;
    }

    // The whole record is checked before the file is even read. The recorded lines then go into
    // the file as it is now, so changes made to other keys in the meantime are kept.
    bool putBack(const Value& snapshot, ErrorPtr* error) override {
        const Value* keys = json::find(snapshot, "keys");
        auto bad = [&] { return fail(error, DesktopProxyErrorCode::badRecord, "The KDE proxy record is damaged"); };
        if (keys == nullptr || !keys->is_object()) return bad();
        std::vector<std::pair<std::string, std::vector<std::string>>> restores;
        for (const auto& [key, lines] : keys->items()) {
            if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end() || !lines.is_array()) return bad();
            std::vector<std::string> restored;
            for (const Value& line : lines) {
                // Each must be a line of this key, so the record cannot add anything else to the file.
                if (!line.is_string()) return bad();
                const auto& text = line.get_ref<const std::string&>();
                // A newline inside an entry would turn into an extra line when the file is joined
                // again. Comments and headers also fail here, because keyOf() returns "" for them.
                if (text.find('\n') != std::string::npos || keyOf(text) != key) return bad();
                restored.push_back(text);
            }
            restores.emplace_back(key, std::move(restored));
        }
        File file;
        if (!readFile(&file, error)) return false;
        if (!file.existed) {
            // Nothing of ours is left to undo.
            setError(error, nullptr);
            return true;
        }
        for (const auto& [key, lines] : restores) file.setKey(key, lines);
        // A flag missing from the record counts as true, so the group and the file are then kept,
        // not removed.
        const bool groupExisted = json::asBool(snapshot, "groupExisted").value_or(true);
        const bool fileExisted = json::asBool(snapshot, "fileExisted").value_or(true);
        if (!groupExisted) {
            auto [header, end] = file.group();
            // The group goes only if nothing but blank lines is left in it; a key added by another
            // program keeps it.
            const bool empty = header != std::string::npos &&
                               std::all_of(file.lines.begin() + static_cast<long>(header) + 1,
                                           file.lines.begin() + static_cast<long>(end), [](const std::string& l) { return isBlank(l); });
            if (empty) {
                file.lines.erase(file.lines.begin() + static_cast<long>(header), file.lines.begin() + static_cast<long>(end));
                // After the erase, `header` equals the line count only if the group came last. For
                // an original "[A]\nx=1" without a final newline, the separator sat at index 2 and
                // the header at 3. Erasing the group leaves three lines, popping the separator
                // leaves two, and the recorded finalNewline of false restores the exact bytes.
                if (header == file.lines.size()) {
                    // The group was added at the end of the file.
                    if (json::asBool(snapshot, "separatorAdded").value_or(false) && header > 0 &&
                        isBlank(file.lines[header - 1])) {
                        file.lines.pop_back();
                    }
                    file.finalNewline = json::asBool(snapshot, "finalNewline").value_or(true);
                }
            }
        }
        // Also true when no lines are left. If something else was written to the file since, it is
        // kept and saved below.
        if (!fileExisted && std::all_of(file.lines.begin(), file.lines.end(), [](const std::string& l) { return isBlank(l); })) {
            std::error_code ec;
            // For a symbolic link this is the target, so the file we created is removed and the
            // link stays.
            const std::filesystem::path made = settingsFile();
            std::filesystem::remove(made, ec);
            if (ec) return fail(error, DesktopProxyErrorCode::writeFailed, fmt::format("Unable to remove {}", made.string()));
            announceChange();
            setError(error, nullptr);
            return true;
        }
        if (!writeFile(file, error)) return false;
        setError(error, nullptr);
        return true;
    }
};

}  // namespace

std::unique_ptr<Backend> makeKdeBackend() { return std::make_unique<KdeBackend>(); }

}  // namespace platform::desktop_proxy_detail
