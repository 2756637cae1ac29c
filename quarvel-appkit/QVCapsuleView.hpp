#pragma once

// A short label in a rounded pill: outlined with the text in the pill's colour (draw type 1), or filled
// with white or near-black text by the fill's brightness (draw type 2). Any other type paints a red
// rectangle, the marker of an unset type. Its size hint fits the text with a margin.
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

#include <optional>

class QVCapsuleView : public QWidget {
public:
    // What a subclass starts with instead of the base's own values.
    struct Defaults {
        double fontSize = 9.0;
        std::optional<QColor> color = QColor(Qt::white);
        int drawType = 1;
        QString fontName = QStringLiteral("Helvetica Neue Regular");
    };

    explicit QVCapsuleView(QWidget* parent = nullptr);
    explicit QVCapsuleView(const Defaults& defaults, QWidget* parent = nullptr);

    const QString& fontName() const { return fontName_; }
    void setFontName(const QString& name) { fontName_ = name; }  // store only
    double fontSize() const { return fontSize_; }
    void setFontSize(double size);
    const std::optional<QString>& string() const { return string_; }
    void setString(const std::optional<QString>& text);
    const std::optional<QColor>& color() const { return color_; }
    void setColor(const std::optional<QColor>& color);
    int drawType() const { return drawType_; }
    void setDrawType(int type);

    // (text width − kern + 1.4·ascent, 2.4·ascent); also stores pad().
    QSizeF intrinsicContentSize() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    double pad() const { return pad_; }
    double kern() const { return fontSize_ * 0.125; }
    // The label's font at fontSize, without the kern.
    QFont labelFont() const;

    // The outline width of a type-1 pill of that height: 0.03·h within 0.5..2.0.
    static double lineWidthForHeight(double height);
    // Near-black (grey 0.1) over a fill of luma above 0.8 or one that has no sRGB value, else white.
    static QColor textColorForFill(std::optional<QColor> fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QString> string_;
    double fontSize_ = 0;
    std::optional<QColor> color_;
    int drawType_ = 0;
    mutable double pad_ = 0;
    QString fontName_;
};
