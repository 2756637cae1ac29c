/*
 * Keeps one current light or dark value and signals when it changes. Each source has its own
 * optional slot, and update() picks the first that is filled, falling back to the palette. The
 * constructor settles a value without waiting, then asks the portal asynchronously; the reply,
 * later portal signals, palette events and setOverride() all lead back to update(). Separately,
 * the static functions force a dark palette on single windows without touching that value.
 */
#include "ui/Appearance.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtWidgets/QWidget>

#include <fmt/format.h>

#include <cstdlib>

#include "platform/console.hpp"

namespace ui {

namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearanceNamespace[] = "org.freedesktop.appearance";
constexpr char kColorSchemeKey[] = "color-scheme";
// Dynamic property that applyForcedDark() writes and isForcedDark() looks for; both must use the
// same name.
constexpr char kForcedDarkProperty[] = "twkForcedDark";

// The portal's colour scheme: 1 prefers dark, 2 prefers light, anything else is no answer.
std::optional<AppearanceKind> schemeFromVariant(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    // The loop above has removed every variant wrapper, however deeply the value was nested.
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    if (scheme == 1) return AppearanceKind::Dark;
    if (scheme == 2) return AppearanceKind::Light;
    return std::nullopt;
}

AppearanceKind fromPalette() {
    // Lightness runs from 0 to 255, so a window colour below the middle counts as dark; #1e1e1e
    // has 30.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? AppearanceKind::Dark
                                                                                 : AppearanceKind::Light;
}

// The application owns the instance and deletes it on shutdown. The QPointer then turns null, so a
// later application in the same process gets a new instance instead of a dangling one.
QPointer<Appearance>& sharedInstance() {
    static QPointer<Appearance> instance;
    return instance;
}

}  // namespace

Appearance& Appearance::instance() {
    if (sharedInstance() == nullptr) {
        const char* value = std::getenv("TARNWICK_APPEARANCE");
        sharedInstance() = new Appearance(value != nullptr ? std::optional<std::string>(value) : std::nullopt,
                                          QCoreApplication::instance());
    }
    return *sharedInstance();
}

Appearance::Appearance(std::optional<std::string> environmentValue, QObject* parent) : QObject(parent) {
    if (environmentValue) {
        if (*environmentValue == "light") {
            environment_ = AppearanceKind::Light;
        } else if (*environmentValue == "dark") {
            environment_ = AppearanceKind::Dark;
        } else {
            platform::console::log(
                fmt::format("ui: TARNWICK_APPEARANCE \"{}\" ignored: not light or dark", *environmentValue));
        }
    }
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
    // Set directly, without the signal, as nobody can be connected yet. If the portal disagrees
    // later, changed() reports it.
    current_ = environment_.value_or(fromPalette());
    askPortal();
}

Appearance::~Appearance() {
    // As a child of the application this object can be destroyed when instance() is already null.
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void Appearance::askPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the portal slot stays empty and the palette decides.
    if (!bus.isConnected()) return;
    // Subscribed before the value is read, so a change between the two is not missed. The slot is
    // looked up by its text, so renaming onSettingChanged means changing it here too.
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                SLOT(onSettingChanged(QDBusMessage)));
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
    read << QString(kAppearanceNamespace) << QString(kColorSchemeKey);
    // The call does not block the GUI thread; the watcher reports when the reply or an error
    // arrives.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &Appearance::onPortalReply);
}

void Appearance::onPortalReply(QDBusPendingCallWatcher* watcher) {
    // Scheduled first so that the early return frees the watcher too.
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    // An error, such as no portal running, leaves the slot as it was.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    setPortal(schemeFromVariant(reply.arguments().first()));
}

void Appearance::onSettingChanged(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    // The signal is sent for every portal setting with namespace, key and value, so all but the
    // colour scheme are skipped here.
    if (arguments.size() != 3 || arguments[0].toString() != kAppearanceNamespace ||
        arguments[1].toString() != kColorSchemeKey) {
        return;
    }
    // A value that is neither 1 nor 2 empties the slot, which hands the choice back to the
    // palette.
    setPortal(schemeFromVariant(arguments[2]));
}

void Appearance::setPortal(std::optional<AppearanceKind> kind) {
    portal_ = kind;
    update();
}

void Appearance::setOverride(std::optional<AppearanceKind> kind) {
    override_ = kind;
    update();
}

// With an override of Light and a portal answer of Dark the result is Light; clearing the override
// then gives Dark and one signal. The palette is read afresh each time because it has no slot.
void Appearance::update() {
    AppearanceKind next;
    if (override_) {
        next = *override_;
    } else if (environment_) {
        next = *environment_;
    } else if (portal_) {
        next = *portal_;
    } else {
        next = fromPalette();
    }
    if (next == current_) return;
    // Stored before the signal, so handlers that call current() see the new value.
    current_ = next;
    emit changed(next);
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application sees the events of its other objects too, hence the check of the
    // receiver. The event is passed on, not consumed.
    if (watched == QCoreApplication::instance() &&
        (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
        update();
    }
    return QObject::eventFilter(watched, event);
}

const QPalette& Appearance::forcedDarkPalette() {
    static const QPalette palette = [] {
        QPalette p;
        // The text alpha 0xd9 is about 85 % and the dim alpha 0x40 about 25 %, so both blend with
        // whatever is behind them.
        const QColor window(0x1e, 0x1e, 0x1e), base(0x14, 0x14, 0x14), text(0xff, 0xff, 0xff, 0xd9);
        const QColor button(0x32, 0x32, 0x32), highlight(0x01, 0xda, 0xfd), dim(0xff, 0xff, 0xff, 0x40);
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, base);
        p.setColor(QPalette::AlternateBase, window);
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, button);
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::BrightText, Qt::white);
        p.setColor(QPalette::ToolTipBase, button);
        p.setColor(QPalette::ToolTipText, text);
        p.setColor(QPalette::PlaceholderText, dim);
        p.setColor(QPalette::Highlight, highlight);
        p.setColor(QPalette::HighlightedText, Qt::black);
        p.setColor(QPalette::Link, highlight);
        // Setting a role without a group writes all groups, so these disabled colours must come
        // after the general ones or they would be overwritten.
        p.setColor(QPalette::Disabled, QPalette::WindowText, dim);
        p.setColor(QPalette::Disabled, QPalette::Text, dim);
        p.setColor(QPalette::Disabled, QPalette::ButtonText, dim);
        return p;
    }();
    return palette;
}

void Appearance::applyForcedDark(QWidget* window, bool on) {
    if (window == nullptr) return;
    // Set before the palette, because setPalette() can notify widgets at once and their handlers
    // may ask isForcedDark().
    window->setProperty(kForcedDarkProperty, on);
    // An empty palette resolves nothing, so the widget follows the application palette again.
    window->setPalette(on ? forcedDarkPalette() : QPalette());
}

bool Appearance::isForcedDark(const QWidget* widget) {
    // Any marked ancestor is enough: a widget whose own property is false still counts as forced
    // dark inside a marked window.
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (w->property(kForcedDarkProperty).toBool()) return true;
    }
    return false;
}

}  // namespace ui
