/*
 * Loads the country table from a JSON file, checks and normalizes each entry, and answers lookups
 * by two-letter code. The collection's constructor does all the work: it fills the map keyed by
 * lower-case code, then derives two code lists from it, one in code order and one in name order.
 * Nothing changes afterwards, so lookups need no lock. The static TWKCountry::countryWithICC goes
 * through the shared collection, which is loaded on first use.
 */
#include "core/TWKCountry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/error.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/value.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr int32_t kLevelError = 8;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Works on ASCII alone and ignores the locale, so keys come out the same on every machine: 'F' is
// 70, and 70 - 65 + 97 = 102 is 'f'. Bytes of multi-byte UTF-8 characters pass unchanged.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A flag's resource name becomes part of a file path: only two ASCII letters are a code.
bool isCountryCode(const std::string& text) {
    // The size counts bytes: a single "é" is two bytes in UTF-8 and passes the first test, but
    // fails the letter tests.
    return text.size() == 2 && isAsciiLetter(text[0]) && isAsciiLetter(text[1]);
}

// Latitude and longitude are kept with the precision of a 32-bit float.
double narrowed(const platform::Value& entry, std::string_view key) {
    // A missing number becomes 0.0 and cannot be told from a real zero. 48.8566 comes back as
    // about 48.8566017.
    return static_cast<double>(static_cast<float>(platform::json::asDouble(entry, key).value_or(0.0)));
}

}  // namespace

// Lowering the code here makes it an invariant of the object; the map keys and the flag resource
// names both rely on it.
TWKCountry::TWKCountry(std::string icc, std::optional<std::string> flagEmoji, double latitude, double longitude,
                       std::string name)
    : icc_(asciiLower(std::move(icc))), flagEmoji_(std::move(flagEmoji)), latitude_(latitude),
      longitude_(longitude), name_(std::move(name)) {}

TWKCountryPtr TWKCountry::countryWithICC(const std::optional<std::string>& icc) {
    return TWKCountryCollection::sharedCountryCollection().countryWithICC(icc);
}

std::string TWKCountry::description() const {
    return fmt::format("{} {} ({})", platform::baseDescription("TWKCountry", this), name_, icc_);
}

const TWKCountryCollection& TWKCountryCollection::sharedCountryCollection() {
    // Never deleted, so references to the table stay valid until the process ends.
    static const TWKCountryCollection* shared =
        new TWKCountryCollection(platform::paths::resourcesDir() / "countries.json");
    return *shared;
}

TWKCountryCollection::TWKCountryCollection(const std::filesystem::path& file) {
    platform::ErrorPtr error;
    std::optional<platform::Bytes> bytes = platform::fs::readFile(file, &error);
    if (!bytes) {
        QVLog(kLevelError, "Unable to load countries.json: {}",
              error ? error->localizedDescription() : std::string("unreadable file"));
        // Leaving early keeps the map and both lists empty; later lookups then return null.
        return;
    }
    std::optional<platform::Value> root = platform::json::parse(*bytes, &error);
    if (!root) {
        QVLog(kLevelError, "Unable to load countries.json: {}",
              error ? error->localizedDescription() : std::string("not JSON"));
        return;
    }
    if (platform::json::asObject(*root) == nullptr) {
        QVLog(kLevelError, "Unable to load countries.json: {}", "the top level is not a JSON object");
        return;
    }

    // The outer key appears only in log lines. An entry is filed under its "icc", so "France":
    // {"icc": "FR"} is found as "fr".
    for (const auto& [key, entry] : root->items()) {
        const std::string icc = platform::json::asString(entry, "icc").value_or("");
        // A bad entry costs only itself; the loop goes on with the rest.
        if (!isCountryCode(icc)) {
            const platform::Value* given = platform::json::find(entry, "icc");
            if (given != nullptr) {
                QVLog(kLevelError, "Skipping country \"{}\" of countries.json: \"icc\" {} is not a two-letter code",
                      key, platform::json::dump(*given));
            } else {
                QVLog(kLevelError, "Skipping country \"{}\" of countries.json: no \"icc\"", key);
            }
            continue;
        }
        auto country = std::make_shared<const TWKCountry>(
            icc, platform::json::asString(entry, "emoji"), narrowed(entry, "latitude"), narrowed(entry, "longitude"),
            platform::json::asString(entry, "name").value_or(""));
        // std::move is only a cast here, so the key is still read from a live object before the
        // assignment takes the pointer. Codes that differ only in case share a key, and the later
        // entry replaces the earlier.
        countriesDict_[country->icc()] = std::move(country);
    }

    // Plain pointers are enough: the map owns the countries and no longer changes while they are
    // sorted.
    std::vector<const TWKCountry*> countries;
    countries.reserve(countriesDict_.size());
    for (const auto& [code, country] : countriesDict_) countries.push_back(country.get());
    // Plain byte order of the UTF-8 texts: accented initials sort after A to Z.
    std::sort(countries.begin(), countries.end(),
              [](const TWKCountry* a, const TWKCountry* b) { return a->icc() < b->icc(); });
    // Must run before the next sort, which reorders the same vector by name.
    for (const TWKCountry* country : countries) countryCodesSortedICC_.push_back(country->icc());
    // Stable, so countries with equal names, such as several without any, keep their code order.
    std::stable_sort(countries.begin(), countries.end(), [](const TWKCountry* a, const TWKCountry* b) {
        return a->name() < b->name();
    });
    for (const TWKCountry* country : countries) countryCodesSortedName_.push_back(country->icc());
}

TWKCountryPtr TWKCountryCollection::countryWithICC(const std::optional<std::string>& icc) const {
    if (!icc) return nullptr;
    // Keys are lower case, so "FR" and "Fr" both find "fr". Text that is no code is simply not
    // found, and find adds nothing to the map.
    auto it = countriesDict_.find(asciiLower(*icc));
    return it != countriesDict_.end() ? it->second : nullptr;
}
