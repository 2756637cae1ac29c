/*
 * Searches a list of places read from a JSON file. Loading computes folded names, titles and word
 * lists once, so that a query, folded by the same functions, needs only plain string comparisons.
 * match() filters and ranks, complete() turns its hits into titles, and resolve() leads from such
 * a title back to a place. The completer and the one-shot search run these on the main queue and
 * test the gazetteer's error() before using its places.
 */
#include "platform/mapsearch.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/value.hpp"

namespace platform {
namespace mapsearch {

namespace {

// Base letters of U+00C0..U+017F; null for code points that are no letter with a base.
struct FoldRange {
    // Both bounds are inclusive.
    char32_t first;
    char32_t last;
    const char* base;
};

// U+00D7 and U+00F7, the multiplication and division signs, are left out and so stay as they are.
// The ranges do not overlap, so their order has no effect on the result.
constexpr FoldRange kFoldRanges[] = {
    {0xC0, 0xC5, "a"},   {0xC6, 0xC6, "ae"},  {0xC7, 0xC7, "c"},   {0xC8, 0xCB, "e"},   {0xCC, 0xCF, "i"},
    {0xD0, 0xD0, "d"},   {0xD1, 0xD1, "n"},   {0xD2, 0xD6, "o"},   {0xD8, 0xD8, "o"},   {0xD9, 0xDC, "u"},
    {0xDD, 0xDD, "y"},   {0xDE, 0xDE, "th"},  {0xDF, 0xDF, "ss"},  {0xE0, 0xE5, "a"},   {0xE6, 0xE6, "ae"},
    {0xE7, 0xE7, "c"},   {0xE8, 0xEB, "e"},   {0xEC, 0xEF, "i"},   {0xF0, 0xF0, "d"},   {0xF1, 0xF1, "n"},
    {0xF2, 0xF6, "o"},   {0xF8, 0xF8, "o"},   {0xF9, 0xFC, "u"},   {0xFD, 0xFD, "y"},   {0xFE, 0xFE, "th"},
    {0xFF, 0xFF, "y"},   {0x100, 0x105, "a"}, {0x106, 0x10D, "c"}, {0x10E, 0x111, "d"}, {0x112, 0x11B, "e"},
    {0x11C, 0x123, "g"}, {0x124, 0x127, "h"}, {0x128, 0x131, "i"}, {0x132, 0x133, "ij"}, {0x134, 0x135, "j"},
    {0x136, 0x138, "k"}, {0x139, 0x142, "l"}, {0x143, 0x14B, "n"}, {0x14C, 0x151, "o"}, {0x152, 0x153, "oe"},
    {0x154, 0x159, "r"}, {0x15A, 0x161, "s"}, {0x162, 0x167, "t"}, {0x168, 0x173, "u"}, {0x174, 0x175, "w"},
    {0x176, 0x178, "y"}, {0x179, 0x17E, "z"}, {0x17F, 0x17F, "s"},
};

const char* foldedLetter(char32_t c) {
    for (const FoldRange& r : kFoldRanges) {
        if (c >= r.first && c <= r.last) return r.base;
    }
    return nullptr;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when it is not a valid two- or
// three-byte sequence (the byte is then kept as it stands).
size_t decode(std::string_view text, size_t i, char32_t& out) {
    // Only two-byte sequences are decoded, which reach U+07FF and so cover the whole fold table.
    // The bytes C5 81 give (0x05 << 6) | 0x01 = 0x141, folded to "l". For longer sequences the
    // result is 0.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size()) {
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        if ((b1 & 0xC0) != 0x80) return 0;
        out = (char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F);
        // Refuses overlong forms: C1 81 would give 0x41, an ASCII letter in two bytes.
        return out >= 0x80 ? 2 : 0;
    }
    return 0;
}

bool isSeparator(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of multi-byte characters count as word content, so a character is never split between
    // two words.
    if (u >= 0x80) return false;
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
}

// Falls back to the code in capitals when the list names no such country: "fr" becomes "FR".
std::string countryTitle(const std::map<std::string, std::string>& countries, const std::string& icc) {
    auto it = countries.find(icc);
    if (it != countries.end()) return it->second;
    std::string upper = icc;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return upper;
}

}  // namespace

std::string fold(std::string_view text) {
    std::string out;
    // Enough for the whole result: a two-byte letter folds to one or two bytes, and everything
    // else keeps its length.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c + 32));
            ++i;
            continue;
        }
        char32_t cp = 0;
        if (size_t n = decode(text, i, cp); n != 0) {
            if (const char* base = foldedLetter(cp)) {
                out += base;
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
            continue;
        }
        // Longer or malformed sequences pass through here byte by byte. Their continuation bytes
        // also decode to 0, so the text comes out unchanged.
        out.push_back(c);
        ++i;
    }
    return out;
}

std::vector<std::string> words(std::string_view text) {
    const std::string folded = fold(text);
    std::vector<std::string> out;
    std::string current;
    for (char c : folded) {
        if (isSeparator(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before reuse.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

Placemark Place::placemark() const {
    Placemark p;
    p.name = name;
    // A country has no locality; its name appears only in name.
    if (!isCountry) p.locality = name;
    p.isoCountryCode = icc;
    for (char& c : p.isoCountryCode) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    p.latitude = latitude;
    p.longitude = longitude;
    return p;
}

// Works in two passes, because a city's title needs its country's name and the country may come
// later in the file. Failures are stored in error_ of the returned object, so callers must look
// there.
std::shared_ptr<const Gazetteer> Gazetteer::load(const std::filesystem::path& file) {
    auto g = std::make_shared<Gazetteer>();
    ErrorPtr error;
    std::optional<Bytes> bytes = fs::readFile(file, kMaxGazetteerBytes, &error);
    if (!bytes) {
        g->error_ = error ? error : makeError(std::string(kErrorDomain), 1, "Unable to read " + file.string());
        return g;
    }
    std::optional<Value> root = json::parse(std::span<const uint8_t>(*bytes), &error);
    const Value* array = root ? json::asArray(*root) : nullptr;
    if (array == nullptr) {
        g->error_ = error ? error : makeError(std::string(kErrorDomain), 2, file.string() + " is not a list of places");
        return g;
    }

    struct Raw {
        std::string name, icc;
        double lat, lon;
        bool country;
    };
    std::vector<Raw> raws;
    std::map<std::string, std::string> countries;
    for (const Value& entry : *array) {
        std::optional<std::string> name = json::asString(entry, "name");
        std::optional<std::string> icc = json::asString(entry, "icc");
        std::optional<double> lat = json::asDouble(entry, "lat");
        std::optional<double> lon = json::asDouble(entry, "lon");
        std::optional<std::string> kind = json::asString(entry, "kind");
        if (!name || name->empty() || name->size() > 256 || !utf8::isValid(*name)) continue;
        if (!icc || icc->size() != 2 || !std::all_of(icc->begin(), icc->end(), [](char c) {
                return c >= 'a' && c <= 'z';
            }))
            continue;
        // Written as negated range tests so that NaN is rejected too.
        if (!lat || !lon || !(*lat >= -90 && *lat <= 90) || !(*lon >= -180 && *lon <= 180)) continue;
        if (!kind || (*kind != "city" && *kind != "country")) continue;
        const bool country = *kind == "country";
        // emplace keeps the first name listed for a code. It must run before the moves in the next
        // statement empty name and icc.
        if (country) countries.emplace(*icc, *name);
        raws.push_back({std::move(*name), std::move(*icc), *lat, *lon, country});
    }

    g->places_.reserve(raws.size());
    for (Raw& r : raws) {
        Place p;
        p.name = std::move(r.name);
        p.icc = std::move(r.icc);
        p.latitude = r.lat;
        p.longitude = r.lon;
        p.isCountry = r.country;
        // For "Łódź" with code "pl" and a listed country "Poland", title is "Łódź, Poland",
        // foldedName "lodz", foldedTitle "lodz, poland" and words {"lodz", "poland"}.
        p.title = p.isCountry ? p.name : p.name + ", " + countryTitle(countries, p.icc);
        // Built from words rather than fold(name), so that it has the same form as the joined
        // query in match(): "Saint-Denis" becomes "saint denis".
        for (const std::string& w : words(p.name)) p.foldedName += (p.foldedName.empty() ? "" : " ") + w;
        p.foldedTitle = fold(p.title);
        p.words = words(p.isCountry ? p.name : p.name + " " + countryTitle(countries, p.icc));
        g->places_.push_back(std::move(p));
    }
    return g;
}

// Concurrent first callers wait for the one load. A gazetteer with an error is kept as well, so a
// failed read is not tried again.
std::shared_ptr<const Gazetteer> Gazetteer::shared() {
    static std::once_flag once;
    static std::shared_ptr<const Gazetteer> gazetteer;
    std::call_once(once, [] { gazetteer = load(paths::resourcesDir() / "places.json"); });
    return gazetteer;
}

// The pointers lead into gazetteer.places() and are valid only while that gazetteer lives.
std::vector<const Place*> match(const Gazetteer& gazetteer, std::string_view query, size_t limit) {
    const std::vector<std::string> queryWords = words(query);
    if (queryWords.empty() || limit == 0) return {};
    // The query as one folded text, its words joined by single spaces ("  New   york" → "new york").
    std::string joined;
    for (const std::string& w : queryWords) joined += (joined.empty() ? "" : " ") + w;

    struct Hit {
        int rank;
        const Place* place;
    };
    std::vector<Hit> hits;
    for (const Place& place : gazetteer.places()) {
        // Word order is free and country words count: "york new" and "new united" can both find
        // New York, United States.
        const bool all = std::all_of(queryWords.begin(), queryWords.end(), [&](const std::string& q) {
            return std::any_of(place.words.begin(), place.words.end(),
                               [&](const std::string& w) { return w.starts_with(q); });
        });
        if (!all) continue;
        const std::string& name = place.foldedName;
        // For New York, "new york" ranks 0, "new" ranks 1 and "york" ranks 2.
        const int rank = name == joined ? 0 : name.starts_with(joined) ? 1 : 2;
        hits.push_back({rank, &place});
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.place->isCountry != b.place->isCountry) return !a.place->isCountry;
        if (a.place->foldedName.size() != b.place->foldedName.size())
            return a.place->foldedName.size() < b.place->foldedName.size();
        if (a.place->name != b.place->name) return a.place->name < b.place->name;
        return a.place->icc < b.place->icc;
    });
    std::vector<const Place*> out;
    // The limit is applied after sorting, so it drops the lowest-ranked hits.
    for (size_t i = 0; i < hits.size() && i < limit; ++i) out.push_back(hits[i].place);
    return out;
}

std::vector<SearchCompletion> complete(const Gazetteer& gazetteer, std::string_view query, size_t limit) {
    std::vector<SearchCompletion> out;
    for (const Place* p : match(gazetteer, query, limit)) out.push_back({p->title, ""});
    return out;
}

const Place* resolve(const Gazetteer& gazetteer, std::string_view query) {
    // Punctuation counts in this comparison, as titles hold a comma. Through match() a full title
    // such as "paris, france" would only reach rank 2, because foldedName lacks the country.
    const std::string folded = fold(query);
    for (const Place& p : gazetteer.places()) {
        if (p.foldedTitle == folded) return &p;
    }
    std::vector<const Place*> best = match(gazetteer, query, 1);
    return best.empty() ? nullptr : best.front();
}

}  // namespace mapsearch

// self_ is a shared cell holding this object's address; queued blocks keep only a weak reference
// to it.
LocalSearchCompleter::LocalSearchCompleter(std::shared_ptr<const mapsearch::Gazetteer> gazetteer)
    : gazetteer_(std::move(gazetteer)), self_(std::make_shared<LocalSearchCompleter*>(this)) {}

// A block that has already locked the cell keeps it alive, so the address inside must be cleared
// as well.
LocalSearchCompleter::~LocalSearchCompleter() { *self_ = nullptr; }

// Each call queues its own search with its own copy of the fragment, so two quick calls bring two
// answers, in order.
void LocalSearchCompleter::setQueryFragment(std::string fragment) {
    fragment_ = std::move(fragment);
    dispatch::mainQueue()->async([weak = std::weak_ptr<LocalSearchCompleter*>(self_), query = fragment_] {
        std::shared_ptr<LocalSearchCompleter*> self = weak.lock();
        if (!self || *self == nullptr) return;
        LocalSearchCompleter& completer = **self;
        // Without a gazetteer from the constructor, the shared one is fetched at the first query
        // rather than at construction.
        if (!completer.gazetteer_) completer.gazetteer_ = mapsearch::Gazetteer::shared();
        // On an error results_ keeps its previous content.
        if (completer.gazetteer_->error()) {
            if (completer.delegate_ != nullptr)
                completer.delegate_->completerDidFailWithError(completer, completer.gazetteer_->error());
            return;
        }
        completer.results_ = mapsearch::complete(*completer.gazetteer_, query);
        // The delegate is read when the block runs, so one set after setQueryFragment() still
        // hears of it. Keep this call last: the delegate may destroy the completer during it.
        if (completer.delegate_ != nullptr) completer.delegate_->completerDidUpdateResults(completer);
    });
}

// The callback is called once on each path without a test for emptiness, so it must hold a
// function.
void LocalSearch::start(std::string naturalLanguageQuery, Callback callback,
                        std::shared_ptr<const mapsearch::Gazetteer> gazetteer) {
    dispatch::mainQueue()->async([query = std::move(naturalLanguageQuery), callback = std::move(callback),
                                  gazetteer = std::move(gazetteer)]() mutable {
        if (!gazetteer) gazetteer = mapsearch::Gazetteer::shared();
        if (gazetteer->error()) {
            callback({}, gazetteer->error());
            return;
        }
        // The place lies inside the gazetteer, which the block's own pointer keeps alive until
        // placemark() has copied the data.
        const mapsearch::Place* place = mapsearch::resolve(*gazetteer, query);
        if (place == nullptr) {
            callback({}, makeError(std::string(mapsearch::kErrorDomain), mapsearch::kErrorNoPlaces, std::string("No places found")));
            return;
        }
        callback({MapItem{place->placemark()}}, nullptr);
    });
}

}  // namespace platform
