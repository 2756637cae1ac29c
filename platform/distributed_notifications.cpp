/*
 * Passes named messages between programs of one user over the D-Bus session bus and hands the
 * accepted ones to observers' handlers on the main queue. A post leaves from the calling thread;
 * an incoming signal is checked on the link's event-loop thread, then queued to the main queue,
 * where its observer is looked up again by token. When the loop ends with an error, a serial queue
 * takes the link down and retries with growing delays, then registers the observers on the new
 * connection. One mutex guards the link and the observer table; slots and links are moved out from
 * under it before they are destroyed.
 */
#include "platform/distributed_notifications.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <utility>

#include "platform/console.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"

namespace platform {

namespace {

constexpr int32_t kLogDebug = 1;
constexpr int32_t kLogNotice = 2;
constexpr int32_t kLogWarning = 4;

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";

// An explicit address wins; otherwise the socket named bus in the runtime directory must exist.
// The error_code overload turns a file system error into false instead of an exception.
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
    // The match rule is built without escaping, so a quote or backslash would change its meaning.
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 and count as a
    // control character.
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

// One connection to the session bus with its event-loop thread. The loop runs on our own thread so
// that an error of the bus library (the bus went away) ends the loop instead of the process.
struct BusLink {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> poster;
    std::unique_ptr<sdbus::IProxy> bus;
    std::thread loop;
    // Set by the loop thread when the loop throws. Until the link is replaced, posts read it to
    // fail early and stop() reads it to skip leaving a loop that has already ended.
    std::atomic<bool> lost{false};

    // Stops the loop (when it still runs) and waits for it; never from the loop thread.
    void stop() {
        if (connection && !lost.load()) {
            try {
                connection->leaveEventLoop();
            } catch (const std::exception&) {
            }
        }
        if (loop.joinable()) loop.join();
    }
    // The loop thread uses the connection through a raw pointer, so it is joined first. The proxy
    // and the object were created on the connection and go before it.
    ~BusLink() {
        stop();
        bus.reset();
        poster.reset();
        connection.reset();
    }
};

}  // namespace

// Held by shared_ptr so that bus callbacks, timers and queued jobs can keep a weak_ptr; those that
// run after the centre is gone find nothing to lock and return.
struct DistributedNotificationCenter::Impl : std::enable_shared_from_this<Impl> {
    struct Observer {
        std::string name;
        std::string object;
        Handler handler;
        sdbus::Slot slot;
    };

    Options options;
    dispatch::QueuePtr reconnectQueue = dispatch::serialQueue("DistributedNotifications_q");

    std::mutex mutex;  // taken after sdbus's own lock, never before it
    std::shared_ptr<BusLink> link;
    bool closing = false;
    // True from scheduling a retry until tryReconnect starts, so at most one retry timer is
    // outstanding.
    bool reconnectPending = false;
    double nextBackoff = 0;
    std::map<Token, Observer> observers;
    // Keyed by unique bus name. A failed lookup is stored too, as an empty optional, so that
    // sender stays refused until the cache is cleared on loss of the link.
    std::map<std::string, std::optional<uid_t>, std::less<>> uidCache;
    Token nextToken = 1;

    void log(int32_t level, std::string_view text) const {
        if (options.log) {
            options.log(level, text);
        } else if (level >= kLogNotice) {
            console::log(text);
        }
    }

    // The returned copy keeps the link alive after the mutex is released, even when another thread
    // replaces it meanwhile.
    std::shared_ptr<BusLink> currentLink() {
        std::lock_guard lock(mutex);
        return link;
    }

    // A connected link with its loop running; throws what the bus library throws.
    std::shared_ptr<BusLink> connect() {
        auto made = std::make_shared<BusLink>();
        made->connection = sdbus::createSessionBusConnection();
        made->poster = sdbus::createObject(*made->connection, std::string(kObjectPath));
        made->bus = sdbus::createProxy(*made->connection, kBusName, kBusPath);
        (void)made->connection->getUniqueName();  // finishes the greeting, so a post goes out at once
        std::weak_ptr<Impl> weak = weak_from_this();
        BusLink* raw = made.get();
        // Started last, once everything the loop uses exists. The thread holds a raw pointer
        // because a shared one would keep the link alive and its destructor, which ends the loop,
        // would not run.
        made->loop = std::thread([weak, raw] {
            try {
                raw->connection->enterEventLoop();
            } catch (const std::exception& e) {
                raw->lost.store(true);
                if (auto self = weak.lock()) self->linkLost(raw, e.what());
            }
        });
        return made;
    }

