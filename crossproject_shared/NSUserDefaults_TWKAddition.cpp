/*
 * Keeps a placemark in the user defaults as a plain value and turns it back when read. Both
 * directions go through Placemark::fromValue, so the writer refuses what the reader could not
 * restore.
 */
#include "crossproject_shared/NSUserDefaults_TWKAddition.hpp"

#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"

namespace NSUserDefaults_TWKAddition {

std::optional<platform::Placemark> placemarkForKey(platform::Defaults& self, std::string_view key) {
    platform::Value stored = self.objectForKey(key);
    if (stored.is_null()) return std::nullopt;
    platform::ErrorPtr error;
    auto placemark = platform::Placemark::fromValue(stored, &error);
    if (!placemark) {
        QVLog(8, "Placemark unarchive failed with {}", error);
        return std::nullopt;
    }
    return placemark;
}

void setPlacemark(platform::Defaults& self, const platform::Placemark* placemark, std::string_view key) {
    if (placemark == nullptr) {
        self.removeObjectForKey(key);
        return;
    }
    // Only what reads back is stored.
    platform::Value value = placemark->toValue();
    platform::ErrorPtr error;
    if (!platform::Placemark::fromValue(value, &error)) {
        QVLog(8, "Placemark archive failed with {}", error);
        // Removing the key keeps an earlier place from being read back as if it were the new one.
        self.removeObjectForKey(key);
        return;
    }
    self.setObject(key, std::move(value));
}

}  // namespace NSUserDefaults_TWKAddition
