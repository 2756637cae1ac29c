/*
 * Lays out text as positioned lines and paints them. The layout is a free function that sees the
 * font only through a measurer, so it needs no widget or painter. On each paint the field packs
 * its properties into an input, measures with the same font it draws with, and then updates the
 * tooltip and the drawn text from the result. Nothing is cached between paints, so the setters
 * just store a value and request a repaint.
 */
#include "QVTextField.hpp"

#include <QtCore/QStringList>
#include <QtCore/QTextBoundaryFinder>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>

#include <algorithm>
#include <cmath>

#include "platform/console.hpp"

namespace {

const QString kEllipsis = QStringLiteral("\u2026");

// Cuts the text at the finder's boundaries, which end with -1 after the last one. Joining the
// clusters gives the text back unchanged.
QStringList graphemeClusters(const QString& text) {
    QStringList clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        if (end > start) clusters << text.mid(start, end - start);
        start = end;
    }
    return clusters;
}

// Spec points of a font: one point is one device-independent pixel.
double fontPoints(const QFont& font) {
    // A 12 pt font gives 16. Qt reports a point size of -1 for a font sized in pixels, and then
    // the pixel size is used as it is.
    if (font.pointSizeF() > 0) return font.pointSizeF() * 96.0 / 72.0;
    return font.pixelSize() > 0 ? font.pixelSize() : 0.0;
}

}  // namespace

QVFontMeasurer::QVFontMeasurer(const QFont& font) : font_(font) {}

double QVFontMeasurer::opticalWidth(const QString& line) const { return QFontMetricsF(font_).horizontalAdvance(line); }

// The same for every line, since it comes from the font's ascent and descent without the leading.
double QVFontMeasurer::opticalHeight(const QString&) const {
    const QFontMetricsF metrics(font_);
    return metrics.ascent() + metrics.descent();
}

// Height of the ink, so it depends on the characters: a line with capitals or descenders is taller
// than one without.
double QVFontMeasurer::glyphHeight(const QString& line) const {
    return QFontMetricsF(font_).tightBoundingRect(line).height();
}

QVTextFieldLayout layoutTextField(const QVTextFieldInput& input, const QVTextMeasurer& measurer) {
    QVTextFieldLayout layout;
    if (input.text.isEmpty()) return layout;
    // Empty parts are kept, so "a\n" gives two lines and the list has at least one entry, which
    // the front() calls below rely on.
    QStringList lines = input.text.split(QLatin1Char('\n'));

    if (input.lineBreakMode == QVLineBreakMode::TruncateMiddle) {
        if (lines.size() > 1) {
            layout.droppedLines = true;
            lines = QStringList{lines.front()};
        }
        // A reference into the list, so shortening it here changes the line that is laid out
        // below.
        QString& line = lines.front();
        if (measurer.opticalWidth(line) > input.width) {
            layout.truncated = true;
            // Whole grapheme clusters, so no step splits a surrogate pair or a letter from its marks.
            QStringList clusters = graphemeClusters(line);
            // Each pass puts the ellipsis at the middle and drops the cluster after it, one
            // cluster fewer in all: "abcdef" becomes "abc…f", then "ab…f", "ab…" and "a…". The
            // previous ellipsis is always one of the two replaced, so there is never more than
            // one.
            while (measurer.opticalWidth(line) > input.width) {
                const qsizetype length = clusters.size();
                const qsizetype m = length / 2;
                // With two clusters m is 1 and nothing follows it to remove; the loop ends here
                // even if the line is still too wide.
                if (length < m + 2) break;
                clusters.replace(m, kEllipsis);
                clusters.removeAt(m + 1);
                line = clusters.join(QString());
            }
        }
    }

    const QString& first = lines.front();
    const double g = std::ceil(measurer.glyphHeight(first));
    const double s = std::ceil(input.lineHeightMultiplier * measurer.opticalHeight(first));
    const auto n = static_cast<double>(lines.size());
    // With height 40, G 10, S 16 and two lines the block is 26 high, so the offset is 7 and the
    // baselines are 17 and 33. A block taller than the field gets a negative offset and sticks out
    // equally at both ends.
    const double offset = input.verticalAlignment == 2 ? (input.height - (g + (n - 1) * s)) / 2 : 0.0;

    double baseline = offset + g;
    for (const QString& text : lines) {
        const double w = measurer.opticalWidth(text);
        double x = 0;
        if ((input.alignment & Qt::AlignHCenter) != 0) {
            x = (input.width - w) / 2;
        } else if ((input.alignment & Qt::AlignRight) != 0) {
            x = input.width - w;
        }
        // A line wider than the field would get a negative x when centred or right-aligned; 0
        // keeps its beginning visible and lets the end run out.
        layout.lines.push_back({text, std::max(0.0, std::round(x)), baseline});
        baseline += s;
    }
    return layout;
}

QVTextField::QVTextField(QWidget* parent) : QWidget(parent) {}

QVTextField::~QVTextField() = default;

void QVTextField::setText(const QString& text) {
    text_ = text;
    update();
}

void QVTextField::setColor(std::optional<QColor> color) {
    color_ = std::move(color);
    update();
}

void QVTextField::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void QVTextField::setLineBreakMode(QVLineBreakMode mode) {
    lineBreakMode_ = mode;
    update();
}

void QVTextField::setVerticalAlignment(int64_t value) {
    verticalAlignment_ = value;
    update();
}

void QVTextField::setLineHeightMultiplier(double value) {
    lineHeightMultiplier_ = value;
    update();
}

void QVTextField::setKernMultiplier(double value) {
    kernMultiplier_ = value;
    update();
}

QFont QVTextField::drawingFont() const {
    QFont f = font();
    // Replaces any spacing already set on font(). For a 12 pt font a multiplier of 0.05 adds 0.05
    // × 16 = 0.8 after each character.
    f.setLetterSpacing(QFont::AbsoluteSpacing, kernMultiplier_ * fontPoints(f));
    return f;
}

void QVTextField::paintEvent(QPaintEvent*) {
    const QFont f = drawingFont();
    QVTextFieldInput input;
    input.text = text_;
    input.width = width();
    input.height = height();
    input.verticalAlignment = verticalAlignment_;
    input.lineHeightMultiplier = lineHeightMultiplier_;
    input.alignment = alignment_;
    input.lineBreakMode = lineBreakMode_;
    const QVTextFieldLayout layout = layoutTextField(input, QVFontMeasurer(f));

    if (layout.droppedLines) {
        platform::console::log(
            "QVTextFieldCell had multiple lines when NSLineBreakByTruncatingMiddle was set. Drawing only first line.");
    }
    // The tooltip holds the full text, dropped lines included. In Clip mode it is not touched, so
    // one set elsewhere stays.
    if (lineBreakMode_ == QVLineBreakMode::TruncateMiddle) setToolTip(layout.truncated ? text_ : QString());

    QStringList drawn;
    for (const auto& line : layout.lines) drawn << line.text;
    // Stored before the early return, so painting an empty text also clears what the last paint
    // left.
    drawnText_ = drawn.join(QLatin1Char('\n'));
    if (layout.lines.empty()) return;

    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(f);
    painter.setPen(color_.value_or(palette().color(QPalette::WindowText)));
    for (const auto& line : layout.lines) painter.drawText(QPointF(line.x, line.baseline), line.text);
}
