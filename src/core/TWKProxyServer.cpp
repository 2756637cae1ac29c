/*
 * Models one proxy server: plain fields, services keyed by type, and the JSON it is read from and
 * written to. Fields sit in one struct behind a mutex, and their setters announce a change before
 * and after the locked write. Services sit in a map that writers copy, alter and swap in whole, so
 * a reader takes the pointer under the lock and walks it afterwards. Parsing fills a new object
 * before anyone shares it, so it announces nothing. Writing goes through a JSON tree or straight
 * to text, using a small writer that keeps a stack of open containers.
 */
#include "core/TWKProxyServer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>
#include <mutex>
#include <map>
#include <utility>

#include "core/TWKPrefs.hpp"
#include "core/TWKProxyService.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "platform/defaults.hpp"
#include "core/TWKJSONNulls.hpp"
#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"

using platform::Value;
namespace json = platform::json;

namespace {

constexpr int32_t kLevelError = 8;

// The longest numeric prefix after leading blanks, 0 without one; independent of the C locale.
double parseCoordinate(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    text.remove_prefix(i);
    bool negative = false;
    // std::from_chars accepts no leading plus sign, so the sign is taken off here and applied to
    // the result at the end.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // A number has to begin with a digit, or with a point followed by one: ".5" passes, while "."
    // and the "-5" left over from "+-5" read as 0.
    const bool startsNumber =
        !text.empty() && (isDigit(text[0]) || (text[0] == '.' && text.size() > 1 && isDigit(text[1])));
    if (!startsNumber) return 0;  // also keeps "nan" and "inf" out
    double value = 0;
    // Parsing stops at the first character that does not fit, so "12.5abc" gives 12.5.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinite, underflow as 0.
        std::string_view matched(text.data(), static_cast<size_t>(ptr - text.data()));
        // On a range error from_chars leaves the value unset but still returns the end of the
        // matched text, so the exponent's sign tells the two cases apart: "1e-999" becomes 0 and
        // "1e999" infinity.
        size_t e = matched.find_first_of("eE");
        bool underflow = e != std::string_view::npos && e + 1 < matched.size() && matched[e + 1] == '-';
        value = underflow ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return 0;
    }
    return negative ? -value : value;
}

// Empty parts are kept, so "1  2" with two spaces gives three parts and an empty text gives one.
// The views point into the text, which has to outlive them.
std::vector<std::string_view> splitAtSingleSpaces(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, space - start));
        start = space + 1;
    }
}

// A text entry; taken out of `owned` (the dictionary itself, when its content may be moved from).
std::optional<std::string> stringField(const Value& dict, Value* owned, std::string_view key) {
    // Without a dictionary to take from, the entry is read through `dict` and the source stays as
    // it was.
    if (owned == nullptr || !owned->is_object()) return json::asString(dict, key);
    auto it = owned->find(key);
    if (it == owned->end() || !it->is_string()) return std::nullopt;
    // The string left behind has an unspecified value, so a key can be taken from `owned` only
    // once.
    return std::move(it->get_ref<std::string&>());
}

// A missing value leaves the key out instead of writing null; an empty string is still written.
void putOptional(Value& dict, const char* key, const std::optional<std::string>& value) {
    if (value.has_value()) dict[key] = *value;
}

// Whole numbers become JSON integers, so 3.0 is written as 3 while 2.5 stays a double. The bounds
// lie just inside the int64_t range, which keeps the cast defined; infinity fails them and stays a
// double. No value and NaN give null, which both writers leave out.
Value orderNumberFrom(std::optional<double> order) {
    if (!order.has_value() || std::isnan(*order)) return Value();
    double d = *order;
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return Value(static_cast<int64_t>(d));
    return Value(d);
}

bool nonEmpty(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

}  // namespace

// MARK: - TWKPrettyJSONText

struct TWKPrettyJSONText::Serializer {
    // The adapter appends to the same string that the writer pushes its own characters to, so both
    // outputs interleave in call order. The replace handler puts a replacement character for
    // invalid UTF-8 instead of throwing.
    explicit Serializer(std::string& out)
        : serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Value::error_handler_t::replace) {}
    // The writer of Value::dump, as platform::json::dump calls it.
    nlohmann::detail::serializer<Value> serializer;
};

// The text is appended to the caller's string, which has to outlive this writer.
TWKPrettyJSONText::TWKPrettyJSONText(std::string& out) : out_(out), serializer_(std::make_unique<Serializer>(out)) {}

// Defined here because the unique_ptr needs the complete Serializer type to destroy it.
TWKPrettyJSONText::~TWKPrettyJSONText() = default;

void TWKPrettyJSONText::newLine(unsigned indent) {
    out_.push_back('\n');
    out_.append(indent, ' ');
}

// Prepares the place for a value and returns the indentation of the line it starts on. Inside an
// array it writes the comma and the line break; inside an object key() has done both and counted
// the member. In a container with indent 2 the result is 4, which becomes the indent of a
// container opened there.
unsigned TWKPrettyJSONText::beginValue() {
    if (frames_.empty()) return 0;
    Frame& top = frames_.back();
    const unsigned indent = top.indent + 2;
    if (top.array) {
        if (top.count++ != 0) out_.push_back(',');
        newLine(indent);
    }
    return indent;
}

