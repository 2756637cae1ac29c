// GNOME and its relatives: org.gnome.system.proxy through GSettings. The password key is only ever
// cleared (while a user name of ours is in force), never given a value.
#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop_proxy_backend.hpp"

namespace platform::desktop_proxy_detail {

namespace {

// Turns one checked set of proxy settings into a list of GSettings writes, and can record, write
// and undo exactly those keys. snapshot() and write() both walk the list from changesFor(), so a
// key that is written is also one that gets recorded. The record is a JSON object of schema name,
// then key, then the value as GVariant text, or null for a key without a user value. Everything
// that touches GSettings goes through open() first, which fills the maps the other methods index.
// The key table drives the installation check, the opening of schemas and the vetting of a record.
constexpr char kProxySchema[] = "org.gnome.system.proxy";
constexpr char kHTTPSchema[] = "org.gnome.system.proxy.http";
constexpr char kHTTPSSchema[] = "org.gnome.system.proxy.https";
constexpr char kSOCKSSchema[] = "org.gnome.system.proxy.socks";

// Loops over `keys` must skip the null padding. A sixth key for one schema needs a larger array.
struct SchemaKeys {
    const char* schema;
    std::array<const char*, 5> keys;  // null-padded
};

// Every key the applier may write.
constexpr std::array<SchemaKeys, 4> kKeys{{
    {kProxySchema, {"mode", "ignore-hosts", nullptr, nullptr, nullptr}},
    {kHTTPSchema, {"host", "port", "use-authentication", "authentication-user", "authentication-password"}},
    {kHTTPSSchema, {"host", "port", nullptr, nullptr, nullptr}},
    {kSOCKSSchema, {"host", "port", nullptr, nullptr, nullptr}},
}};

// Each deleter gives up one reference. unique_ptr does not call its deleter for null, so failed
// lookups and absent values need no check here.
struct SchemaDeleter {
    void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};
struct ObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaDeleter>;
using SettingsPtr = std::unique_ptr<GSettings, ObjectDeleter>;
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

SchemaPtr lookupSchema(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return nullptr;
    // TRUE also searches the parent sources, so schemas installed system-wide are found behind a
    // user's own. The lookup returns a reference the caller owns, or null for an unknown id.
    return SchemaPtr(g_settings_schema_source_lookup(source, id, TRUE));
}

// One value to write: a key and its new value (floating until written).
struct Change {
    const char* schema;
    const char* key;
    // Every list entry has to be sunk and released by whoever walks the list, including entries
    // that are not written; destroying the vector frees none of them.
    GVariant* value;
};

std::vector<Change> changesFor(const DesktopProxySettings& s) {
    auto host = [](const std::optional<DesktopProxyEndpoint>& e) {
        return g_variant_new_string(e ? e->host.c_str() : "");
    };
    // GSettings wants the exact type of the key, which is a signed 32-bit integer for ports, so
    // the uint16_t is widened here.
    auto port = [](const std::optional<DesktopProxyEndpoint>& e) { return g_variant_new_int32(e ? e->port : 0); };
    const bool auth = s.http && !s.httpUsername.empty();
    std::vector<Change> changes{
        {kProxySchema, "mode", g_variant_new_string("manual")},
        {kHTTPSchema, "host", host(s.http)},
        {kHTTPSchema, "port", port(s.http)},
        {kHTTPSchema, "use-authentication", g_variant_new_boolean(auth)},
        {kHTTPSSchema, "host", host(s.https)},
        {kHTTPSSchema, "port", port(s.https)},
        {kSOCKSSchema, "host", host(s.socks)},
        {kSOCKSSchema, "port", port(s.socks)},
    };
    // Without a user name these two keys are neither written nor recorded; use-authentication is
    // simply set to false and the stored login stays untouched.
    if (auth) {
        changes.push_back({kHTTPSchema, "authentication-user", g_variant_new_string(s.httpUsername.c_str())});
        // A password kept for another proxy must not reach this one; programs ask for ours.
        changes.push_back({kHTTPSchema, "authentication-password", g_variant_new_string("")});
    }
    // An empty exceptions list clears ignore-hosts, while an absent one leaves the key out of the
    // changes. The strings are copied into the variant, so the pointer list only has to live until
    // the call returns; its length is passed, so it needs no null terminator.
    if (s.exceptions) {
        std::vector<const char*> list;
        for (const std::string& entry : *s.exceptions) list.push_back(entry.c_str());
        changes.push_back({kProxySchema, "ignore-hosts", g_variant_new_strv(list.data(), static_cast<gssize>(list.size()))});
    }
    return changes;
}

class GnomeBackend final : public Backend {
public:
    std::string_view name() const override { return "gnome"; }
    std::string describe() const override { return "GNOME (GSettings org.gnome.system.proxy)"; }

