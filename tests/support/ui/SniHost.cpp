/*
 * Talks to the tray watcher, to tray items and to their menus over the session bus. An item string
 * is split into service and object path; reading or clicking a menu first fetches the item's Menu
 * property, then calls the menu interface at that path on the same service. These requests pass
 * through one helper that keeps the event loop running until the reply, and an error or timeout
 * comes back as an empty optional or false. The tray probe stands apart: it starts this program
 * again on a bus of its own and reads the answer from its output.
 */
#include "SniHost.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusVariant>

#include <memory>

#include "UiTest.hpp"

namespace twk::test {

namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

// Sends the call and waits in the event loop for its reply.
std::optional<QDBusMessage> call(const QDBusMessage& message, double timeoutSeconds) {
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message);
    // Objects of this same thread may have to answer the call, so blocking here would hold up the
    // reply until the timeout.
    const bool done = waitUntil([&] { return pending.isFinished(); }, timeoutSeconds);
    if (!done || pending.isError()) return std::nullopt;
    return pending.reply();
}

// A property's value arrives inside a D-Bus variant, which may hold another one, so this peels
// until a plain value is left.
QVariant unwrap(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return value;
}

// "<service>/path" splits at the first "/"; a bare service uses the standard item path.
std::pair<QString, QString> splitItem(const QString& item) {
    // The path keeps its slash: ":1.42/Item" gives ":1.42" and "/Item".
    const qsizetype slash = item.indexOf('/');
    if (slash < 0) return {item, "/StatusNotifierItem"};
    return {item.left(slash), item.mid(slash)};
}

// (ia{sv}av): id, properties, children as variants of the same structure.
MenuEntry readEntry(const QDBusArgument& argument) {
    MenuEntry entry;
    QVariantMap properties;
    // Each extraction moves the argument's read position, so the reads must follow the order of
    // the signature, and each begin needs its matching end.
    argument.beginStructure();
    argument >> entry.id;
    argument >> properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        // A child variant wraps a structure that is still packed, so the same function reads it,
        // down to entries with an empty child array.
        entry.children.push_back(readEntry(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    entry.label = properties.value("label").toString().remove('_');
    entry.type = properties.value("type").toString();
    entry.toggleType = properties.value("toggle-type").toString();
    // A missing state becomes -1, which keeps it apart from a reported 0. A missing "enabled"
    // counts as true.
    entry.toggleState = properties.contains("toggle-state") ? properties.value("toggle-state").toInt() : -1;
    entry.enabled = properties.value("enabled", true).toBool();
    return entry;
}

}  // namespace

std::optional<QStringList> SniHost::items() {
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kProperties, "Get");
    get << QString(kWatcherService) << QString("RegisteredStatusNotifierItems");
    const auto reply = call(get, timeoutSeconds);
    if (!reply || reply->arguments().isEmpty()) return std::nullopt;
    return unwrap(reply->arguments().first()).toStringList();
}

std::optional<QVariant> SniHost::itemProperty(const QString& item, const QString& name) {
    const auto [service, path] = splitItem(item);
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, kProperties, "Get");
    get << QString("org.kde.StatusNotifierItem") << name;
    const auto reply = call(get, timeoutSeconds);
    if (!reply || reply->arguments().isEmpty()) return std::nullopt;
    return unwrap(reply->arguments().first());
}

std::optional<QString> SniHost::menuPath(const QString& item) {
    const auto value = itemProperty(item, "Menu");
    if (!value) return std::nullopt;
    // The path can come as a decoded object path, as an argument still to be unpacked, or as
    // something that converts to a string.
    if (value->metaType() == QMetaType::fromType<QDBusObjectPath>()) return value->value<QDBusObjectPath>().path();
    if (value->metaType() == QMetaType::fromType<QDBusArgument>()) {
        QDBusObjectPath path;
        value->value<QDBusArgument>() >> path;
        return path.path();
    }
    return value->toString();
}

std::optional<std::vector<MenuEntry>> SniHost::menu(const QString& item) {
    const auto path = menuPath(item);
    if (!path) return std::nullopt;
    QDBusMessage getLayout =
        QDBusMessage::createMethodCall(splitItem(item).first, *path, kMenuInterface, "GetLayout");
    // Starts at the root entry 0, with -1 for unlimited depth and an empty list for all
    // properties.
    getLayout << 0 << -1 << QStringList();
    const auto reply = call(getLayout, timeoutSeconds);
    // The reply holds a revision number first and the layout second, so argument 1 must exist.
    if (!reply || reply->arguments().size() < 2) return std::nullopt;
    const MenuEntry root = readEntry(reply->arguments().at(1).value<QDBusArgument>());
    return root.children;
}

bool SniHost::click(const QString& item, int id) {
    const auto path = menuPath(item);
    if (!path) return false;
    QDBusMessage event = QDBusMessage::createMethodCall(splitItem(item).first, *path, kMenuInterface, "Event");
    // The literal types make up the D-Bus signature: int, string, variant, and an unsigned
    // timestamp, hence 0u.
    event << id << QString("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << 0u;
    // True means that the menu's service replied without an error, not that the entry's action has
    // finished.
    return call(event, timeoutSeconds).has_value();
}

int trayAvailableInChild() {
    QProcess child;
    child.setProgram("dbus-run-session");
    child.setArguments({"--", QCoreApplication::applicationFilePath(), "--twk-probe-tray"});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child must not inherit the address of this process's bus; dbus-run-session sets one for
    // the new bus.
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    child.setProcessEnvironment(environment);
    child.start();
    if (!child.waitForStarted(10000)) return -1;
    if (!waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60)) {
        child.kill();
        child.waitForFinished(5000);
        return -1;
    }
    // Only the printed text decides; the exit status is not looked at. Empty or other output gives
    // -1.
    const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    if (out == "0") return 0;
    if (out == "1") return 1;
    return -1;
}

}  // namespace twk::test