    // The match of one observer on a link; an empty slot when it cannot be added.
    sdbus::Slot match(BusLink& on, Token token, const std::string& name, const std::string& object) {
        // The bus compares name and object itself, so other posts do not reach this callback. Name
        // "Ready" with object "app" gives arg0='Ready',arg1='app'. Both must have passed
        // matchable().
        const std::string rule = fmt::format("type='signal',interface='{}',member='{}',arg0='{}',arg1='{}'",
                                             kInterface, kSignal, name, object);
        std::weak_ptr<Impl> weak = weak_from_this();
        BusLink* raw = &on;
        return on.connection->addMatch(rule, [weak, token, raw](sdbus::Message& message) {
            if (auto self = weak.lock()) self->received(raw, token, message);
        });
    }

    // On the loop thread of a link whose bus went away.
    void linkLost(BusLink* lostLink, std::string_view why) {
        log(kLogDebug, fmt::format("Session bus loop ended: {}", why));
        std::weak_ptr<Impl> weak = weak_from_this();
        // Handed to the queue because destroying the link joins its loop thread, and a thread
        // cannot join itself.
        reconnectQueue->async([weak, lostLink] {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<BusLink> old;
            std::vector<sdbus::Slot> slots;
            {
                std::lock_guard lock(self->mutex);
                // A second report of the same loss finds link already null and stops here, so only
                // one teardown happens.
                if (self->link.get() != lostLink || self->closing) return;
                old = std::move(self->link);
                // Only the slots leave; the observers stay in the table with empty slots, ready to
                // be registered again. Destroying a slot takes sdbus's lock, so that waits until
                // the mutex is free.
                for (auto& [token, observer] : self->observers) slots.push_back(std::move(observer.slot));
                self->uidCache.clear();
            }
            self->log(kLogWarning, "Session bus connection lost; sibling notifications off until it returns");
            slots.clear();
            old.reset();  // joins the ended loop thread
            self->scheduleReconnect(platform::seconds(dur::SessionBusReconnectFirst));
        });
    }

