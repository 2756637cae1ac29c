/*
 * Encodes text as a QR Code and delivers it as modules, bytes or a painter path, which the widget
 * scales into a centred square. The byte and path forms both start from copyQRBitsFromText, so
 * absent or overlong text is dealt with in one place. The widget keeps only text, inset and
 * colours, and encodes again on every paint.
 */
#include "QVQRCode.hpp"

#include <QtGui/QPainter>

#include <qrcodegen.hpp>

#include <cmath>

// The generator is built on the first call; C++ makes that initialisation safe when several
// threads arrive at once.
QVQRCodeGenerator& QVQRCodeGenerator::sharedQRCodeGenerator() {
    static QVQRCodeGenerator generator;
    return generator;
}

std::optional<qrcodegen::QrCode> QVQRCodeGenerator::copyQRBitsFromText(const std::optional<QString>& text,
                                                                       int64_t* retDim) const {
    // Cleared first, so each early return below already reports a size of 0.
    if (retDim != nullptr) *retDim = 0;
    if (!text) return std::nullopt;
    const QByteArray utf8 = text->toUtf8();
    try {
        // MEDIUM is a minimum: the library raises the level when that fits in the same version.
        // The utf8 array has to outlive this call, which reads its buffer.
        qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(utf8.constData(), qrcodegen::QrCode::Ecc::MEDIUM);
        if (retDim != nullptr) *retDim = code.getSize();
        return code;
    } catch (const qrcodegen::data_too_long&) {
        return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> QVQRCodeGenerator::copyQRBytesFromText(const std::optional<QString>& text,
                                                                           int64_t* retDim, bool onIsBlack) const {
    // A local size lets the caller pass null for retDim.
    int64_t size = 0;
    const std::optional<qrcodegen::QrCode> code = copyQRBitsFromText(text, &size);
    if (retDim != nullptr) *retDim = size;
    if (!code) return std::nullopt;
    const uint8_t dark = onIsBlack ? 0x00 : 0xFF;
    const uint8_t light = onIsBlack ? 0xFF : 0x00;
    const int n = code->getSize();
    // Widening before the multiplication keeps the product out of int. The smallest code, 21
    // modules wide, takes 441 bytes, with module (2, 1) at index 23.
    std::vector<uint8_t> bytes(static_cast<size_t>(n) * n);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) bytes[static_cast<size_t>(y) * n + x] = code->getModule(x, y) ? dark : light;
    }
    return bytes;
}

std::optional<QPainterPath> QVQRCodeGenerator::copyQRPathFromText(const std::optional<QString>& text,
                                                                  int64_t* retDim) const {
    int64_t size = 0;
    const std::optional<qrcodegen::QrCode> code = copyQRBitsFromText(text, &size);
    if (retDim != nullptr) *retDim = size;
    if (!code) return std::nullopt;
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    const int n = code->getSize();
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (code->getModule(x, y)) path.addRect(x, y, 1, 1);
        }
    }
    return path;
}

QVQRView::QVQRView(QWidget* parent) : QWidget(parent) {}

QVQRView::~QVQRView() = default;

void QVQRView::setString(std::optional<QString> text) {
    if (text == string_) return;
    string_ = std::move(text);
    update();
}

void QVQRView::setInset(double value) {
    // Truncation of a non-finite value has no whole number.
    if (!std::isfinite(value)) return;
    const double whole = std::trunc(value);
    if (value == inset_) return;
    inset_ = whole;
    update();
}

// Centres along the longer side: 200 × 100 gives a square of 100 at (50, 0).
QRectF QVQRView::squareFor(QSizeF bounds) {
    const double w = bounds.width();
    const double h = bounds.height();
    if (w > h) return {0.5 * (w - h), 0, h, h};
    if (h > w) return {0, 0.5 * (h - w), w, w};
    return {0, 0, w, h};
}

void QVQRView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF square = squareFor(size());
    // Source mode replaces pixels, alpha included, so the transparent fill really erases and a
    // translucent background is not blended with what was there.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRectF(rect()), Qt::transparent);
    painter.fillRect(square, bgColor_.value_or(QColor(255, 255, 255)));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    const QRectF code = square.adjusted(inset_, inset_, -inset_, -inset_);
    // An inset of half the square or more leaves no room for the code.
    if (!(code.width() > 0) || !(code.height() > 0)) return;
    int64_t size = 0;
    const std::optional<QPainterPath> path = QVQRCodeGenerator::sharedQRCodeGenerator().copyQRPathFromText(string_, &size);
    if (!path || size <= 0) return;
    painter.setRenderHint(QPainter::Antialiasing);
    // Translating before scaling keeps the offset in widget units instead of modules. A square of
    // 100 with inset 8 leaves 84, so a 21-module code is drawn at scale 4.
    painter.translate(code.topLeft());
    const double scale = code.width() / static_cast<double>(size);
    painter.scale(scale, scale);
    painter.fillPath(*path, fgColor_.value_or(QColor(0, 0, 0)));
}
