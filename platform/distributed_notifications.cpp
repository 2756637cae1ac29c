#include "platform/distributed_notifications.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "platform/console.hpp"
#include "platform/dispatch.hpp"

namespace platform {

namespace {

constexpr int32_t kLogDebug = 1;
constexpr int32_t kLogNotice = 2;
constexpr int32_t kLogWarning = 4;

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";

bool sessionBusConfigured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// A name or object that can stand inside a quoted match-rule value.
bool matchable(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

}  // namespace

struct DistributedNotificationCenter::Impl : std::enable_shared_from_this<Impl> {
    struct Observer {
        std::string name;
        std::string object;
        Handler handler;
        sdbus::Slot slot;
    };

    Options options;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> poster;
    std::unique_ptr<sdbus::IProxy> bus;

    std::mutex mutex;  // taken after sdbus's own lock, never before it
    std::map<Token, Observer> observers;
    std::map<std::string, std::optional<uid_t>, std::less<>> uidCache;
    Token nextToken = 1;

    void log(int32_t level, std::string_view text) const {
        if (options.log) {
            options.log(level, text);
        } else if (level >= kLogWarning) {
            console::log(text);
        }
    }

    std::optional<uid_t> senderUid(const std::string& sender) {
        {
            std::lock_guard lock(mutex);
            if (auto it = uidCache.find(sender); it != uidCache.end()) return it->second;
        }
        std::optional<uid_t> uid;
        if (options.uidLookup) {
            uid = options.uidLookup(sender);
        } else if (bus) {
            try {
                uint32_t value = 0;
                bus->callMethod("GetConnectionUnixUser").onInterface(kBusName).withArguments(sender).storeResultsTo(value);
                uid = static_cast<uid_t>(value);
            } catch (const std::exception&) {
                uid = std::nullopt;
            }
        }
        std::lock_guard lock(mutex);
        uidCache.emplace(sender, uid);
        return uid;
    }

    bool objectAccepted(std::string_view object) const {
        return options.acceptedObjects.empty() ||
               std::find(options.acceptedObjects.begin(), options.acceptedObjects.end(), object) !=
                   options.acceptedObjects.end();
    }