    void scheduleReconnect(double delay) {
        {
            std::lock_guard lock(mutex);
            if (closing || reconnectPending) return;
            reconnectPending = true;
            // Remembered so that a failed attempt can double the delay it was started with.
            nextBackoff = delay;
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        reconnectQueue->after(delay, [weak] {
            if (auto self = weak.lock()) self->tryReconnect();
        });
    }

    // On the reconnection queue.
    void tryReconnect() {
        double backoff;
        {
            std::lock_guard lock(mutex);
            // Cleared before anything can fail, otherwise the next scheduleReconnect would return
            // without setting a timer.
            reconnectPending = false;
            if (closing || link) return;
            backoff = nextBackoff;
        }
        std::shared_ptr<BusLink> made;
        try {
            if (sessionBusConfigured()) made = connect();
        } catch (const std::exception& e) {
            log(kLogDebug, fmt::format("Session bus still away: {}", e.what()));
            made.reset();
        }
        if (!made) {
            // Doubles up to the maximum: a wait of 2 s is followed by 4 s, or by the maximum if
            // that is lower. A session bus that is not configured also ends up here.
            scheduleReconnect(std::min(backoff * 2, platform::seconds(dur::SessionBusReconnectMax)));
            return;
        }
        // Register every observer again on the new connection.
        std::vector<std::pair<Token, std::pair<std::string, std::string>>> wanted;
        {
            std::lock_guard lock(mutex);
            // Names are copied so that match(), which enters sdbus, runs without the mutex.
            for (const auto& [token, observer] : observers) wanted.push_back({token, {observer.name, observer.object}});
        }
        std::vector<std::pair<Token, sdbus::Slot>> slots;
        try {
            for (const auto& [token, names] : wanted) slots.emplace_back(token, match(*made, token, names.first, names.second));
        } catch (const std::exception& e) {
            log(kLogDebug, fmt::format("Session bus back but unusable: {}", e.what()));
            slots.clear();
            made.reset();
            scheduleReconnect(std::min(backoff * 2, platform::seconds(dur::SessionBusReconnectMax)));
            return;
        }
        std::shared_ptr<BusLink> discard;
        {
            std::lock_guard lock(mutex);
            if (closing) {
                // The centre closed during the attempt. The new link is only parked here, since
                // its destructor joins a loop thread that may be waiting for this mutex.
                discard = std::move(made);
            } else {
                for (auto& [token, slot] : slots) {
                    auto it = observers.find(token);
                    if (it != observers.end()) it->second.slot = std::move(slot);
                }
                // Published under the same lock as the slots, so other threads see the link
                // together with its registered observers.
                link = made;
            }
        }
        slots.clear();  // observers removed meanwhile
        discard.reset();
        if (made && !discard) log(kLogNotice, "Session bus connection back; sibling notifications on");
        // Lost again while the observers were being registered.
        if (made && made->lost.load()) linkLost(made.get(), "lost at once");
    }

    // Answers from the cache when it can, otherwise asks the lookup function or the bus without
    // holding the mutex, as the call may block. An empty result means unknown, and received()
    // refuses it.
    std::optional<uid_t> senderUid(BusLink* on, const std::string& sender) {
        {
            std::lock_guard lock(mutex);
            if (auto it = uidCache.find(sender); it != uidCache.end()) return it->second;
        }
        std::optional<uid_t> uid;
        if (options.uidLookup) {
            uid = options.uidLookup(sender);
        } else if (on != nullptr && on->bus) {
            try {
                uint32_t value = 0;
                on->bus->callMethod("GetConnectionUnixUser").onInterface(kBusName).withArguments(sender).storeResultsTo(value);
                uid = static_cast<uid_t>(value);
            } catch (const std::exception&) {
                uid = std::nullopt;
            }
        }
        std::lock_guard lock(mutex);
        // Unique names are of one bus: a stale link caches nothing.
        if (link.get() == on) uidCache.emplace(sender, uid);
        return uid;
    }

    bool objectAccepted(std::string_view object) const {
        return options.acceptedObjects.empty() ||
               std::find(options.acceptedObjects.begin(), options.acceptedObjects.end(), object) !=
                   options.acceptedObjects.end();
    }

    // On a link's event-loop thread.
    void received(BusLink* on, Token token, sdbus::Message& message) {
        // The checks on the message itself come first and the sender's uid last, because that one
        // may need a call to the bus. A message that fails a check is logged at debug level and
        // dropped.
        std::string sender, name, object, userInfoText;
        try {
            sender = message.getSender();
            message >> name >> object >> userInfoText;
        } catch (const std::exception&) {
            log(kLogDebug, "Dropped a distributed notification that is not (s name, s object, s userInfo)");
            return;
        }
        const size_t size = name.size() + object.size() + userInfoText.size();
        // Counts the bytes of the three strings without D-Bus framing: 20 + 76 + 4000 = 4096 still
        // passes, 4097 does not.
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
            // With exceptions off, malformed text gives a discarded value, which is not an object,
            // so it is refused by the same test as valid JSON such as [1].
            Value parsed = Value::parse(userInfoText, nullptr, false);
            if (!parsed.is_object()) {
                log(kLogDebug, fmt::format("Dropped a distributed notification whose user info is not an object from {}",
                                           sender));
                return;
            }
            userInfo = std::move(parsed);
        }
        const std::optional<uid_t> uid = senderUid(on, sender);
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
                // Copied out and called without the mutex, so a handler may add or remove
                // observers, itself included. Looking it up only now is what lets a removal stop
                // messages already queued.
                handler = it->second.handler;
            }
            if (handler) handler(note);
        });
    }
};

DistributedNotificationCenter::DistributedNotificationCenter() : DistributedNotificationCenter(Options{}) {}