    std::optional<Value> snapshot(const DesktopProxySettings& settings, const Value& recorded,
                                  ErrorPtr* error) override {
        if (!open(error)) return std::nullopt;
        Value result = recorded.is_object() ? recorded : Value::object();
        for (Change& change : changesFor(settings)) {
            // Only the schema and key names matter here. The new value is freed at once, ahead of
            // the `continue` below, so that it cannot leak.
            g_variant_unref(g_variant_ref_sink(change.value));
            Value& schema = result[change.schema];
            if (!schema.is_object()) schema = Value::object();
            // The first recorded value wins. If mode was 'none' before the first apply, a second
            // apply finds our 'manual' but keeps 'none' in the record.
            if (schema.contains(change.key)) continue;
            // null: the key is at its default and is reset on restore.
            VariantPtr user(g_settings_get_user_value(settings_.at(change.schema).get(), change.key));
            if (user) {
                // Printed without type annotations, since putBack() parses the text against the
                // type of the key. A string keeps its quotes, as in 'none', and a port is plain
                // digits.
                gchar* text = g_variant_print(user.get(), FALSE);
                schema[change.key] = std::string(text);
                g_free(text);
            } else {
                schema[change.key] = nullptr;
            }
        }
        return result;
    }

    bool write(const DesktopProxySettings& settings, ErrorPtr* error) override {
        if (!open(error)) return false;
        std::vector<Change> changes = changesFor(settings);
        bool ok = true;
        for (Change& change : changes) {
            VariantPtr value(g_variant_ref_sink(change.value));
            // After a refusal nothing more is written, but the loop goes on so that the remaining
            // floating values are still released. Values already written stay; undoing them is
            // left to the record.
            if (!ok) continue;
            GSettings* target = settings_.at(change.schema).get();
            if (!g_settings_is_writable(target, change.key) || !g_settings_set_value(target, change.key, value.get())) {
                ok = fail(error, DesktopProxyErrorCode::writeFailed,
                          fmt::format("The desktop refused the proxy setting {} {}", change.schema, change.key));
            }
        }
        // GSettings hands writes to its store asynchronously. Syncing waits for them, so they are
        // not lost if the process ends soon afterwards; it also runs after a partial failure.
        g_settings_sync();
        if (ok) setError(error, nullptr);
        return ok;
    }