void TWKPrettyJSONText::close(char bracket) {
    // Copied, not referenced, because the frame is popped before its fields are used.
    const Frame top = frames_.back();
    frames_.pop_back();
    // An empty container closes on the line it was opened on, giving {} or [].
    if (top.count != 0) newLine(top.indent);
    out_.push_back(bracket);
}

void TWKPrettyJSONText::beginObject() {
    // Has to run before the push: it separates and counts the new value in the enclosing frame,
    // not in its own.
    const unsigned indent = beginValue();
    out_.push_back('{');
    frames_.push_back(Frame{false, indent, 0});
}

void TWKPrettyJSONText::key(std::string_view key) {
    // Needs an open object on top of the stack, and exactly one value has to follow, since the
    // comma is decided by counting keys.
    Frame& top = frames_.back();
    if (top.count++ != 0) out_.push_back(',');
    newLine(top.indent + 2);
    quoted(key);
    out_.append(": ");
}

void TWKPrettyJSONText::endObject() { close('}'); }

void TWKPrettyJSONText::beginArray() {
    const unsigned indent = beginValue();
    out_.push_back('[');
    frames_.push_back(Frame{true, indent, 0});
}

void TWKPrettyJSONText::endArray() { close(']'); }

void TWKPrettyJSONText::value(const Value& value) {
    const unsigned indent = beginValue();
    // Passing the current indentation lets a nested object or array continue at its depth; the
    // other arguments ask for pretty printing, unescaped non-ASCII characters and steps of two
    // blanks.
    serializer_->serializer.dump(value, true, false, 2, indent);
}

void TWKPrettyJSONText::string(std::string_view text) {
    beginValue();
    quoted(text);
}

void TWKPrettyJSONText::quoted(std::string_view text) {
    // Printable ASCII without quote and backslash is written as it is; the rest as Value::dump writes it.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        // Bytes of 0x80 and above fail this test whether char is signed (they are negative) or
        // unsigned (they exceed 0x7E), so non-ASCII text goes to the serializer.
        return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    });
    if (!plain) {
        serializer_->serializer.dump(Value(std::string(text)), true, false, 2, 0);
        return;
    }
    out_.push_back('"');
    out_.append(text);
    out_.push_back('"');
}

void TWKPrettyJSONText::number(uint64_t number) {
    beginValue();
    // The largest uint64_t has 20 digits, so the conversion cannot run out of room and its error
    // code needs no check.
    char digits[24];
    auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
    out_.append(digits, end);
}

void TWKPrettyJSONText::boolean(bool value) {
    beginValue();
    out_.append(value ? "true" : "false");
}

// MARK: - TWKProxyGroup

std::optional<std::string> TWKProxyGroup::identifier() const {
    std::lock_guard lock(mutex_);
    return identifier_;
}

void TWKProxyGroup::setIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(mutex_);
    identifier_ = std::move(identifier);
}

// Types are single bits. A combined mask such as 3 has no name of its own and gives "unknown".
std::string TWKStringFromServiceType(int64_t type) {
    switch (type) {
        case 0: return "null";
        case 1: return "HTTP Proxy";
        case 2: return "SOCKS";
        case 4: return "OpenVPN";
        case 8: return "IKEv2 VPN";
        case 16: return "LXVPN";
        case 32: return "Kez";
        case 64: return "IPSec VPN";
        case 128: return "L2TP VPN";
        default: return "unknown";
    }
}

std::string TWKStringFromProxyType(int64_t type) {
    switch (type) {
        case 0: return "null";
        case 1: return "Tarnwick";
        case 2: return "Kez";
        case 4: return "User-defined Proxy";
        default: return "unknown";
    }
}

// MARK: - Creation and coding

TWKProxyServer::TWKProxyServer() : TWKProxyServer(WithoutUUID{}) { fields_.uuid = platform::UUID::random(); }

namespace {

// Snapshots never change, so every server without services can share one.
const TWKProxyServiceMapPtr& emptyServiceMap() {
    // Allocated once and not freed, so it remains usable while static objects are being destroyed
    // at exit.
    static const TWKProxyServiceMapPtr* empty = new TWKProxyServiceMapPtr(std::make_shared<const TWKProxyServiceMap>());
    return *empty;
}

}  // namespace

// Starting from the shared empty map keeps services_ non-null, which the loops over a snapshot
// rely on: they dereference it without a check.
TWKProxyServer::TWKProxyServer(WithoutUUID) : services_(emptyServiceMap()) {
    // The country is computed from the ICC and no setter announces it, so its key is registered as
    // depending on that one.
    setKeyDependencies("country", {"ICC"});
}

TWKProxyServer::~TWKProxyServer() = default;

TWKProxyServerPtr TWKProxyServer::initWithJSONDict(const Value& input) { return fromJSON(input, nullptr); }

// Strings and services are moved out of `input`, so the caller should not read it afterwards.
TWKProxyServerPtr TWKProxyServer::initWithJSONDict(Value&& input) { return fromJSON(input, &input); }