// Options are set before connecting, since the loop thread may log or check them at once. A
// failure here starts no retry; reconnection begins only after an established link is lost.
DistributedNotificationCenter::DistributedNotificationCenter(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    if (!sessionBusConfigured()) {
        impl_->log(kLogNotice, "No session bus: distributed notifications are off");
        return;
    }
    try {
        impl_->link = impl_->connect();
    } catch (const std::exception& e) {
        impl_->log(kLogNotice, fmt::format("No session bus ({}): distributed notifications are off", e.what()));
    }
}

// Setting closing makes a reconnection under way discard its link. The loop is stopped without the
// mutex, which a callback may be waiting for, and before the slots are dropped; the slots go
// before their connection.
DistributedNotificationCenter::~DistributedNotificationCenter() {
    std::shared_ptr<BusLink> link;
    std::map<Token, Impl::Observer> observers;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
        link = std::move(impl_->link);
        observers.swap(impl_->observers);
    }
    if (link) link->stop();
    observers.clear();
    link.reset();
}

bool DistributedNotificationCenter::isConnected() const { return impl_->currentLink() != nullptr; }

bool DistributedNotificationCenter::post(std::string_view name, std::string_view object,
                                         const std::optional<Value>& userInfo) {
    std::shared_ptr<BusLink> link = impl_->currentLink();
    if (!link || link->lost.load()) return false;
    std::string userInfoText;
    // No user info travels as an empty string, while an empty object travels as {}, so the
    // receiver can tell them apart.
    if (userInfo) {
        if (!userInfo->is_object()) {
            impl_->log(kLogWarning, fmt::format("Not posting {}: its user info is not an object", name));
            return false;
        }
        // Invalid UTF-8 is replaced rather than thrown on; this call stands outside the try block
        // below.
        userInfoText = userInfo->dump(-1, ' ', false, Value::error_handler_t::replace);
    }
    const size_t size = name.size() + object.size() + userInfoText.size();
    if (size > kMaximumMessageSize) {
        impl_->log(kLogWarning, fmt::format("Not posting {}: {} bytes is over the limit of {}", name, size,
                                            kMaximumMessageSize));
        return false;
    }
    try {
        auto signal = link->poster->createSignal(std::string(kInterface), std::string(kSignal));
        signal << std::string(name) << std::string(object) << userInfoText;
        link->poster->emitSignal(signal);
        return true;
    } catch (const std::exception& e) {
        impl_->log(kLogDebug, fmt::format("Cannot post {}: {}", name, e.what()));
        return false;
    }
}

DistributedNotificationCenter::Token DistributedNotificationCenter::addObserver(std::string name, std::string object,
                                                                                Handler handler) {
    if (!matchable(name) || !matchable(object) || !impl_->objectAccepted(object)) {
        impl_->log(kLogWarning, fmt::format("Cannot observe {} for object {}", name, object));
        return 0;
    }
    Token token;
    {
        std::lock_guard lock(impl_->mutex);
        token = impl_->nextToken++;
        // Entered before the match is added, because a signal can arrive as soon as the match
        // exists and received() drops tokens it cannot find.
        impl_->observers.emplace(token, Impl::Observer{name, object, std::move(handler), {}});
    }
    std::shared_ptr<BusLink> link = impl_->currentLink();
    // Without a bus now, the observation is registered when one comes back.
    if (!link) return token;
    try {
        sdbus::Slot slot = impl_->match(*link, token, name, object);
        // When removed meanwhile, the slot is dropped on return, after the lock.
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->observers.find(token);
        // If the link changed meanwhile, this slot belongs to the old connection and must not
        // overwrite one made for the new link.
        if (it != impl_->observers.end() && impl_->link == link) it->second.slot = std::move(slot);
        return token;
    } catch (const std::exception& e) {
        if (link->lost.load()) return token;  // registered again on reconnection
        impl_->log(kLogWarning, fmt::format("Cannot observe {} for object {}: {}", name, object, e.what()));
        std::lock_guard lock(impl_->mutex);
        impl_->observers.erase(token);
        return 0;
    }
}

// An unknown token, 0 included, is ignored, so removing twice does no harm.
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
