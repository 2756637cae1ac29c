#pragma once

// The country table, read once from the resource countries.json.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The folder of the flag resources; a flag is <folder>/<flagResourceName()>.
inline constexpr char kTWKFlagResourceSubdirectory[] = "flags";

class TWKCountry;
using TWKCountryPtr = std::shared_ptr<const TWKCountry>;

class TWKCountry {
public:
    TWKCountry(std::string icc, std::optional<std::string> flagEmoji, double latitude, double longitude,
               std::string name);

    // The shared table's country of that code (any case), or none.
    static TWKCountryPtr countryWithICC(const std::optional<std::string>& icc);

    const std::string& icc() const { return icc_; }  // lower case
    const std::optional<std::string>& flagEmoji() const { return flagEmoji_; }
    double latitude() const { return latitude_; }
    double longitude() const { return longitude_; }
    const std::string& name() const { return name_; }

    // The flag's resource name: the lower-case code.
    std::string flagResourceName() const { return icc_; }
    // "<TWKCountry: 0x…> France (fr)"
    std::string description() const;

private:
    std::string icc_;
    std::optional<std::string> flagEmoji_;
    double latitude_;
    double longitude_;
    std::string name_;
};

// Read-only after construction; any thread.
class TWKCountryCollection {
public:
    // The table of resourcesDir()/countries.json, made once.
    static const TWKCountryCollection& sharedCountryCollection();

    // The table of a file; a missing or unreadable file gives an empty table and one ERROR line.
    explicit TWKCountryCollection(const std::filesystem::path& file);

    TWKCountryPtr countryWithICC(const std::optional<std::string>& icc) const;

    const std::vector<std::string>& countryCodes() const { return countryCodesSortedICC_; }
    const std::vector<std::string>& countryCodesSortedICC() const { return countryCodesSortedICC_; }
    const std::vector<std::string>& countryCodesSortedName() const { return countryCodesSortedName_; }
    const std::map<std::string, TWKCountryPtr, std::less<>>& countriesDict() const { return countriesDict_; }

private:
    std::map<std::string, TWKCountryPtr, std::less<>> countriesDict_;
    std::vector<std::string> countryCodesSortedICC_;
    std::vector<std::string> countryCodesSortedName_;
};