// Reads from `input` and, when `owned` is given, moves content out of it; `owned` then has to be
// that same dictionary. The order matters: the type, the short name and the UUID have to be in
// place before services are made, because the services receive the identifier derived from them.
TWKProxyServerPtr TWKProxyServer::fromJSON(const Value& input, Value* owned) {
    auto server = std::make_shared<TWKProxyServer>(WithoutUUID{});
    Fields& f = server->fields_;  // not shared yet: no lock, nothing announced
    Value storage;
    const Value& dict = TWKJSONWithoutNulls(input, storage);
    // A result in `storage` belongs to this call, so it may be emptied even when the caller's
    // input is const. For a movable input the pointer also has to switch, or reads and moves would
    // work on two different dictionaries.
    if (&dict == &storage) owned = &storage;
    std::optional<platform::UUID> uuid;
    if (auto text = json::asString(dict, "UUID")) uuid = platform::UUID::fromString(*text);
    // A missing or unreadable UUID is replaced by a random one, so reading such a dictionary twice
    // gives two different identities.
    f.uuid = uuid.has_value() ? *uuid : platform::UUID::random();
    // Input that is not an object still yields a server, with a random UUID and the default
    // fields, rather than null.
    if (!dict.is_object()) return server;

    // An absent key keeps the default of Fields; a present one that cannot be read as a boolean
    // means false.
    if (const Value* enabled = json::find(dict, "enabled")) f.enabled = json::asBool(*enabled).value_or(false);
    f.proxyType = static_cast<int32_t>(json::asInt(dict, "proxyType").value_or(0));
    // Kept as the JSON number itself, so an integer stays an integer when written again. Other
    // kinds of value are ignored.
    if (const Value* order = json::find(dict, "order"); order != nullptr && order->is_number()) f.order = *order;
    f.shortName = stringField(dict, owned, "shortName");
    f.displayName = stringField(dict, owned, "displayName");
    f.hostname = stringField(dict, owned, "hostname");
    f.IP = stringField(dict, owned, "IP");
    f.ICC = stringField(dict, owned, "ICC");
    f.specLocName = stringField(dict, owned, "specLocName");
    f.parentHost = stringField(dict, owned, "parentHost");
    f.kezImageIdentifier = stringField(dict, owned, "kezImageIdentifier");
    f.IPv6Support = static_cast<int32_t>(json::asInt(dict, "hasipv6").value_or(0));
    f.ipv6block0 = stringField(dict, owned, "ipv6block0");
    f.ipv6block1 = stringField(dict, owned, "ipv6block1");
    // Neither JSON writer puts this key out, so the status does not survive writing and reading
    // back.
    f.proxyStatus = json::asInt(dict, "status").value_or(0);

    f.specLoc = kTWKSpecLocUnset;
    if (auto text = json::asString(dict, "specLoc")) {
        auto parts = splitAtSingleSpaces(*text);
        // The text has y first: "52.5 13.4" becomes x 13.4 and y 52.5. Any other number of parts
        // leaves the location unset.
        if (parts.size() == 2) f.specLoc = TWKSpecLoc{parseCoordinate(parts[1]), parseCoordinate(parts[0])};
    }

    // A type mask takes precedence over a "services" array: the services are then built from the
    // mask and the preferences, and the array is not read.
    if (f.proxyType == TWKProxyTypeTarnwick && json::find(dict, "serviceTypes") != nullptr) {
        server->populateTarnwickServices(static_cast<uint32_t>(json::asInt(dict, "serviceTypes").value_or(0)));
        return server;
    }
    if (f.proxyType == TWKProxyTypeKez) f.kezIUID = stringField(dict, owned, "iuid");

    if (const Value* services = json::find(dict, "services"); services != nullptr && services->is_array()) {
        auto map = std::make_shared<TWKProxyServiceMap>();
        const std::optional<std::string> identifier = uniqueIdentifierOf(f);
        // The key is known to exist, so operator[] inserts nothing and refers to the same array as
        // `services`. Moving elements out does not change its length, which the loop reads on each
        // pass.
        Value* ownedServices = owned != nullptr ? &(*owned)["services"] : nullptr;
        for (size_t i = 0; i < services->size(); ++i) {
            TWKProxyServicePtr service = ownedServices != nullptr
                                             ? TWKProxyService::proxyServiceWithJSONDict(std::move((*ownedServices)[i]))
                                             : TWKProxyService::proxyServiceWithJSONDict((*services)[i]);
            if (service == nullptr) continue;
            if (map->count(service->serviceType()) != 0) continue;  // refused as a second of its type
            service->setInitialParentIdentifier(identifier);
            // std::move is only a cast here, so the type is read before emplace takes the pointer
            // over.
            map->emplace(service->serviceType(), std::move(service));
        }
        server->services_ = std::move(map);
    }
    return server;
}

