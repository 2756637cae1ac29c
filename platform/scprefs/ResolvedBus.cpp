/*
 * Reads, changes and reverts the DNS settings of one network link at a time by calling
 * systemd-resolved over sd-bus. Connecting opens a bus and hands it to a connection object, which
 * owns it and closes it when destroyed. Reads first ask the manager for the link's object path and
 * then fetch properties from that object, while changes go straight to the manager with the
 * interface index. Building and sending a request share one result code, so the first failure
 * skips the remaining steps and becomes the reported reason.
 */
#include "platform/scprefs/ResolvedBus.h"

#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <cstring>

namespace platform::scprefs {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

// Prefers the D-Bus error's name and message; without them it uses the errno text. sd-bus returns
// errors as negative errno values, so -ENOENT becomes ENOENT before strerror.
std::string errorText(int r, const sd_bus_error* error) {
    if (error != nullptr && sd_bus_error_is_set(error)) {
        return std::string(error->name) + ": " + (error->message != nullptr ? error->message : "");
    }
    return std::strerror(r < 0 ? -r : r);
}

struct Error {
    sd_bus_error value = SD_BUS_ERROR_NULL;
    ~Error() { sd_bus_error_free(&value); }
};

// Drops the reference at scope end; unref accepts null, so a failed call needs no check. Strings
// and arrays read from a message point into it and must be copied before it goes.
struct Message {
    sd_bus_message* value = nullptr;
    ~Message() { sd_bus_message_unref(value); }
};

class SdBusConnection : public ResolvedConnection {
public:
    explicit SdBusConnection(sd_bus* bus) : bus_(bus) {}
    ~SdBusConnection() override { sd_bus_flush_close_unref(bus_); }

    // GetNameOwner answers with an error when nobody owns the name, so a missing service and a
    // failed call both give false.
    bool serviceRuns() override {
        Error error;
        Message reply;
        return sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", &error.value, &reply.value, "s", kService) >= 0;
    }

    // Gives a result only when all three properties were read; otherwise none, with the failing
    // step's name in the reason.
    std::optional<ResolvedLinkSettings> linkSettings(int ifindex, std::string* why) override {
        auto path = linkPath(ifindex, why);
        if (!path) return std::nullopt;
        ResolvedLinkSettings settings;
        int r = 0;
        {
            Error error;
            Message reply;
            r = sd_bus_get_property(bus_, kService, path->c_str(), kLink, "DNS", &error.value, &reply.value, "a(iay)");
            if (r < 0) return fail(why, "DNS", r, &error.value);
            r = sd_bus_message_enter_container(reply.value, 'a', "(iay)");
            // r drives the loop: entering the next struct gives a positive value for an entry and
            // 0 at the end of the array, which ends it without an error. A negative value from any
            // step leaves the loop and is reported below.
            while (r > 0 && (r = sd_bus_message_enter_container(reply.value, 'r', "iay")) > 0) {
                int32_t family = 0;
                const void* bytes = nullptr;
                size_t size = 0;
                if ((r = sd_bus_message_read(reply.value, "i", &family)) < 0) break;
                if ((r = sd_bus_message_read_array(reply.value, 'y', &bytes, &size)) < 0) break;
                char text[INET6_ADDRSTRLEN];
                // The length must match the family, as inet_ntop reads 4 or 16 bytes whatever the
                // size. An entry that does not fit is left out, not treated as an error.
                const bool fits = (family == AF_INET && size == 4) || (family == AF_INET6 && size == 16);
                if (fits && ::inet_ntop(family, bytes, text, sizeof text) != nullptr) settings.servers.emplace_back(text);
                if ((r = sd_bus_message_exit_container(reply.value)) < 0) break;
                // Keeps the while condition true for the next entry, whatever exit_container
                // returned.
                r = 1;
            }
            if (r < 0) return fail(why, "DNS", r, nullptr);
        }
        {
            Error error;
            Message reply;
            r = sd_bus_get_property(bus_, kService, path->c_str(), kLink, "Domains", &error.value, &reply.value, "a(sb)");
            if (r < 0) return fail(why, "Domains", r, &error.value);
            r = sd_bus_message_enter_container(reply.value, 'a', "(sb)");
            while (r > 0) {
                const char* name = nullptr;
                int routing = 0;
                // Gives 0 at the end of the array. sd-bus stores a D-Bus boolean in an int, so
                // routing must not be a bool.
                r = sd_bus_message_read(reply.value, "(sb)", &name, &routing);
                if (r > 0) settings.domains.push_back({name != nullptr ? name : "", routing != 0});
            }
            if (r < 0) return fail(why, "Domains", r, nullptr);
        }
        {
            Error error;
            int on = 0;
            r = sd_bus_get_property_trivial(bus_, kService, path->c_str(), kLink, "DefaultRoute", &error.value, 'b', &on);
            if (r < 0) return fail(why, "DefaultRoute", r, &error.value);
            settings.defaultRoute = on != 0;
        }
        return settings;
    }

