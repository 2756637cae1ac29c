/*
 * Helpers for Qt widgets, painters, images and stored colours, largely independent of each other.
 * Their shared state is the appearance cache, an atomic that other threads may read but which
 * effectiveAppearanceCompat fills on the GUI thread alone. Two helpers act after they return:
 * pinning leaves an event filter on the parent, and an animated resize leaves a tween running;
 * both hold weak pointers, so the widget may be destroyed meanwhile. setColor and colorForKey are
 * a pair and must agree on the text format.
 */
#include "QVAppKitAdditions.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QWidget>

#include <fmt/format.h>

#include <cmath>

#include "platform/defaults.hpp"
#include "platform/durations.hpp"
#include "ui/Appearance.hpp"
#include "ui/Time.hpp"

std::atomic<int> gQVCachedAppearance{0};

namespace {

bool onGuiThread() {
    auto* app = QCoreApplication::instance();
    // False as well when no application object exists yet.
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Keeps one child at the full rectangle of the widget it filters.
class PinFilter : public QObject {
public:
    // The parent owns the filter, so it goes when the parent does.
    PinFilter(QWidget* parent, QWidget* view) : QObject(parent), view_(view) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt sends the resize event after the new size is set, so rect() is already current.
        // Returning false lets the parent handle the event too.
        if (event->type() == QEvent::Resize) fit(static_cast<QWidget*>(watched));
        return false;
    }
    void fit(QWidget* parent) {
        // A view that has been deleted or moved to another parent is left alone.
        if (view_ != nullptr && view_->parentWidget() == parent) view_->setGeometry(parent->rect());
    }

private:
    QPointer<QWidget> view_;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace QVAppKitAdditions {

// Has to be called again when the appearance changes, because effectiveAppearanceCompat does not
// refresh a value that is already set.
void updateCachedEffectiveAppearance() {
    gQVCachedAppearance.store(static_cast<int>(ui::Appearance::instance().current()));
}

int effectiveAppearanceCompat() {
    int value = gQVCachedAppearance.load();
    if (value != 0) return value;
    // The fallback is not stored, so a later call on the GUI thread still finds 0 and computes the
    // real value.
    if (!onGuiThread()) return 1;
    updateCachedEffectiveAppearance();
    return gQVCachedAppearance.load();
}

bool addConstraintsPin4SidesWithPriority(QWidget* view, float /*priority*/) {
    if (view == nullptr) return false;
    QWidget* parent = view->parentWidget();
    if (parent == nullptr) return false;
    // A layout sets the geometry of its items and would undo the pinning. The view stays a child
    // of the parent.
    if (QLayout* layout = parent->layout(); layout != nullptr && layout->indexOf(view) >= 0) layout->removeWidget(view);
    auto* filter = new PinFilter(parent, view);
    parent->installEventFilter(filter);
    // The filter acts on the next resize, so the first fit is done here.
    filter->fit(parent);
    return true;
}

bool beginsWith(QStringView receiver, std::optional<QStringView> prefix) {
    // An empty prefix is refused explicitly, since startsWith would accept it.
    if (!prefix || prefix->isEmpty() || prefix->size() > receiver.size()) return false;
    return receiver.startsWith(*prefix, Qt::CaseSensitive);
}

// Text 20 high in a rectangle of 100 moves down 40 when centred and 80 at the bottom. Text taller
// than the rectangle gives a negative shift: 120 in 100, centred, moves up 10.
double verticalAlignOffsetYDown(double measuredHeight, double rectHeight, int align) {
    if (align == 2) return rectHeight - measuredHeight;
    if (align == 1) return (rectHeight - measuredHeight) / 2;
    return 0;
}

void drawWithRect(QPainter& painter, const QRectF& rect, const QVAttributedString& text, int flags, int verticalAlign) {
    const QFontMetricsF metrics(text.font);
    const QRectF measured = metrics.boundingRect(QRectF(0, 0, 300, 1e6), Qt::TextWordWrap | flags, text.text);
    const double dy = verticalAlignOffsetYDown(measured.height(), rect.height(), verticalAlign);
    // Keeps the caller's font and pen unchanged.
    painter.save();
    painter.setFont(text.font);
    painter.setPen(text.color);
    painter.drawText(rect.translated(0, dy), Qt::TextWordWrap | flags, text.text);
    painter.restore();
}

void drawWithRect(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font, const QColor& color,
                  int flags, int verticalAlign) {
    drawWithRect(painter, rect, QVAttributedString{text, font, color}, flags, verticalAlign);
}

bool SRGBGetRed(const QColor& color, double* red, double* green, double* blue, double* alpha) {
    if (!color.isValid()) return false;
    // Colours held in another model, such as HSV, are converted first.
    const QColor rgb = color.toRgb();
    if (red != nullptr) *red = rgb.redF();
    if (green != nullptr) *green = rgb.greenF();
    if (blue != nullptr) *blue = rgb.blueF();
    if (alpha != nullptr) *alpha = rgb.alphaF();
    return true;
}

bool SRGBGetHue(const QColor& color, double* hue, double* saturation, double* brightness, double* alpha) {
    if (!color.isValid()) return false;
    const QColor hsv = color.toHsv();
    // Qt reports hue -1 for greys, which have none; callers get 0, within the usual range.
    if (hue != nullptr) *hue = hsv.hsvHueF() < 0 ? 0.0 : hsv.hsvHueF();
    if (saturation != nullptr) *saturation = hsv.hsvSaturationF();
    if (brightness != nullptr) *brightness = hsv.valueF();
    if (alpha != nullptr) *alpha = hsv.alphaF();
    return true;
}

void setSize(QWidget* window, QSize size, bool /*display*/, bool animate) {
    if (window == nullptr) return;
    const QRect start = window->geometry();
    if (!animate) {
        window->setGeometry(QRect(start.topLeft(), size));
        return;
    }
    QPointer<QWidget> guarded(window);
    auto* tween = new ui::Tween(window, ui::Tween::Spec{
        .from = 0,
        .to = 1,
        .duration = platform::dur::QVAppKitAdditionsWindowResize,
        .easing = {},
        .onValue =
            [guarded, start, size](double f) {
                if (guarded == nullptr) return;
                // Each step is computed from the start size, so rounding does not add up: from 400
                // to 600 wide, f = 0.25 gives 450. Rounding rather than truncating keeps the last
                // step from ending a pixel short.
                const int w = static_cast<int>(std::lround(start.width() + (size.width() - start.width()) * f));
                const int h = static_cast<int>(std::lround(start.height() + (size.height() - start.height()) * f));
                // Each step also sets the starting position again.
                guarded->setGeometry(QRect(start.topLeft(), QSize(w, h)));
            },
        .onDone = {},
    });
    tween->start();
}

void setColor(platform::Defaults& defaults, const QColor& color, std::string_view key) {
    const QColor rgb = color.toRgb();
    // Opaque red is stored as "ff0000ff". Channels are 0 to 255, so two digits always suffice and
    // the text has the eight characters colorForKey requires.
    defaults.setString(key, fmt::format("{:02x}{:02x}{:02x}{:02x}", rgb.red(), rgb.green(), rgb.blue(), rgb.alpha()));
}

std::optional<QColor> colorForKey(platform::Defaults& defaults, std::string_view key) {
    const platform::Value value = defaults.objectForKey(key);
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 8) return std::nullopt;
    int channels[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 8; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) return std::nullopt;
        // Digits 0 and 1 make red, 2 and 3 green, and so on: "8f" gives 8, then 8 * 16 + 15 = 143.
        // Capital digits are accepted too.
        channels[i / 2] = channels[i / 2] * 16 + digit;
    }
    return QColor(channels[0], channels[1], channels[2], channels[3]);
}

// QLabel has no line height setting, so the text goes through a document that has one and returns
// as HTML.
void setLineHeight(QLabel* label, double height) {
    if (label == nullptr || label->text().isEmpty()) return;
    QTextDocument document;
    // Set as plain text, so characters such as < are escaped by toHtml and show literally.
    document.setPlainText(label->text());
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextCursor cursor(block);
        // Starts from the block's own format, so its other properties are kept. Line height
        // belongs to a block, and each line break in the text starts a new one.
        QTextBlockFormat format = block.blockFormat();
        format.setLineHeight(height, QTextBlockFormat::FixedHeight);
        cursor.setBlockFormat(format);
    }
    label->setTextFormat(Qt::RichText);
    // The label now holds rich text, which can carry links, so opening and selecting them is
    // turned off.
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(label->textInteractionFlags() & ~Qt::LinksAccessibleByMouse &
                                   ~Qt::LinksAccessibleByKeyboard);
    label->setProperty("twkRichTextOk", true);
    label->setText(document.toHtml());
}

QRect rectOnScreen(const QSystemTrayIcon& icon) {
    const QRect geometry = icon.geometry();
    // Qt rectangles can be empty in many ways, such as zero width at some position; callers get
    // one form.
    return geometry.isEmpty() ? QRect() : geometry;
}

}  // namespace QVAppKitAdditions

namespace QVAppKitAdditions_NSImage {

QImage imageByTinting(const QImage& image, const QColor& color) {
    // Painting needs an alpha channel. If the format already matches, the copy shares its pixels
    // until QPainter detaches it, so the source image stays unchanged.
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(image.devicePixelRatio());
    QPainter painter(&out);
    // SourceAtop keeps the alpha of the image and replaces its colour. A half-transparent tint
    // mixes with the original colour instead.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    // The painter works in device-independent units: 64 pixels at ratio 2 are 32 units wide.
    painter.fillRect(QRectF(QPointF(0, 0), out.deviceIndependentSize()), color);
    // The painter must let go of the image before it is returned.
    painter.end();
    return out;
}

}  // namespace QVAppKitAdditions_NSImage