Value TWKProxyServer::JSONDictWithOptions(int32_t options) const {
    const Fields f = fields();
    Value dict = Value::object();
    dict["enabled"] = f.enabled;
    // Going through uint32_t first keeps a negative value within 32 bits: -1 is written as
    // 4294967295, not as 18446744073709551615.
    dict["proxyType"] = static_cast<uint64_t>(static_cast<uint32_t>(f.proxyType));
    if (!f.order.is_null()) dict["order"] = f.order;
    // The upload form of this type carries at most four keys: enabled, type, order and the short
    // name under "svrid". The same option has no effect on servers of other types.
    if ((options & kTWKProxyServerJSONUploadForm) != 0 && f.proxyType == TWKProxyTypeTarnwick) {
        putOptional(dict, "svrid", f.shortName);
        return dict;
    }
    putOptional(dict, "iuid", f.kezIUID);
    dict["UUID"] = f.uuid.string();
    putOptional(dict, "shortName", f.shortName);
    putOptional(dict, "displayName", f.displayName);
    putOptional(dict, "hostname", f.hostname);
    putOptional(dict, "IP", f.IP);
    putOptional(dict, "ICC", f.ICC);
    putOptional(dict, "specLocName", f.specLocName);
    putOptional(dict, "parentHost", f.parentHost);
    putOptional(dict, "kezImageIdentifier", f.kezImageIdentifier);
    // A coordinate of -1000 or less means that there is no location, and the key is left out.
    // Otherwise y comes first, as fromJSON expects, with six decimals: y 52.5 and x 13.4 give
    // "52.500000 13.400000".
    if (f.specLoc.x > -1000 && f.specLoc.y > -1000)
        dict["specLoc"] = fmt::format("{:f} {:f}", f.specLoc.y, f.specLoc.x);
    dict["hasipv6"] = static_cast<uint64_t>(static_cast<uint32_t>(f.IPv6Support));
    putOptional(dict, "ipv6block0", f.ipv6block0);
    putOptional(dict, "ipv6block1", f.ipv6block1);
    Value services = Value::array();
    const auto snapshot = this->services();  // held for the loop
    for (const auto& [type, service] : *snapshot) services.push_back(service->JSONDict());
    dict["services"] = std::move(services);
    return dict;
}

// Produces the object directly as text, without building a tree. The filter, when set, sees the
// settings of each service and can substitute others, for example a copy without password entries
// from the Mover in TWKProxyPasswords.
void TWKProxyServer::appendJSONText(TWKPrettyJSONText& text, const TWKSettingsFilter& filter) const {
    // The keys in the order of the written object; the same fields and values as JSONDictWithOptions(0).
    auto optional = [&text](std::string_view key, const std::optional<std::string>& value) {
        if (!value.has_value()) return;
        text.key(key);
        text.string(*value);
    };
    // These values are needed after the lock is released, because their keys sort after
    // "services". Copying them inside the block keeps them consistent with the fields already
    // written.
    TWKProxyServiceMapPtr services;
    std::optional<std::string> identifier, shortName, specLocName;
    TWKSpecLoc specLoc;
    text.beginObject();
    {
        // One view of the fields, as JSONDictWithOptions takes; the services are written without the lock.
        std::lock_guard lock(mutex_);
        const Fields& f = fields_;
        // Keys follow byte order, with capitals first, so ICC, IP and UUID precede displayName. A
        // new field has to go in at its sorted place and also into JSONDictWithOptions, or the two
        // outputs drift apart.
        optional("ICC", f.ICC);
        optional("IP", f.IP);
        text.key("UUID");
        text.string(f.uuid.string());
        optional("displayName", f.displayName);
        text.key("enabled");
        text.boolean(f.enabled);
        text.key("hasipv6");
        text.number(static_cast<uint32_t>(f.IPv6Support));
        optional("hostname", f.hostname);
        optional("ipv6block0", f.ipv6block0);
        optional("ipv6block1", f.ipv6block1);
        optional("iuid", f.kezIUID);
        optional("kezImageIdentifier", f.kezImageIdentifier);
        if (!f.order.is_null()) {
            text.key("order");
            text.value(f.order);
        }
        optional("parentHost", f.parentHost);
        text.key("proxyType");
        text.number(static_cast<uint32_t>(f.proxyType));
        shortName = f.shortName;
        specLocName = f.specLocName;
        specLoc = f.specLoc;
        identifier = uniqueIdentifierOf(f);
        services = services_;
    }
    text.key("services");
    text.beginArray();
    for (const auto& entry : *services) {
        const TWKProxyService& service = *entry.second;
        std::shared_ptr<const Value> conf = service.confDict();
        // The result is dereferenced on the next line, so a filter has to return a value, be it
        // the one it was given. It runs without the lock, so it may call this server's getters.
        if (filter) conf = filter(std::move(conf), static_cast<int64_t>(service.serviceType()), identifier);
        service.appendJSONText(text, *conf);
    }
    text.endArray();
    optional("shortName", shortName);
    if (specLoc.x > -1000 && specLoc.y > -1000) {
        fmt::memory_buffer location;
        fmt::format_to(std::back_inserter(location), "{:f} {:f}", specLoc.y, specLoc.x);
        text.key("specLoc");
        text.string(std::string_view(location.data(), location.size()));
    }
    optional("specLocName", specLocName);
    text.endObject();
}

// Copies by a round trip through JSON: the services become new objects, and only what the JSON
// form carries is taken over.
TWKProxyServerPtr TWKProxyServer::copy() const { return initWithJSONDict(JSONDict()); }

// MARK: - Fields

TWKProxyServer::Fields TWKProxyServer::fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

// Both announcements are made without the lock, so an observer may call the getters from within
// them. They go out even when the new value equals the old one.
template <class T>
void TWKProxyServer::setField(std::string_view key, T Fields::*member, T value) {
    willChange(key);
    {
        std::lock_guard lock(mutex_);
        fields_.*member = std::move(value);
    }
    didChange(key);
}

// Getters return a copy made under the lock; a reference would be read after the lock is gone.
#define TWK_FIELD_GETTER(type, name, member) \
    type TWKProxyServer::name() const {      \
        std::lock_guard lock(mutex_);        \
        return fields_.member;               \
    }

