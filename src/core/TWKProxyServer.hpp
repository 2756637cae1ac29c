#pragma once

// One server the application can route traffic through, with at most one service per type bit.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/TWKCountry.hpp"
#include "core/TWKTypes.hpp"
#include "platform/kvo.hpp"
#include "platform/uuid.hpp"
#include "platform/value.hpp"

class TWKProxyServer;
class TWKProxyService;
using TWKProxyServerPtr = std::shared_ptr<TWKProxyServer>;
using TWKProxyServicePtr = std::shared_ptr<TWKProxyService>;

// Type bit → service; an unchanging snapshot, replaced whole.
using TWKProxyServiceMap = std::map<uint32_t, TWKProxyServicePtr>;
using TWKProxyServiceMapPtr = std::shared_ptr<const TWKProxyServiceMap>;

// A map location in degrees: x the longitude, y the latitude. (-1000, -1000) means unset.
struct TWKSpecLoc {
    double x = 0;
    double y = 0;
    friend bool operator==(const TWKSpecLoc&, const TWKSpecLoc&) = default;
};
inline constexpr TWKSpecLoc kTWKSpecLocUnset{-1000, -1000};

// Option bit of JSONDictWithOptions: the upload form of an own-service server.
inline constexpr int32_t kTWKProxyServerJSONUploadForm = 1;

// Appends JSON text laid out exactly as platform::json::dump's pretty form (indent 2, without its final
// line feed), so a file can be written from objects without first building its tree. Keys of an object
// must be given in ascending byte order, the order of the tree's objects.
class TWKPrettyJSONText {
public:
    explicit TWKPrettyJSONText(std::string& out);
    ~TWKPrettyJSONText();
    TWKPrettyJSONText(const TWKPrettyJSONText&) = delete;
    TWKPrettyJSONText& operator=(const TWKPrettyJSONText&) = delete;

    void beginObject();
    void key(std::string_view key);
    void endObject();
    void beginArray();
    void endArray();
    void value(const platform::Value& value);
    void string(std::string_view text);
    void number(uint64_t number);
    void boolean(bool value);

private:
    struct Frame {
        bool array = false;
        unsigned indent = 0;  // of the line holding the opening bracket
        size_t count = 0;
    };
    // Separates an array element from the one before; the indent a nested value starts from.
    unsigned beginValue();
    void newLine(unsigned indent);
    void close(char bracket);
    void quoted(std::string_view text);

    struct Serializer;
    std::string& out_;
    std::unique_ptr<Serializer> serializer_;
    std::vector<Frame> frames_;
};

// The settings a file gets for a service: given the service's settings, its type and its server's
// identifier, the settings to write in their place.
using TWKSettingsFilter = std::function<std::shared_ptr<const platform::Value>(
    std::shared_ptr<const platform::Value> conf, int64_t type, const std::optional<std::string>& serverIdentifier)>;

// One server kind as a row of the server manager's outline.
class TWKProxyGroup {
public:
    explicit TWKProxyGroup(std::optional<std::string> identifier = std::nullopt) : identifier_(std::move(identifier)) {}
    std::optional<std::string> identifier() const;
    void setIdentifier(std::optional<std::string> identifier);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> identifier_;  // "tarnwick", "kez" or "user"
};

// Display names of a service type bit and of a server kind.
std::string TWKStringFromServiceType(int64_t type);
std::string TWKStringFromProxyType(int64_t type);

// Fields are read and written under one lock per server; getters return copies. Each setter
// announces its key (the field's name) on the calling thread.
class TWKProxyServer : public platform::Observable, public std::enable_shared_from_this<TWKProxyServer> {
public:
    // enabled, a new random UUID, no services, location (0, 0), every other field empty or 0.
    TWKProxyServer();
    ~TWKProxyServer() override;

private:
    struct WithoutUUID {
        explicit WithoutUUID() = default;
    };

public:
    // For the JSON reader, which sets the UUID itself.
    explicit TWKProxyServer(WithoutUUID);

    // Never fails: unreadable values leave their fields empty.
    static TWKProxyServerPtr initWithJSONDict(const platform::Value& dict);
    // The same, moving the settings and texts out of `dict` instead of copying them.
    static TWKProxyServerPtr initWithJSONDict(platform::Value&& dict);
    platform::Value JSONDictWithOptions(int32_t options) const;
    platform::Value JSONDict() const { return JSONDictWithOptions(0); }
    // Appends the text of JSONDict(), each service's settings passed through `filter` (none: as they are).
    void appendJSONText(TWKPrettyJSONText& text, const TWKSettingsFilter& filter = nullptr) const;
    // Through JSONDict and initWithJSONDict.
    TWKProxyServerPtr copy() const;

