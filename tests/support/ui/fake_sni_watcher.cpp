// A StatusNotifierWatcher for the tray tests: owns org.kde.StatusNotifierWatcher on the session bus,
// records the items that register (under the sender's unique name when they register by object path)
// and drops an item when its owner leaves the bus. Prints "ready <unique name>" once it owns the name.
// --no-host reports that no host is registered.
#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusContext>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusServiceWatcher>

#include <cstdio>

namespace {

// Requested in main only after the object is exported at kPath, so whoever sees the name appear
// can call the object at once.
constexpr char kService[] = "org.kde.StatusNotifierWatcher";
constexpr char kPath[] = "/StatusNotifierWatcher";

// Slots, property reads and ownerLeft run from the one event loop in main, so nothing here is
// locked. items_ and owner_ change together: each string in items_ has its registering connection
// in owner_. The QDBusContext base supplies message(), which is meaningful only while a D-Bus call
// is being handled.
class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    Watcher(QDBusConnection bus, bool host) : bus_(bus), host_(host), owners_(this) {
        owners_.setConnection(bus_);
        owners_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        connect(&owners_, &QDBusServiceWatcher::serviceUnregistered, this, &Watcher::ownerLeft);
    }

    QStringList registeredItems() const { return items_; }
    bool hostRegistered() const { return host_; }
    int protocolVersion() const { return 0; }

public slots:
    // The sender's unique name is kept as owner even when the argument is a service name, because
    // ownerLeft compares against it.
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        const QString sender = message().service();
        // From sender ":1.42", "/StatusNotifierItem" becomes ":1.42/StatusNotifierItem"; an
        // argument without a leading slash is stored unchanged.
        const QString item = serviceOrPath.startsWith('/') ? sender + serviceOrPath : serviceOrPath;
        // A repeated registration keeps the first owner and emits no second signal.
        if (items_.contains(item)) return;
        items_.append(item);
        owners_.addWatchedService(sender);
        owner_.insert(item, sender);
        emit StatusNotifierItemRegistered(item);
    }

    void RegisterStatusNotifierHost(const QString&) {
        host_ = true;
        emit StatusNotifierHostRegistered();
    }

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    void ownerLeft(const QString& service) {
        // Walks a copy, since the body removes entries from items_. One connection may own several
        // items, and each gets its own signal.
        for (const QString& item : QStringList(items_)) {
            if (owner_.value(item) != service) continue;
            items_.removeAll(item);
            owner_.remove(item);
            emit StatusNotifierItemUnregistered(item);
        }
        owners_.removeWatchedService(service);
    }

    QDBusConnection bus_;
    bool host_;
    QStringList items_;
    QHash<QString, QString> owner_;
    // Destroyed before the QObject base, so its parent link to this never leads to a second
    // deletion.
    QDBusServiceWatcher owners_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool host = !app.arguments().contains("--no-host");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake-sni-watcher: no session bus\n");
        return 1;
    }
    Watcher watcher(bus, host);
    if (!bus.registerObject(kPath, &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties)) {
        std::fprintf(stderr, "fake-sni-watcher: cannot export %s\n", kPath);
        return 1;
    }
    if (!bus.registerService(kService)) {
        std::fprintf(stderr, "fake-sni-watcher: cannot own %s\n", kService);
        return 1;
    }
    // The unique name lets the reader tell this process from another owner of the service name.
    std::printf("ready %s\n", bus.baseService().toUtf8().constData());
    // Output to a pipe is buffered, and exec() would otherwise hold the line back until exit.
    std::fflush(stdout);
    return app.exec();
}

#include "fake_sni_watcher.moc"
