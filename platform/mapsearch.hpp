#pragma once

// The offline place search: a gazetteer of cities and countries (resources/places.json), completions
// of a typed fragment and the look-up of a chosen title. Answers arrive on the main queue.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/placemark.hpp"

namespace platform {

// A suggestion for a typed fragment; only the title is shown and searched.
struct SearchCompletion {
    std::string title;
    std::string subtitle;
    bool operator==(const SearchCompletion& other) const = default;
};

struct MapItem {
    Placemark placemark;
};

namespace mapsearch {

inline constexpr std::string_view kErrorDomain{"platform.mapsearch"};
inline constexpr int64_t kErrorNoPlaces = 4;

// The largest gazetteer file read.
inline constexpr uint64_t kMaxGazetteerBytes = 4u << 20;

struct Place {
    std::string name;
    std::string icc;  // lower case
    double latitude = 0;
    double longitude = 0;
    bool isCountry = false;
    std::string title;           // "<name>, <country name>" for a city, the name for a country
    std::string foldedName;      // the folded words of the name, joined by single spaces
    std::string foldedTitle;     // fold(title)
    std::vector<std::string> words;  // the folded words of "<name> <country name>"

    Placemark placemark() const;
};

class Gazetteer {
public:
    // Never null. A file that cannot be read or is not a JSON array gives an empty gazetteer with
    // error() set; entries of the wrong form are skipped.
    static std::shared_ptr<const Gazetteer> load(const std::filesystem::path& file);
    // <resources>/places.json, loaded once per process.
    static std::shared_ptr<const Gazetteer> shared();

    const std::vector<Place>& places() const { return places_; }
    const ErrorPtr& error() const { return error_; }

private:
    std::vector<Place> places_;
    ErrorPtr error_;
};

// ASCII letters to lower case and the Latin letters with diacritics of Latin-1 and Latin Extended-A to
// their lower-case base letters ("São" → "sao", "Łódź" → "lodz"); other text as it stands.
std::string fold(std::string_view text);
// The folded words of the text: runs of anything but ASCII spaces and punctuation.
std::vector<std::string> words(std::string_view text);

// The places matching the query, best first: every query word must start some word of the place.
// Ranked: name equal to the query, name starting with it, the rest; cities before countries; shorter
// names first; then by name. An empty query matches nothing.
std::vector<const Place*> match(const Gazetteer& gazetteer, std::string_view query, size_t limit = 8);
std::vector<SearchCompletion> complete(const Gazetteer& gazetteer, std::string_view query, size_t limit = 8);
// The first place whose title equals the query (folded), else the best match; none when nothing matches.
const Place* resolve(const Gazetteer& gazetteer, std::string_view query);

}  // namespace mapsearch

class LocalSearchCompleter;

class LocalSearchCompleterDelegate {
public:
    virtual ~LocalSearchCompleterDelegate() = default;
    virtual void completerDidUpdateResults(LocalSearchCompleter& completer) = 0;
    virtual void completerDidFailWithError(LocalSearchCompleter& completer, ErrorPtr error) = 0;
};

// Completes a query fragment; the delegate hears of the results on a later turn of the main queue,
// never during setQueryFragment. Main thread only. A completer destroyed first is never called back.
class LocalSearchCompleter {
public:
    explicit LocalSearchCompleter(std::shared_ptr<const mapsearch::Gazetteer> gazetteer = nullptr);
    ~LocalSearchCompleter();
    LocalSearchCompleter(const LocalSearchCompleter&) = delete;
    LocalSearchCompleter& operator=(const LocalSearchCompleter&) = delete;

    void setDelegate(LocalSearchCompleterDelegate* delegate) { delegate_ = delegate; }
    void setQueryFragment(std::string fragment);
    const std::string& queryFragment() const { return fragment_; }
    const std::vector<SearchCompletion>& results() const { return results_; }

private:
    std::shared_ptr<const mapsearch::Gazetteer> gazetteer_;
    LocalSearchCompleterDelegate* delegate_ = nullptr;
    std::string fragment_;
    std::vector<SearchCompletion> results_;
    std::shared_ptr<LocalSearchCompleter*> self_;
};

// Resolves a natural-language query (a completion's title) to map items; the callback runs on a
// later turn of the main queue with the items, or none and the error (kErrorDomain, kErrorNoPlaces
// when nothing matches; the load error when the gazetteer cannot be read).
class LocalSearch {
public:
    using Callback = std::function<void(std::vector<MapItem>, ErrorPtr)>;
    static void start(std::string naturalLanguageQuery, Callback callback,
                      std::shared_ptr<const mapsearch::Gazetteer> gazetteer = nullptr);
};

}  // namespace platform