    // On the bus's event-loop thread.
    void received(Token token, sdbus::Message& message) {
        std::string sender, name, object, userInfoText;
        try {
            sender = message.getSender();
            message >> name >> object >> userInfoText;
        } catch (const std::exception&) {
            log(kLogDebug, "Dropped a distributed notification that is not (s name, s object, s userInfo)");
            return;
        }
        const size_t size = name.size() + object.size() + userInfoText.size();
        if (size > kMaximumMessageSize) {
            log(kLogDebug, fmt::format("Dropped a distributed notification of {} bytes from {}", size, sender));
            return;
        }
        if (!objectAccepted(object)) {
            log(kLogDebug, fmt::format("Dropped a distributed notification with a foreign object from {}", sender));
            return;
        }
        std::optional<Value> userInfo;
        if (!userInfoText.empty()) {
            Value parsed = Value::parse(userInfoText, nullptr, false);
            if (!parsed.is_object()) {
                log(kLogDebug, fmt::format("Dropped a distributed notification whose user info is not an object from {}",
                                           sender));
                return;
            }
            userInfo = std::move(parsed);
        }
        const std::optional<uid_t> uid = senderUid(sender);
        if (!uid || *uid != ::getuid()) {
            log(kLogDebug, fmt::format("Dropped a distributed notification from {}, which is not of this user", sender));
            return;
        }
        {
            // The rule matched these already; this also keeps a message of one observer from another.
            std::lock_guard lock(mutex);
            auto it = observers.find(token);
            if (it == observers.end() || it->second.name != name || it->second.object != object) return;
        }
        DistributedNotification note{std::move(name), std::move(object), std::move(userInfo)};
        std::weak_ptr<Impl> weak = weak_from_this();
        dispatch::mainQueue()->async([weak, token, note = std::move(note)] {
            auto self = weak.lock();
            if (!self) return;
            Handler handler;
            {
                std::lock_guard lock(self->mutex);
                auto it = self->observers.find(token);
                if (it == self->observers.end()) return;
                handler = it->second.handler;
            }
            if (handler) handler(note);
        });
    }
};

DistributedNotificationCenter::DistributedNotificationCenter() : DistributedNotificationCenter(Options{}) {}

DistributedNotificationCenter::DistributedNotificationCenter(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    if (!sessionBusConfigured()) {
        impl_->log(kLogNotice, "No session bus: distributed notifications are off");
        return;
    }
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto poster = sdbus::createObject(*connection, std::string(kObjectPath));
        auto bus = sdbus::createProxy(*connection, kBusName, kBusPath);
        (void)connection->getUniqueName();  // finishes the greeting, so a post goes out at once
        connection->enterEventLoopAsync();
        impl_->connection = std::move(connection);
        impl_->poster = std::move(poster);
        impl_->bus = std::move(bus);
    } catch (const std::exception& e) {
        impl_->log(kLogNotice, fmt::format("No session bus ({}): distributed notifications are off", e.what()));
    }
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    if (impl_->connection) impl_->connection->leaveEventLoop();
    std::map<Token, Impl::Observer> observers;
    {
        std::lock_guard lock(impl_->mutex);
        observers.swap(impl_->observers);
    }
    observers.clear();
    impl_->bus.reset();
    impl_->poster.reset();
    impl_->connection.reset();
}

bool DistributedNotificationCenter::isConnected() const { return impl_->connection != nullptr; }

bool DistributedNotificationCenter::post(std::string_view name, std::string_view object,
                                         const std::optional<Value>& userInfo) {
    if (!impl_->poster) return false;
    std::string userInfoText;
    if (userInfo) {
        if (!userInfo->is_object()) {
            impl_->log(kLogWarning, fmt::format("Not posting {}: its user info is not an object", name));
            return false;
        }
        userInfoText = userInfo->dump(-1, ' ', false, Value::error_handler_t::replace);
    }
    const size_t size = name.size() + object.size() + userInfoText.size();
    if (size > kMaximumMessageSize) {
        impl_->log(kLogWarning, fmt::format("Not posting {}: {} bytes is over the limit of {}", name, size,
                                            kMaximumMessageSize));
        return false;
    }
    try {
        auto signal = impl_->poster->createSignal(std::string(kInterface), std::string(kSignal));
        signal << std::string(name) << std::string(object) << userInfoText;
        impl_->poster->emitSignal(signal);
        return true;
    } catch (const std::exception& e) {
        impl_->log(kLogWarning, fmt::format("Cannot post {}: {}", name, e.what()));
        return false;
    }
}

DistributedNotificationCenter::Token DistributedNotificationCenter::addObserver(std::string name, std::string object,
                                                                                Handler handler) {
    if (!matchable(name) || !matchable(object) || !impl_->objectAccepted(object)) {
        impl_->log(kLogWarning, fmt::format("Cannot observe {} for object {}", name, object));
        return 0;
    }
    const std::string rule = fmt::format("type='signal',interface='{}',member='{}',arg0='{}',arg1='{}'", kInterface,
                                         kSignal, name, object);
    Token token;
    {
        std::lock_guard lock(impl_->mutex);
        token = impl_->nextToken++;
        impl_->observers.emplace(token, Impl::Observer{std::move(name), std::move(object), std::move(handler), {}});
    }
    if (!impl_->connection) return token;
    try {
        std::weak_ptr<Impl> weak = impl_;
        sdbus::Slot slot = impl_->connection->addMatch(rule, [weak, token](sdbus::Message& message) {
            if (auto self = weak.lock()) self->received(token, message);
        });
        // When removed meanwhile, the slot is dropped on return, after the lock.
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->observers.find(token);
        if (it != impl_->observers.end()) it->second.slot = std::move(slot);
        return token;
    } catch (const std::exception& e) {
        impl_->log(kLogWarning, fmt::format("Cannot observe {}: {}", rule, e.what()));
        std::lock_guard lock(impl_->mutex);
        impl_->observers.erase(token);
        return 0;
    }
}

void DistributedNotificationCenter::removeObserver(Token token) {
    sdbus::Slot slot;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->observers.find(token);
        if (it == impl_->observers.end()) return;
        slot = std::move(it->second.slot);
        impl_->observers.erase(it);
    }
    // Dropping the match takes the bus's lock, which its event-loop thread holds while it calls us.
    slot.reset();
}

}  // namespace platform
