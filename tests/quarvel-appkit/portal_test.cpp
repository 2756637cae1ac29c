// The appearance provider and the desktop portal's colour scheme, on a private session bus with a fake
// org.freedesktop.portal.Desktop served from a second connection of this process.
#include <gtest/gtest.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusVariant>
#include <QtGui/QPalette>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>

#include "UiTest.hpp"
#include "ui/Appearance.hpp"

namespace {

using twk::test::UiTest;
using twk::test::waitUntil;

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";

// The class info exports the slots under the portal's interface name instead of one Qt would
// derive from the class, so a call addressed to kInterface finds Read.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // connectToBus opens a connection apart from sessionBus(), so calls made there cross the bus
    // as they would to another process. The destructor closes the connection by the same name, so
    // one FakePortal at a time may exist.
    explicit FakePortal(uint scheme) : scheme_(scheme), bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal")) {}
    ~FakePortal() override { QDBusConnection::disconnectFromBus("fake-portal"); }

    // The object is registered before the service name, so a client that sees the name on the bus
    // can already call Read.
    bool start() {
        return bus_.isConnected() && bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
               bus_.registerService(kService);
    }

    // The stored scheme changes before the signal goes out, so a Read that follows agrees with it.
    // The signal carries the number in one variant, whereas Read's answer has two.
    void change(uint scheme) {
        scheme_ = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        bus_.send(signal);
    }

    // Counts each call of Read, also those for a key it does not know.
    int reads = 0;

public slots:
    // The portal wraps the value in a second variant.
    QDBusVariant Read(const QString& ns, const QString& key) {
        ++reads;
        if (ns != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant(0u));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme_))));
    }

private:
    uint scheme_;
    QDBusConnection bus_;
};

class PortalTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no private session bus";
    }
    void TearDown() override {
        // The palette belongs to the whole application, so one set by a test would otherwise leak
        // into the next.
        QApplication::setPalette(QPalette());
        UiTest::TearDown();
    }
};

TEST_F(PortalTest, ReadAnswerAndSettingChangedDecide) {
    FakePortal portal(1);
    ASSERT_TRUE(portal.start());
    ui::Appearance provider(std::nullopt);
    QSignalSpy spy(&provider, &ui::Appearance::changed);
    ASSERT_TRUE(waitUntil([&] { return provider.current() == ui::AppearanceKind::Dark; }, 10));
    // One read is enough: the later switch to light must come from the signal's own value.
    EXPECT_EQ(portal.reads, 1);
    ASSERT_EQ(spy.count(), 1);
    portal.change(2);
    ASSERT_TRUE(waitUntil([&] { return provider.current() == ui::AppearanceKind::Light; }, 10));
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).value<ui::AppearanceKind>(), ui::AppearanceKind::Light);
}

TEST_F(PortalTest, OverrideWinsOverThePortal) {
    FakePortal portal(1);
    ASSERT_TRUE(portal.start());
    ui::Appearance provider(std::nullopt);
    // Set before events run again, so the override is in place when the portal's answer comes in.
    provider.setOverride(ui::AppearanceKind::Light);
    QSignalSpy spy(&provider, &ui::Appearance::changed);
    // The portal's dark answer arrives and changes nothing while the override holds. A second call on
    // the same connection answers after the provider's, so once it is back the provider has its answer.
    ASSERT_TRUE(waitUntil([&] { return portal.reads == 1; }, 10));
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
    read << QString("org.freedesktop.appearance") << QString("color-scheme");
    const QDBusPendingCall after = QDBusConnection::sessionBus().asyncCall(read);
    ASSERT_TRUE(waitUntil([&] { return after.isFinished(); }, 10));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(provider.current(), ui::AppearanceKind::Light);
    // No wait follows, so dark can only come from the answer of 1 that was kept while the override
    // hid it.
    provider.setOverride(std::nullopt);
    EXPECT_EQ(provider.current(), ui::AppearanceKind::Dark);
}

TEST_F(PortalTest, WithoutAPortalThePaletteAnswersAtOnce) {
    // Holds only if the fakes of earlier tests have given up the name, which closing their
    // connection does.
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(kService));
    QPalette dark = QApplication::palette();
    dark.setColor(QPalette::Window, QColor(20, 20, 20));
    QApplication::setPalette(dark);
    ui::Appearance provider(std::nullopt);
    EXPECT_EQ(provider.current(), ui::AppearanceKind::Dark);
    // Nothing waits between the palette change and the check, so current() has to follow the
    // palette at once. The default palette must be a light one here.
    QApplication::setPalette(QPalette());
    EXPECT_EQ(provider.current(), ui::AppearanceKind::Light);
}

}  // namespace

#include "portal_test.moc"