TWK_FIELD_GETTER(platform::UUID, UUID, uuid)
TWK_FIELD_GETTER(bool, enabled, enabled)
TWK_FIELD_GETTER(int32_t, proxyType, proxyType)
TWK_FIELD_GETTER(int32_t, IPv6Support, IPv6Support)
TWK_FIELD_GETTER(Value, orderNumber, order)
TWK_FIELD_GETTER(std::optional<std::string>, shortName, shortName)
TWK_FIELD_GETTER(std::optional<std::string>, displayName, displayName)
TWK_FIELD_GETTER(std::optional<std::string>, hostname, hostname)
TWK_FIELD_GETTER(std::optional<std::string>, IP, IP)
TWK_FIELD_GETTER(std::optional<std::string>, ICC, ICC)
TWK_FIELD_GETTER(std::optional<std::string>, specLocName, specLocName)
TWK_FIELD_GETTER(std::optional<std::string>, parentHost, parentHost)
TWK_FIELD_GETTER(int64_t, proxyStatus, proxyStatus)
TWK_FIELD_GETTER(std::optional<std::string>, ipv6block0, ipv6block0)
TWK_FIELD_GETTER(std::optional<std::string>, ipv6block1, ipv6block1)
TWK_FIELD_GETTER(std::optional<std::string>, kezIUID, kezIUID)
TWK_FIELD_GETTER(std::optional<std::string>, kezImageIdentifier, kezImageIdentifier)
TWK_FIELD_GETTER(TWKSpecLoc, specLoc, specLoc)
#undef TWK_FIELD_GETTER

std::optional<double> TWKProxyServer::order() const { return json::asDouble(orderNumber()); }

// The announced keys are those valueForKey answers to, which can differ from the JSON keys:
// "IPv6Support" here is "hasipv6" in a dictionary.
void TWKProxyServer::setUUID(const platform::UUID& uuid) { setField("UUID", &Fields::uuid, uuid); }
void TWKProxyServer::setEnabled(bool v) { setField("enabled", &Fields::enabled, v); }
void TWKProxyServer::setProxyType(int32_t v) { setField("proxyType", &Fields::proxyType, v); }
void TWKProxyServer::setIPv6Support(int32_t v) { setField("IPv6Support", &Fields::IPv6Support, v); }
void TWKProxyServer::setOrder(std::optional<double> v) { setField("order", &Fields::order, orderNumberFrom(v)); }
void TWKProxyServer::setShortName(std::optional<std::string> v) {
    setField("shortName", &Fields::shortName, std::move(v));
}
void TWKProxyServer::setDisplayName(std::optional<std::string> v) {
    setField("displayName", &Fields::displayName, std::move(v));
}
void TWKProxyServer::setHostname(std::optional<std::string> v) {
    setField("hostname", &Fields::hostname, std::move(v));
}
void TWKProxyServer::setIP(std::optional<std::string> v) { setField("IP", &Fields::IP, std::move(v)); }
void TWKProxyServer::setICC(std::optional<std::string> v) { setField("ICC", &Fields::ICC, std::move(v)); }
void TWKProxyServer::setSpecLocName(std::optional<std::string> v) {
    setField("specLocName", &Fields::specLocName, std::move(v));
}
void TWKProxyServer::setParentHost(std::optional<std::string> v) {
    setField("parentHost", &Fields::parentHost, std::move(v));
}
void TWKProxyServer::setProxyStatus(int64_t v) { setField("proxyStatus", &Fields::proxyStatus, v); }
void TWKProxyServer::setIpv6block0(std::optional<std::string> v) {
    setField("ipv6block0", &Fields::ipv6block0, std::move(v));
}
void TWKProxyServer::setIpv6block1(std::optional<std::string> v) {
    setField("ipv6block1", &Fields::ipv6block1, std::move(v));
}
void TWKProxyServer::setKezIUID(std::optional<std::string> v) { setField("kezIUID", &Fields::kezIUID, std::move(v)); }
void TWKProxyServer::setKezImageIdentifier(std::optional<std::string> v) {
    setField("kezImageIdentifier", &Fields::kezImageIdentifier, std::move(v));
}
void TWKProxyServer::setSpecLoc(TWKSpecLoc v) { setField("specLoc", &Fields::specLoc, v); }

// Sets the three values under one lock, so a reader that copies the fields sees either all old or
// all new ones. Three separate setter calls would expose mixtures, such as a new ICC with the old
// location.
void TWKProxyServer::setICC(std::optional<std::string> icc, TWKSpecLoc specLoc,
                            std::optional<std::string> specLocName) {
    willChange("ICC");
    willChange("specLoc");
    willChange("specLocName");
    {
        std::lock_guard lock(mutex_);
        fields_.ICC = std::move(icc);
        fields_.specLoc = specLoc;
        fields_.specLocName = std::move(specLocName);
    }
    didChange("ICC");
    didChange("specLoc");
    didChange("specLocName");
}

// MARK: - Derived values

std::optional<std::string> TWKProxyServer::uniqueIdentifierOf(const Fields& f) {
    // This type is identified by its short name, which may be missing; the others use the UUID,
    // which fills in for no short name. The function takes the fields as an argument, so callers
    // that already hold the lock can use it.
    if (f.proxyType == TWKProxyTypeTarnwick) return f.shortName;
    return f.uuid.string();
}

std::optional<std::string> TWKProxyServer::uniqueIdentifier() const {
    std::lock_guard lock(mutex_);
    return uniqueIdentifierOf(fields_);
}

