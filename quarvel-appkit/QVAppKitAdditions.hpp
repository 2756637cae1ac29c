#pragma once

#include <QtCore/QRect>
#include <QtCore/QRectF>
#include <QtCore/QSize>
#include <QtCore/QStringView>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QImage>

#include <atomic>
#include <optional>
#include <string_view>

class QLabel;
class QPainter;
class QSystemTrayIcon;
class QWidget;

namespace platform {
class Defaults;
}

// Appearance cached for named colours: 0 until first computed, 1 light, 2 dark. Shared by all QVGraphics.
extern std::atomic<int> gQVCachedAppearance;

struct QVAttributedString {
    QString text;
    QFont font;
    QColor color;
};

namespace QVAppKitAdditions {

// GUI thread: copies ui::Appearance's current kind into gQVCachedAppearance.
void updateCachedEffectiveAppearance();
// The cached appearance; computed first when still 0 and on the GUI thread, else 1 while unknown.
int effectiveAppearanceCompat();

// Keeps `view` at its parent's full rectangle; false when it has no parent. Priorities do not exist in Qt.
bool addConstraintsPin4SidesWithPriority(QWidget* view, float priority);

// Literal, case-sensitive prefix test on UTF-16 units; an empty or missing prefix never matches.
bool beginsWith(QStringView receiver, std::optional<QStringView> prefix);

// Downward shift that aligns text of measuredHeight in rectHeight: 1 centre, 2 bottom, else top.
double verticalAlignOffsetYDown(double measuredHeight, double rectHeight, int align);
void drawWithRect(QPainter& painter, const QRectF& rect, const QVAttributedString& text, int flags, int verticalAlign);
void drawWithRect(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font, const QColor& color,
                  int flags, int verticalAlign);

// False, writing nothing, for an invalid colour. Null out-arguments are skipped.
bool SRGBGetRed(const QColor& color, double* red, double* green, double* blue, double* alpha);
bool SRGBGetHue(const QColor& color, double* hue, double* saturation, double* brightness, double* alpha);

// Resizes a window keeping its top edge; `display` has no effect (Qt repaints on resize).
void setSize(QWidget* window, QSize size, bool display, bool animate);

// Colours in the user defaults as "rrggbbaa" text; anything else stored under the key reads as none.
void setColor(platform::Defaults& defaults, const QColor& color, std::string_view key);
std::optional<QColor> colorForKey(platform::Defaults& defaults, std::string_view key);

// Fixed line height for every line of the label's text, which stays plain.
void setLineHeight(QLabel* label, double height);

// The tray icon's rectangle, or the zero rectangle where the tray gives none.
QRect rectOnScreen(const QSystemTrayIcon& icon);

}  // namespace QVAppKitAdditions

namespace QVAppKitAdditions_NSImage {

// The opaque parts of the image in `color`, their alpha kept.
QImage imageByTinting(const QImage& image, const QColor& color);

}  // namespace QVAppKitAdditions_NSImage