    // Each address goes out as its family and raw bytes. A text that is no address ends the method
    // before anything is sent, so the link keeps its servers.
    bool setDNS(int ifindex, const std::vector<std::string>& servers, std::string* why) override {
        Message call;
        int r = newCall("SetLinkDNS", &call.value);
        if (r >= 0) r = sd_bus_message_append(call.value, "i", static_cast<int32_t>(ifindex));
        if (r >= 0) r = sd_bus_message_open_container(call.value, 'a', "(iay)");
        for (const std::string& server : servers) {
            unsigned char bytes[16];
            int family = AF_INET;
            size_t size = 4;
            // A text refused as IPv4 is tried as IPv6, which fills all 16 bytes of the buffer.
            if (::inet_pton(AF_INET, server.c_str(), bytes) != 1) {
                family = AF_INET6;
                size = 16;
                if (::inet_pton(AF_INET6, server.c_str(), bytes) != 1) {
                    if (why != nullptr) *why = "SetLinkDNS: not an address";
                    return false;
                }
            }
            if (r >= 0) r = sd_bus_message_open_container(call.value, 'r', "iay");
            if (r >= 0) r = sd_bus_message_append(call.value, "i", static_cast<int32_t>(family));
            if (r >= 0) r = sd_bus_message_append_array(call.value, 'y', bytes, size);
            if (r >= 0) r = sd_bus_message_close_container(call.value);
        }
        if (r >= 0) r = sd_bus_message_close_container(call.value);
        return send("SetLinkDNS", r, call.value, why);
    }

    bool setDomains(int ifindex, const std::vector<ResolvedDomain>& domains, std::string* why) override {
        Message call;
        int r = newCall("SetLinkDomains", &call.value);
        if (r >= 0) r = sd_bus_message_append(call.value, "i", static_cast<int32_t>(ifindex));
        if (r >= 0) r = sd_bus_message_open_container(call.value, 'a', "(sb)");
        for (const ResolvedDomain& d : domains) {
            if (r >= 0) r = sd_bus_message_append(call.value, "(sb)", d.name.c_str(), static_cast<int>(d.routingOnly));
        }
        if (r >= 0) r = sd_bus_message_close_container(call.value);
        return send("SetLinkDomains", r, call.value, why);
    }

    bool setDefaultRoute(int ifindex, bool on, std::string* why) override {
        Message call;
        int r = newCall("SetLinkDefaultRoute", &call.value);
        if (r >= 0) r = sd_bus_message_append(call.value, "ib", static_cast<int32_t>(ifindex), static_cast<int>(on));
        return send("SetLinkDefaultRoute", r, call.value, why);
    }

    bool revert(int ifindex, std::string* why) override {
        Message call;
        int r = newCall("RevertLink", &call.value);
        if (r >= 0) r = sd_bus_message_append(call.value, "i", static_cast<int32_t>(ifindex));
        return send("RevertLink", r, call.value, why);
    }

private:
    static std::nullopt_t fail(std::string* why, const char* what, int r, const sd_bus_error* error) {
        if (why != nullptr) *why = std::string(what) + ": " + errorText(r, error);
        return std::nullopt;
    }

    std::optional<std::string> linkPath(int ifindex, std::string* why) {
        Error error;
        Message reply;
        int r = sd_bus_call_method(bus_, kService, kManagerPath, kManager, "GetLink", &error.value, &reply.value, "i",
                                   static_cast<int32_t>(ifindex));
        if (r < 0) return fail(why, "GetLink", r, &error.value);
        const char* path = nullptr;
        r = sd_bus_message_read(reply.value, "o", &path);
        if (r < 0 || path == nullptr) return fail(why, "GetLink", r < 0 ? r : -EBADMSG, nullptr);
        return std::string(path);
    }

    int newCall(const char* method, sd_bus_message** call) {
        return sd_bus_message_new_method_call(bus_, call, kService, kManagerPath, kManager, method);
    }

    // r is the result of building the call: a negative one skips the sending and is reported as
    // errno text, since the error struct is still unset then.
    bool send(const char* method, int r, sd_bus_message* call, std::string* why) {
        Error error;
        Message reply;
        if (r >= 0) r = sd_bus_call(bus_, call, 0, &error.value, &reply.value);
        if (r >= 0) return true;
        if (why != nullptr) *why = std::string(method) + ": " + errorText(r, &error.value);
        return false;
    }

    sd_bus* bus_;
};

}  // namespace

std::unique_ptr<ResolvedConnection> SdBusResolved::connect(std::string* why) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address_.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
        // Makes sd-bus do the Hello handshake that a message bus requires before other calls.
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    // sd_bus_new may have succeeded before a later step failed, so bus can be set here and must be
    // released.
    if (r < 0) {
        if (bus != nullptr) sd_bus_unref(bus);
        if (why != nullptr) *why = "system bus: " + errorText(r, nullptr);
        return nullptr;
    }
    return std::make_unique<SdBusConnection>(bus);
}

}  // namespace platform::scprefs