bool TWKProxyServer::isLegacyCentOS6() const {
    auto name = shortName();
    if (!name.has_value()) return false;
    std::string lower = *name;
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // non-ASCII bytes can have in a signed char. The whole name has to match, so "CA1" does and
    // "ca10" does not.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "ca1";
}

TWKCountryPtr TWKProxyServer::country() const { return TWKCountry::countryWithICC(ICC()); }

// MARK: - Services

TWKProxyServiceMapPtr TWKProxyServer::services() const {
    // The lock covers only the pointer. The returned map stays as it is after later additions and
    // removals, but the service objects in it are shared and can still change.
    std::lock_guard lock(mutex_);
    return services_;
}

void TWKProxyServer::installServices(TWKProxyServiceMapPtr services, bool announce) {
    // Pass false when the caller makes the announcements itself or wants none. The caller also
    // holds servicesWriter_, since this function does not take it.
    if (announce) willChange("services");
    {
        std::lock_guard lock(mutex_);
        services_ = std::move(services);
    }
    if (announce) didChange("services");
}

uint32_t TWKProxyServer::serviceTypes() const {
    // The bits are combined, so a server with services of types 1 and 4 gives 5.
    uint32_t types = 0;
    const auto snapshot = services();  // held for the loop
    for (const auto& entry : *snapshot) types |= entry.first;
    return types;
}

std::vector<uint32_t> TWKProxyServer::serviceTypesAsArray() const {
    std::vector<uint32_t> types;
    const auto snapshot = services();  // held for the loop
    for (const auto& entry : *snapshot) types.push_back(entry.first);
    return types;
}

// Makes a new service that carries this server's identifier but is not added to its services. The
// result is null when no class is known for the type.
TWKProxyServicePtr TWKProxyServer::proxyServiceOfType(uint32_t type) const {
    TWKProxyServiceFactory factory = TWKProxyService::classForProxyServiceType(type);
    if (factory == nullptr) return nullptr;
    TWKProxyServicePtr service = factory();
    service->setParentIdentifier(uniqueIdentifier());
    return service;
}

bool TWKProxyServer::addService(const TWKProxyServicePtr& service) {
    if (service == nullptr) return false;
    // Held from reading the current map to installing the next one; otherwise two writers could
    // copy the same map and one change would be lost. It is taken before mutex_, never after it,
    // and new code has to keep that order.
    std::lock_guard writer(servicesWriter_);
    // A set parent identifier marks a service as belonging to a server, so it has to be removed
    // there before it can be added here.
    if (service->parentIdentifier().has_value()) {
        QVLog(kLevelError, "Tried to add service {} to {}, when the service already had a parent.",
              service->description(), description());
        return false;
    }
    TWKProxyServiceMapPtr current = services();
    const uint32_t type = service->serviceType();
    // There is one service per type, and an existing one is not replaced.
    if (current->count(type) != 0) return false;
    // Only the map is copied; both maps point to the same service objects.
    auto next = std::make_shared<TWKProxyServiceMap>(*current);
    next->emplace(type, service);
    willChange("services");
    // Set before the map is installed, so a reader that finds the service there also finds its
    // parent. It follows willChange, so observers are told before anything is altered.
    service->setParentIdentifier(uniqueIdentifier());
    installServices(std::move(next), false);
    didChange("services");
    return true;
}

bool TWKProxyServer::removeService(const TWKProxyServicePtr& service) {
    if (service == nullptr) return false;
    std::lock_guard writer(servicesWriter_);
    TWKProxyServiceMapPtr current = services();
    auto it = current->find(service->serviceType());
    // Compares the pointers: an equal but separate service object is not removed.
    if (it == current->end() || it->second != service) return false;
    // Clearing the parent lets addService accept this service again, here or on another server.
    service->setParentIdentifier(std::nullopt);
    auto next = std::make_shared<TWKProxyServiceMap>(*current);
    next->erase(service->serviceType());
    installServices(std::move(next), true);
    return true;
}

bool TWKProxyServer::removeServiceOfType(uint32_t type) {
    std::lock_guard writer(servicesWriter_);
    TWKProxyServiceMapPtr current = services();
    if (current->count(type) == 0) return false;
    auto next = std::make_shared<TWKProxyServiceMap>(*current);
    next->erase(type);
    installServices(std::move(next), true);
    return true;
}

TWKProxyServicePtr TWKProxyServer::serviceForType(uint32_t type) const {
    if (type == 0) return nullptr;
    TWKProxyServiceMapPtr map = services();
    auto it = map->find(type);
    return it == map->end() ? nullptr : it->second;
}

