/*
 * Keeps settings in a JSON file per Defaults object, layered over registered values that live only
 * in memory. Getters go through lookup, which loads the file on first use and prefers the stored
 * layer. Setters go through change or setObjects, which announce the change, store and write under
 * the instance mutex, then announce again once it is released. Methods ending in Locked expect the
 * caller to hold that mutex. A process-wide table gives callers of forFile one shared instance per
 * normalized path.
 */
#include "platform/defaults.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace platform {

namespace stdfs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// The mutex guards both the chosen standard file and the table. Entries are not erased and each
// sits behind a unique_ptr, so references handed out by forFile stay valid while the map grows.
struct Shared {
    std::mutex mutex;
    std::optional<stdfs::path> standardFile;
    std::map<stdfs::path, std::unique_ptr<Defaults>> instances;
};

Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

// Different spellings must meet in one instance: from /a, both "p.json" and "./p.json" become
// /a/p.json. This is textual only, so a symbolic link and its target get separate instances.
stdfs::path instanceKey(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

std::string numberText(const Value& v) {
    // Unsigned is tested first so that a value above 9223372036854775807 is printed from a
    // uint64_t rather than read as signed.
    if (v.is_number_unsigned()) return fmt::format("{}", v.get<uint64_t>());
    if (v.is_number_integer()) return fmt::format("{}", v.get<int64_t>());
    return fmt::format("{}", v.get<double>());
}

}  // namespace

Defaults& Defaults::standard() {
    stdfs::path file;
    {
        Shared& s = shared();
        std::lock_guard guard(s.mutex);
        if (!s.standardFile) s.standardFile = paths::userDefaultsFile(mainBundleIdentifier());
        file = *s.standardFile;
    }
    // Called after the block has released the table's mutex, because forFile locks the same
    // non-recursive mutex.
    return forFile(file);
}

// References that standard() returned earlier still point to the old file's instance.
void Defaults::setStandardFile(stdfs::path path) {
    Shared& s = shared();
    std::lock_guard guard(s.mutex);
    s.standardFile = std::move(path);
}

Defaults& Defaults::forFile(const stdfs::path& path) {
    Shared& s = shared();
    stdfs::path key = instanceKey(path);
    std::lock_guard guard(s.mutex);
    auto& slot = s.instances[key];
    if (!slot) slot = std::make_unique<Defaults>(key);
    return *slot;
}

Defaults::Defaults(stdfs::path file) : file_(std::move(file)) {}

Defaults::~Defaults() = default;

void Defaults::readLocked() const {
    // Starting from an empty object means every early return below leaves something storeLocked
    // can index by key.
    stored_ = Value::object();
    ErrorPtr error;
    auto bytes = fs::readFile(file_, fs::kReadFileDefaultLimit, &error);
    if (bytes) {
        auto value = json::parse(std::span<const uint8_t>(*bytes), nullptr);
        if (value && value->is_object()) {
            stored_ = std::move(*value);
            return;
        }
    } else if (isError(error, kPOSIXErrorDomain, ENOENT)) {
        // A missing file is the ordinary first run, so nothing is logged.
        return;
    } else if (!isError(error, kPOSIXErrorDomain, EFBIG)) {
        consoleLog(fmt::format("Defaults: cannot read {}: {}", file_.string(),
                               error ? error->localizedDescription() : ""));
        return;
    }
    // Not a JSON object: keep it under another name rather than overwrite it with the next change.
    ErrorPtr moveError;
    if (auto aside = fs::moveAside(file_, &moveError)) {
        consoleLog(fmt::format("Defaults: {} is not a JSON object; moved aside to {}", file_.string(),
                               aside->string()));
    } else {
        consoleLog(fmt::format("Defaults: {} is not a JSON object and could not be moved aside: {}", file_.string(),
                               moveError ? moveError->localizedDescription() : ""));
    }
}

// loaded_ is set even when the read failed, so a broken file is logged once and not at every
// getter.
void Defaults::loadLocked() const {
    if (loaded_) return;
    readLocked();
    loaded_ = true;
}

void Defaults::reload() {
    std::lock_guard guard(mutex_);
    readLocked();
    loaded_ = true;
}

void Defaults::registerDefaults(const Value& object) {
    if (!object.is_object()) return;
    std::lock_guard guard(mutex_);
    // A key registered again takes the newer value; registered keys not named in this object stay.
    for (const auto& [key, value] : object.items()) registered_[key] = value;
}

