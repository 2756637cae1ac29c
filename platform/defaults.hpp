#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kvo.hpp"
#include "platform/value.hpp"

namespace platform {

// User defaults of one domain, kept in one JSON file. Reads give the stored value, else the
// registered one, else absent. Every change is written through at once (file 0600, folder created
// 0700), then observers of that key (the defaults key) are called on the changing thread.
class Defaults : public Observable {
public:
    // The program's own domain: setStandardFile's file, else the user defaults file of
    // mainBundleIdentifier(), fixed at first use.
    static Defaults& standard();
    // Chooses the file standard() returns from now on (the helper's local defaults).
    static void setStandardFile(std::filesystem::path path);
    // The one shared instance of a file, made at first request and kept for the life of the process.
    static Defaults& forFile(const std::filesystem::path& path);

    // A private instance; the file is read at first use.
    explicit Defaults(std::filesystem::path file);
    ~Defaults() override;

    const std::filesystem::path& file() const { return file_; }

    // Merges an object into the registration layer, which is never written.
    void registerDefaults(const Value& object);

    // Null when absent.
    Value objectForKey(std::string_view key) const;
    // bool; number ≠ 0; "yes"/"true" (any case) or a numeric text ≠ 0; else false.
    bool boolForKey(std::string_view key) const;
    // Numbers truncated, bool 0/1, strings by the lenient reading; else 0.
    int64_t integerForKey(std::string_view key) const;
    // Likewise; else 0.0.
    double doubleForKey(std::string_view key) const;
    // Strings; numbers as their text ("5002"; a bool as "1" or "0"); else none.
    std::optional<std::string> stringForKey(std::string_view key) const;
    // That type only, else none.
    std::optional<Value> arrayForKey(std::string_view key) const;
    std::optional<Value> dictionaryForKey(std::string_view key) const;

    // A null value removes the key.
    void setObject(std::string_view key, Value value);
    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, int64_t value);
    void setDouble(std::string_view key, double value);
    void setString(std::string_view key, std::string value);
    void removeObjectForKey(std::string_view key);
    // Several changes (a null value removes its key) written through in one go, when any changed.
    void setObjects(std::vector<std::pair<std::string, Value>> changes);

    // Reads the file again (changes by other processes are not watched).
    void reload();

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    Value lookup(std::string_view key) const;
    void loadLocked() const;
    void readLocked() const;
    void change(std::string_view key, Value value);
    // Stores the value under the held lock; true when the stored value changed.
    bool storeLocked(std::string_view key, Value value);
    void writeLocked();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable Value stored_ = Value::object();
    Value registered_ = Value::object();
};

}  // namespace platform
