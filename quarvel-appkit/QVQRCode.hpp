#pragma once

// QR Codes of a text (qrcodegen, error correction medium, versions 1 to 40) and a view that draws one.
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QPainterPath>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <optional>
#include <vector>

namespace qrcodegen {
class QrCode;
}

// Stateless; its operations may run on any thread. The text's UTF-8 bytes are encoded, up to a U+0000.
// No text, or a text too long for a version-40 code, gives none and a size of 0.
class QVQRCodeGenerator {
public:
    static QVQRCodeGenerator& sharedQRCodeGenerator();

    std::optional<qrcodegen::QrCode> copyQRBitsFromText(const std::optional<QString>& text, int64_t* retDim) const;
    // size × size bytes, row by row from the top: dark 0x00 and light 0xFF when onIsBlack, else the reverse.
    std::optional<std::vector<uint8_t>> copyQRBytesFromText(const std::optional<QString>& text, int64_t* retDim,
                                                            bool onIsBlack) const;
    // The unit square (x, y, 1, 1) of each dark module, row by row, in module units; winding fill.
    std::optional<QPainterPath> copyQRPathFromText(const std::optional<QString>& text, int64_t* retDim) const;

private:
    QVQRCodeGenerator() = default;
};

// The QR Code of its string, as large as fits, centred and square, in two colours. No quiet zone of its
// own: the inset is the margin inside the background square.
class QVQRView : public QWidget {
    Q_OBJECT
public:
    explicit QVQRView(QWidget* parent = nullptr);
    ~QVQRView() override;

    const std::optional<QString>& string() const { return string_; }
    void setString(std::optional<QString> text);
    // Stored as a whole number (truncated towards zero); non-finite values are ignored.
    double inset() const { return inset_; }
    void setInset(double value);
    // White and black when none. Stored only: the next paint uses them.
    std::optional<QColor> bgColor() const { return bgColor_; }
    void setBgColor(std::optional<QColor> color) { bgColor_ = std::move(color); }
    std::optional<QColor> fgColor() const { return fgColor_; }
    void setFgColor(std::optional<QColor> color) { fgColor_ = std::move(color); }

    // The square the code's background fills, in the widget's y-down points.
    static QRectF squareFor(QSizeF bounds);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QString> string_;
    double inset_ = 0;
    std::optional<QColor> bgColor_;
    std::optional<QColor> fgColor_;
};