    // Fields.
    platform::UUID UUID() const;
    void setUUID(const platform::UUID& uuid);
    bool enabled() const;
    void setEnabled(bool enabled);
    int32_t proxyType() const;
    void setProxyType(int32_t proxyType);
    int32_t IPv6Support() const;
    void setIPv6Support(int32_t bits);
    // The position within its kind; may hold a fraction.
    std::optional<double> order() const;
    // The JSON number as read or set (integer or fraction), null when absent.
    platform::Value orderNumber() const;
    // A whole value is kept as an integer number.
    void setOrder(std::optional<double> order);
    std::optional<std::string> shortName() const;
    void setShortName(std::optional<std::string> value);
    std::optional<std::string> displayName() const;
    void setDisplayName(std::optional<std::string> value);
    std::optional<std::string> hostname() const;
    void setHostname(std::optional<std::string> value);
    std::optional<std::string> IP() const;
    void setIP(std::optional<std::string> value);
    std::optional<std::string> ICC() const;
    void setICC(std::optional<std::string> value);
    std::optional<std::string> specLocName() const;
    void setSpecLocName(std::optional<std::string> value);
    std::optional<std::string> parentHost() const;
    void setParentHost(std::optional<std::string> value);
    int64_t proxyStatus() const;
    void setProxyStatus(int64_t status);
    std::optional<std::string> ipv6block0() const;
    void setIpv6block0(std::optional<std::string> value);
    std::optional<std::string> ipv6block1() const;
    void setIpv6block1(std::optional<std::string> value);
    std::optional<std::string> kezIUID() const;
    void setKezIUID(std::optional<std::string> value);
    std::optional<std::string> kezImageIdentifier() const;
    void setKezImageIdentifier(std::optional<std::string> value);
    TWKSpecLoc specLoc() const;
    void setSpecLoc(TWKSpecLoc specLoc);
    // Announces "ICC", "specLoc", "specLocName" (in that order) around storing the three.
    void setICC(std::optional<std::string> icc, TWKSpecLoc specLoc, std::optional<std::string> specLocName);

    // Derived values.
    // Kind 1: the short name (none without one); every other kind: the UUID text.
    std::optional<std::string> uniqueIdentifier() const;
    bool isDown() const { return proxyStatus() != 0; }
    bool canBeEdited() const { return proxyType() == TWKProxyTypeUser; }
    bool isLegacyCentOS6() const;
    // The country of ICC; "country" follows "ICC".
    TWKCountryPtr country() const;

    // Services. The snapshot never changes; every change installs a new one.
    TWKProxyServiceMapPtr services() const;
    uint32_t serviceTypes() const;
    // Ascending type-bit order.
    std::vector<uint32_t> serviceTypesAsArray() const;
    // A new service of the type's class, with this server's identifier as parent; not added.
    TWKProxyServicePtr proxyServiceOfType(uint32_t type) const;
    bool addService(const TWKProxyServicePtr& service);
    // Only when the stored service of its type is this very instance.
    bool removeService(const TWKProxyServicePtr& service);
    bool removeServiceOfType(uint32_t type);
    TWKProxyServicePtr serviceForType(uint32_t type) const;
    // The services fitting kTWKPrefsConnMode, ordered by kTWKPrefsVPNServiceOrder.
    std::vector<TWKProxyServicePtr> eligibleServicesSortedBestFirst() const;
    // Builds the own service's services for the bits 16, 8, 4, 1, 2 from the user defaults.
    void populateTarnwickServices(uint32_t types);
    void updateTarnwickPorts();

    // Names and comparison.
    std::string nameForMenus() const;
    std::string description() const;
    bool isEqualSHALLOW(const TWKProxyServer& other) const;
    bool isEqual(const TWKProxyServer& other) const;

protected:
    std::any valueForKey(std::string_view key) const override;

private:
    struct Fields {
        platform::UUID uuid;
        bool enabled = true;
        int32_t proxyType = 0;
        int32_t IPv6Support = 0;
        platform::Value order;  // null, or the number
        std::optional<std::string> shortName, displayName, hostname, IP, ICC, specLocName, parentHost;
        int64_t proxyStatus = 0;
        std::optional<std::string> ipv6block0, ipv6block1, kezIUID, kezImageIdentifier;
        TWKSpecLoc specLoc;
    };

    Fields fields() const;
    template <class T>
    void setField(std::string_view key, T Fields::*member, T value);
    void installServices(TWKProxyServiceMapPtr services, bool announce);
    static std::optional<std::string> uniqueIdentifierOf(const Fields& f);
    // `owned` is `input` itself when its content may be moved from, else null.
    static TWKProxyServerPtr fromJSON(const platform::Value& input, platform::Value* owned);

    mutable std::mutex mutex_;
    Fields fields_;
    TWKProxyServiceMapPtr services_;
    // Serialises the changes of the services (read, change, install as one step).
    mutable std::recursive_mutex servicesWriter_;
};