std::vector<TWKProxyServicePtr> TWKProxyServer::eligibleServicesSortedBestFirst() const {
    platform::Defaults& defaults = platform::Defaults::standard();
    // The connection mode selects which types qualify; an unrecognized mode gives an empty list.
    uint32_t mask = 0;
    switch (defaults.integerForKey(kTWKPrefsConnMode)) {
        case TWKConnModeSOCKS: mask = TWKServiceTypeSOCKS; break;
        case TWKConnModeHTTPProxy: mask = TWKServiceTypeHTTPProxy; break;
        case TWKConnModeVPN: mask = TWKServiceTypeOpenVPN | TWKServiceTypeLXVPN; break;
        default: return {};
    }
    std::vector<std::pair<uint64_t, TWKProxyServicePtr>> ranked;
    const std::optional<Value> order = defaults.arrayForKey(kTWKPrefsVPNServiceOrder);
    const auto snapshot = services();  // held for the loop
    for (const auto& [type, service] : *snapshot) {
        if ((type & mask) == 0) continue;
        // The rank is the index of the type in the preferred order: with [16, 4], type 16 gets 0
        // and type 4 gets 1. A type that is not listed keeps the maximum and comes last, but is
        // still returned.
        uint64_t position = std::numeric_limits<uint64_t>::max();
        if (!order.has_value()) {
            // Without a stored order all ranks are equal, and the stable sort below keeps the
            // order of the map.
            position = 0;
        } else {
            for (size_t i = 0; i < order->size(); ++i) {
                // Entries that are not numbers are skipped but still count as positions. The
                // comparison is exact, so 4.5 does not match type 4.
                auto number = (*order)[i].is_number() ? json::asDouble((*order)[i]) : std::nullopt;
                if (number.has_value() && *number == static_cast<double>(type)) {
                    position = i;
                    break;
                }
            }
        }
        ranked.emplace_back(position, service);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TWKProxyServicePtr> result;
    result.reserve(ranked.size());
    for (auto& entry : ranked) result.push_back(std::move(entry.second));
    return result;
}

namespace {

// The first configuration of an own server's service of this type with these ports. Equal for every
// server, and never changed in place (setters install a new one): made once per type and ports and
// shared, so a store of thousands of servers does not build thousands of equal trees.
std::shared_ptr<const Value> tarnwickServiceConf(uint32_t type, uint64_t port, uint64_t secondPort) {
    struct Cache {
        std::mutex mutex;
        std::map<std::tuple<uint32_t, uint64_t, uint64_t>, std::shared_ptr<const Value>> confs;
    };
    static auto* cache = new Cache;
    const auto key = std::make_tuple(type, port, secondPort);
    // Held while the configuration is built too, so two threads cannot both make one for the same
    // key.
    std::lock_guard lock(cache->mutex);
    if (auto it = cache->confs.find(key); it != cache->confs.end()) return it->second;
    Value conf = Value::object();
    switch (type) {
        case TWKServiceTypeHTTPProxy:
            conf[kTWKServiceExceptions] = Value::array();
            conf[kTWKServiceHTTPEnable] = true;
            conf[kTWKServiceHTTPPort] = port;
            conf[kTWKServiceHTTPSEnable] = true;
            conf[kTWKServiceHTTPSPort] = secondPort;
            break;
        case TWKServiceTypeSOCKS:
            conf[kTWKServiceExceptions] = Value::array();
            conf[kTWKServiceSOCKSEnable] = true;
            conf[kTWKServiceSOCKSPort] = port;
            break;
        case TWKServiceTypeOpenVPN:
            conf[kTWKOpenVPNClient] = true;
            conf[kTWKOpenVPNAutoRemote] = true;
            conf[kTWKOpenVPNDev] = "tun";
            conf[kTWKOpenVPNProto] = "auto";
            conf[kTWKOpenVPNCipher] = "auto";
            conf[kTWKOpenVPNResolvRetry] = "infinite";
            conf[kTWKOpenVPNNobind] = true;
            conf[kTWKOpenVPNPersistKey] = true;
            conf[kTWKOpenVPNPersistTun] = true;
            conf[kTWKOpenVPNCompLzo] = true;
            conf[kTWKOpenVPNVerb] = "3";
            break;
        default: break;
    }
    // Types without settings of their own give null, and that result is cached as well. Entries
    // stay for the life of the process.
    auto shared = conf.empty() ? nullptr : std::make_shared<const Value>(std::move(conf));
    cache->confs.emplace(key, shared);
    return shared;
}

}  // namespace

void TWKProxyServer::populateTarnwickServices(uint32_t types) {
    std::lock_guard writer(servicesWriter_);
    platform::Defaults& defaults = platform::Defaults::standard();
    // Read once for all services, so the short name has to be set before this method is called.
    const std::optional<std::string> identifier = uniqueIdentifier();
    auto map = std::make_shared<TWKProxyServiceMap>();
    // Bits outside this list are ignored: a mask of 37 (32 + 4 + 1) creates services of types 4
    // and 1 only.
    for (uint32_t type : {16u, 8u, 4u, 1u, 2u}) {
        if ((types & type) == 0) continue;
        // Nobody can observe the new services yet: nothing to announce.
        TWKProxyServiceFactory factory = TWKProxyService::classForProxyServiceType(type);
        if (factory == nullptr) continue;
        TWKProxyServicePtr service = factory();
        // Types without ports keep zeros, so they share one cached configuration per type.
        uint64_t port = 0, secondPort = 0;
        if (type == TWKServiceTypeHTTPProxy) {
            port = static_cast<uint64_t>(defaults.integerForKey(kTWKPrefsHTTPProxyPort));
            secondPort = static_cast<uint64_t>(defaults.integerForKey(kTWKPrefsHTTPSProxyPort));
        } else if (type == TWKServiceTypeSOCKS) {
            port = static_cast<uint64_t>(defaults.integerForKey(kTWKPrefsSOCKSPort));
        }
        // With null the service keeps the settings its factory gave it.
        if (auto conf = tarnwickServiceConf(type, port, secondPort)) service->setInitialConfDict(std::move(conf));
        service->setInitialParentIdentifier(identifier);
        map->emplace(type, std::move(service));
    }
    // Replaces the whole map, dropping any services that were there before, without an
    // announcement.
    installServices(std::move(map), false);
}

// Ports are copied into the services when these are created, so a later change of the preferences
// reaches an existing server only through a call like this one.
void TWKProxyServer::updateTarnwickPorts() {
    if (proxyType() != TWKProxyTypeTarnwick) {
        QVLog(kLevelError, "Tried to update tarnwick ports on a non-tarnwick proxy");
        return;
    }
    platform::Defaults& defaults = platform::Defaults::standard();
    // The cast gives null both for a missing service and for one of another class, and the ports
    // are then left alone.
    if (auto http = std::dynamic_pointer_cast<TWKProxyServiceProxyHTTP>(serviceForType(TWKServiceTypeHTTPProxy))) {
        http->setHTTPPort(static_cast<uint64_t>(defaults.integerForKey(kTWKPrefsHTTPProxyPort)));
        http->setHTTPSPort(static_cast<uint64_t>(defaults.integerForKey(kTWKPrefsHTTPSProxyPort)));
    }
    if (auto socks = std::dynamic_pointer_cast<TWKProxyServiceProxySOCKS>(serviceForType(TWKServiceTypeSOCKS))) {
        socks->setSOCKSPort(static_cast<uint64_t>(defaults.integerForKey(kTWKPrefsSOCKSPort)));
    }
}

// MARK: - Names and comparison

std::string TWKProxyServer::nameForMenus() const {
    // One copy of the fields, so the parts of the name belong to the same moment.
    const Fields f = fields();
    // Display name "Berlin" with short name "de1" gives "Berlin (de1)". With only one of them the
    // loop below returns it alone; empty strings count as missing.
    if (nonEmpty(f.displayName) && nonEmpty(f.shortName)) return fmt::format("{} ({})", *f.displayName, *f.shortName);
    for (const auto* candidate : {&f.displayName, &f.shortName, &f.hostname, &f.IP}) {
        if (nonEmpty(*candidate)) return **candidate;
    }
    return description();
}

std::string TWKProxyServer::description() const {
    const Fields f = fields();
    // All three operands are members of `f`, so the reference binds to one of them without a copy.
    // The first that is set wins even when it is empty, unlike in nameForMenus.
    const std::optional<std::string>& name = f.hostname ? f.hostname : (f.shortName ? f.shortName : f.displayName);
    return fmt::format("{} {}", platform::baseDescription("TWKProxyServer", this),
                       name.has_value() ? *name : std::string(platform::kNullDescription));
}

bool TWKProxyServer::isEqualSHALLOW(const TWKProxyServer& other) const {
    if (this == &other) return true;
    // The copies are taken one after the other, so the two locks are not held together and two
    // threads comparing the same pair in opposite directions cannot block each other.
    const Fields a = fields();
    const Fields b = other.fields();
    // UUID, enabled, order, status and the IPv6 fields do not take part, so servers with different
    // identities can be equal.
    return a.proxyType == b.proxyType && a.kezIUID == b.kezIUID && a.shortName == b.shortName &&
           a.displayName == b.displayName && a.hostname == b.hostname && a.IP == b.IP && a.ICC == b.ICC &&
           a.specLocName == b.specLocName && a.parentHost == b.parentHost &&
           a.kezImageIdentifier == b.kezImageIdentifier && a.specLoc == b.specLoc;
}

bool TWKProxyServer::isEqual(const TWKProxyServer& other) const {
    if (!isEqualSHALLOW(other)) return false;
    TWKProxyServiceMapPtr a = services();
    TWKProxyServiceMapPtr b = other.services();
    // Covers servers that share one map, such as two without services that both hold the shared
    // empty one.
    if (a == b) return true;
    if (a->size() != b->size()) return false;
    // The equal sizes checked above keep the second iterator in range. Walking in step relies on
    // both maps listing their types in the same order.
    for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
        if (ia->first != ib->first) return false;
        if (ia->second != ib->second && !ia->second->isEqual(*ib->second)) return false;
    }
    return true;
}