    // Works in two passes: the first turns the whole record into a list of typed values, the
    // second writes them. Any bad entry returns before the second pass starts.
    bool putBack(const Value& snapshot, ErrorPtr* error) override {
        if (!open(error)) return false;
        if (!snapshot.is_object()) return fail(error, DesktopProxyErrorCode::badRecord, "The GNOME proxy record is damaged");
        // Check every value first, so a damaged record changes nothing.
        struct Restore {
            // Borrowed from settings_, which outlives this list.
            GSettings* settings;
            std::string key;
            VariantPtr value;  // null: reset
        };
        std::vector<Restore> restores;
        for (const auto& [schemaName, keys] : snapshot.items()) {
            auto found = settings_.find(schemaName);
            if (found == settings_.end() || !keys.is_object()) {
                return fail(error, DesktopProxyErrorCode::badRecord,
                            fmt::format("The GNOME proxy record names an unknown schema"));
            }
            for (const auto& [key, text] : keys.items()) {
                // This test has to come before the key lookup below, because GIO treats asking a
                // schema for a key it lacks as a fatal programming error.
                if (!known(schemaName, key) || !(text.is_null() || text.is_string())) {
                    return fail(error, DesktopProxyErrorCode::badRecord,
                                fmt::format("The GNOME proxy record holds a bad value for {} {}", schemaName, key));
                }
                Restore restore{found->second.get(), key, nullptr};
                if (text.is_string()) {
                    GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(schemas_.at(schemaName).get(), key.c_str());
                    const GVariantType* type = g_settings_schema_key_get_value_type(schemaKey);
                    GError* parseError = nullptr;
                    GVariant* value = g_variant_parse(type, text.get_ref<const std::string&>().c_str(), nullptr,
                                                      nullptr, &parseError);
                    // Text can parse as the right type and still be unacceptable, such as a mode
                    // string that is not one of the schema's choices. The range check needs a
                    // value of the key's type, which parsing against `type` guarantees.
                    const bool inRange = value != nullptr && g_settings_schema_key_range_check(schemaKey, value);
                    g_settings_schema_key_unref(schemaKey);
                    if (parseError != nullptr) g_error_free(parseError);
                    if (!inRange) {
                        if (value != nullptr) g_variant_unref(value);
                        return fail(error, DesktopProxyErrorCode::badRecord,
                                    fmt::format("The GNOME proxy record holds a bad value for {} {}", schemaName, key));
                    }
                    restore.value.reset(g_variant_ref_sink(value));
                }
                restores.push_back(std::move(restore));
            }
        }
        // Unlike write(), this pass carries on after a refusal, so one locked key does not keep
        // the others from being restored. The result is still false.
        bool ok = true;
        for (Restore& restore : restores) {
            if (!g_settings_is_writable(restore.settings, restore.key.c_str())) {
                ok = fail(error, DesktopProxyErrorCode::writeFailed,
                          fmt::format("The desktop refused to restore the proxy setting {}", restore.key));
                continue;
            }
            if (restore.value) {
                if (!g_settings_set_value(restore.settings, restore.key.c_str(), restore.value.get())) {
                    ok = fail(error, DesktopProxyErrorCode::writeFailed,
                              fmt::format("The desktop refused to restore the proxy setting {}", restore.key));
                }
            } else {
                // Resetting drops the user value, so the key follows the schema default again.
                // Writing the default out would pin it as a user choice.
                g_settings_reset(restore.settings, restore.key.c_str());
            }
        }
        g_settings_sync();
        if (ok) setError(error, nullptr);
        return ok;
    }

private:
    static bool known(const std::string& schema, const std::string& key) {
        for (const SchemaKeys& entry : kKeys) {
            if (schema != entry.schema) continue;
            for (const char* name : entry.keys) {
                if (name != nullptr && key == name) return true;
            }
        }
        return false;
    }

    // Opens the four schemas once; a missing schema or key is an error, never an abort of GIO.
    bool open(ErrorPtr* error) {
        // settings_ doubles as the "already open" flag. It is filled only after the full schema
        // check, so a failed attempt leaves it empty and the next call tries again.
        if (!settings_.empty()) return true;
        if (!gnomeProxySchemaInstalled()) {
            return fail(error, DesktopProxyErrorCode::backendUnavailable,
                        "The GNOME proxy settings schema (org.gnome.system.proxy) is not installed");
        }
        for (const SchemaKeys& entry : kKeys) {
            SchemaPtr schema = lookupSchema(entry.schema);
            // The null arguments select the default store and the path given by the schema itself.
            // The settings object takes its own reference, and the schema is moved into its map
            // only after this use.
            settings_.emplace(entry.schema, SettingsPtr(g_settings_new_full(schema.get(), nullptr, nullptr)));
            schemas_.emplace(entry.schema, std::move(schema));
        }
        return true;
    }

    // Kept beside the settings objects because putBack() needs the schemas for the value types and
    // ranges of recorded text.
    std::map<std::string, SchemaPtr, std::less<>> schemas_;
    std::map<std::string, SettingsPtr, std::less<>> settings_;
};

}  // namespace

std::unique_ptr<Backend> makeGnomeBackend() { return std::make_unique<GnomeBackend>(); }

}  // namespace platform::desktop_proxy_detail

namespace platform {

// True only if every key in the table exists, not merely the schemas. open() relies on this, since
// GIO aborts the process on an unknown schema or key.
bool gnomeProxySchemaInstalled() {
    for (const auto& entry : desktop_proxy_detail::kKeys) {
        auto schema = desktop_proxy_detail::lookupSchema(entry.schema);
        if (!schema) return false;
        for (const char* key : entry.keys) {
            if (key != nullptr && !g_settings_schema_has_key(schema.get(), key)) return false;
        }
    }
    return true;
}

}  // namespace platform
