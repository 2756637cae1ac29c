#pragma once

// Light or dark, from the first source that answers: an override (setOverride or TARNWICK_APPEARANCE),
// the desktop portal's colour scheme, the application palette.
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtDBus/QDBusMessage>  // complete for the slot's meta type

#include <optional>
#include <string>

class QDBusPendingCallWatcher;
class QPalette;
class QWidget;

namespace ui {

enum class AppearanceKind { Light = 1, Dark = 2 };

class Appearance : public QObject {
    Q_OBJECT
public:
    // The process's provider (GUI thread), made at first use from TARNWICK_APPEARANCE.
    static Appearance& instance();

    // environmentValue: "light", "dark", or anything else (ignored with a console line).
    explicit Appearance(std::optional<std::string> environmentValue, QObject* parent = nullptr);
    ~Appearance() override;

    AppearanceKind current() const { return current_; }
    void setOverride(std::optional<AppearanceKind> kind);
    std::optional<AppearanceKind> override() const { return override_; }

    // A fixed dark palette on one window and its children (or the application palette back).
    static void applyForcedDark(QWidget* window, bool on);
    static bool isForcedDark(const QWidget* widget);
    static const QPalette& forcedDarkPalette();

signals:
    void changed(ui::AppearanceKind kind);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onSettingChanged(const QDBusMessage& message);

private:
    void askPortal();
    void onPortalReply(QDBusPendingCallWatcher* watcher);
    void setPortal(std::optional<AppearanceKind> kind);
    void update();

    std::optional<AppearanceKind> override_;
    std::optional<AppearanceKind> environment_;
    std::optional<AppearanceKind> portal_;
    AppearanceKind current_ = AppearanceKind::Light;
};

}  // namespace ui