std::any TWKProxyServer::valueForKey(std::string_view key) const {
    // Services and country are not stored in Fields, so they are answered before the fields are
    // copied.
    if (key == "services") return services();
    if (key == "country") return country();
    // The result holds the type of the getter with the same name, and std::any_cast needs exactly
    // that type. A missing text is an empty optional inside a non-empty std::any, while an unknown
    // key gives an empty std::any.
    const Fields f = fields();
    if (key == "UUID") return f.uuid;
    if (key == "enabled") return f.enabled;
    if (key == "proxyType") return f.proxyType;
    if (key == "IPv6Support") return f.IPv6Support;
    if (key == "order") return json::asDouble(f.order);
    if (key == "shortName") return f.shortName;
    if (key == "displayName") return f.displayName;
    if (key == "hostname") return f.hostname;
    if (key == "IP") return f.IP;
    if (key == "ICC") return f.ICC;
    if (key == "specLocName") return f.specLocName;
    if (key == "parentHost") return f.parentHost;
    if (key == "proxyStatus") return f.proxyStatus;
    if (key == "ipv6block0") return f.ipv6block0;
    if (key == "ipv6block1") return f.ipv6block1;
    if (key == "kezIUID") return f.kezIUID;
    if (key == "kezImageIdentifier") return f.kezImageIdentifier;
    if (key == "specLoc") return f.specLoc;
    return {};
}