// Returns a copy, since a pointer into either layer could dangle once the lock is released. A
// stored false or 0 still hides the registered value.
Value Defaults::lookup(std::string_view key) const {
    std::lock_guard guard(mutex_);
    loadLocked();
    if (const Value* v = json::find(stored_, key)) return *v;
    if (const Value* v = json::find(registered_, key)) return *v;
    return Value();
}

Value Defaults::objectForKey(std::string_view key) const { return lookup(key); }

bool Defaults::boolForKey(std::string_view key) const { return json::asBool(lookup(key)).value_or(false); }

int64_t Defaults::integerForKey(std::string_view key) const { return json::asInt(lookup(key)).value_or(0); }

double Defaults::doubleForKey(std::string_view key) const { return json::asDouble(lookup(key)).value_or(0.0); }

std::optional<std::string> Defaults::stringForKey(std::string_view key) const {
    Value v = lookup(key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
    if (v.is_number()) return numberText(v);
    return std::nullopt;
}

std::optional<Value> Defaults::arrayForKey(std::string_view key) const {
    Value v = lookup(key);
    if (!v.is_array()) return std::nullopt;
    return v;
}

std::optional<Value> Defaults::dictionaryForKey(std::string_view key) const {
    Value v = lookup(key);
    if (!v.is_object()) return std::nullopt;
    return v;
}

bool Defaults::storeLocked(std::string_view key, Value value) {
    // Setting the stored value again (same JSON text, so an integer never stands for a double), or
    // removing an absent key, changes nothing.
    const Value* current = json::find(stored_, key);
    // Must be worked out before the store below, which moves value and changes what current points
    // to. Storing 5 over 5 gives equal texts and counts as no change; so does a null for an absent
    // key.
    const bool same = value.is_null() ? current == nullptr : current != nullptr && json::dump(*current) == json::dump(value);
    if (value.is_null()) {
        stored_.erase(std::string(key));
    } else {
        stored_[std::string(key)] = std::move(value);
    }
    return !same;
}

// A failed write is only logged: the new value stays in memory and is tried again with the next
// write.
void Defaults::writeLocked() {
    ErrorPtr error;
    if (!fs::createDirectories(file_.parent_path(), kFolderMode, &error) ||
        !fs::writeJSONAtomically(file_, stored_, kFileMode, &error)) {
        consoleLog(fmt::format("Defaults: cannot write {}: {}", file_.string(), error ? error->localizedDescription() : ""));
    }
}

// Both notifications run outside mutex_, because an observer may call a getter on this object and
// would deadlock on it.
void Defaults::change(std::string_view key, Value value) {
    willChange(key);
    {
        std::lock_guard guard(mutex_);
        loadLocked();
        const bool changed = storeLocked(key, std::move(value));
        // A file that has disappeared is written again even when the value is the same.
        if (changed || ::access(file_.c_str(), F_OK) != 0) writeLocked();
    }
    didChange(key);
}

void Defaults::setObjects(std::vector<std::pair<std::string, Value>> changes) {
    if (changes.empty()) return;
    for (const auto& [key, value] : changes) willChange(key);
    {
        std::lock_guard guard(mutex_);
        loadLocked();
        bool changed = false;
        // storeLocked stands left of the || so that it runs for each entry; the other way round,
        // the first change would short-circuit the rest away.
        for (auto& [key, value] : changes) changed = storeLocked(key, std::move(value)) || changed;
        if (changed || ::access(file_.c_str(), F_OK) != 0) writeLocked();
    }
    // Closing in reverse nests the pairs: will a, will b, did b, did a. Only the values were moved
    // out above, so the keys are still intact.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) didChange(it->first);
}

void Defaults::setObject(std::string_view key, Value value) { change(key, std::move(value)); }
void Defaults::setBool(std::string_view key, bool value) { change(key, Value(value)); }
void Defaults::setInteger(std::string_view key, int64_t value) { change(key, Value(value)); }
void Defaults::setDouble(std::string_view key, double value) { change(key, Value(value)); }
void Defaults::setString(std::string_view key, std::string value) { change(key, Value(std::move(value))); }
void Defaults::removeObjectForKey(std::string_view key) { change(key, Value()); }

std::any Defaults::valueForKey(std::string_view key) const {
    Value v = lookup(key);
    // An absent key gives an empty any rather than one holding a null Value.
    if (v.is_null()) return {};
    return v;
}

}  // namespace platform
