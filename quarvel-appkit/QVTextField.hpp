#pragma once

// A text field that draws its text line by line with a line height, a letter spacing relative to its font
// size and vertical centring, and truncates a single line in the middle. It draws only text.
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <optional>
#include <vector>

enum class QVLineBreakMode { Clip, TruncateMiddle };

// Measures one line in the field's font.
class QVTextMeasurer {
public:
    virtual ~QVTextMeasurer() = default;
    virtual double opticalWidth(const QString& line) const = 0;
    virtual double opticalHeight(const QString& line) const = 0;
    virtual double glyphHeight(const QString& line) const = 0;
};

// QFontMetricsF of a font.
class QVFontMeasurer : public QVTextMeasurer {
public:
    explicit QVFontMeasurer(const QFont& font);
    double opticalWidth(const QString& line) const override;
    double opticalHeight(const QString& line) const override;
    double glyphHeight(const QString& line) const override;

private:
    QFont font_;
};

struct QVTextFieldInput {
    QString text;
    double width = 0;
    double height = 0;
    int64_t verticalAlignment = 4;  // 2 centres the lines vertically
    double lineHeightMultiplier = 0;
    Qt::Alignment alignment = Qt::AlignLeft;
    QVLineBreakMode lineBreakMode = QVLineBreakMode::Clip;
};

struct QVTextFieldLayout {
    struct Line {
        QString text;
        double x = 0;
        double baseline = 0;  // y-down, from the field's top
    };
    std::vector<Line> lines;
    bool droppedLines = false;  // truncate-middle with several lines: only the first is kept
    bool truncated = false;     // truncate-middle and the line was wider than the field
};

// The line i is drawn at x (by alignment, rounded, at least 0) with its baseline at offset + G + i × S, where
// G is the first line's glyph height and S the line height multiplier × its optical height, each rounded up.
// In truncate-middle mode the two grapheme clusters from the middle on become "…" until the line fits or
// two clusters remain.
QVTextFieldLayout layoutTextField(const QVTextFieldInput& input, const QVTextMeasurer& measurer);

class QVTextField : public QWidget {
    Q_OBJECT
public:
    explicit QVTextField(QWidget* parent = nullptr);
    ~QVTextField() override;

    QString text() const { return text_; }
    void setText(const QString& text);
    // The palette's window text when none.
    std::optional<QColor> color() const { return color_; }
    void setColor(std::optional<QColor> color);
    Qt::Alignment alignment() const { return alignment_; }
    void setAlignment(Qt::Alignment alignment);
    QVLineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(QVLineBreakMode mode);

    int64_t verticalAlignment() const { return verticalAlignment_; }
    void setVerticalAlignment(int64_t value);
    double lineHeightMultiplier() const { return lineHeightMultiplier_; }
    void setLineHeightMultiplier(double value);
    double kernMultiplier() const { return kernMultiplier_; }
    void setKernMultiplier(double value);

    // The font the lines are drawn in: font() with kernMultiplier × its size as extra spacing.
    QFont drawingFont() const;
    // The lines of the last paint, joined by "\n".
    QString drawnText() const { return drawnText_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    std::optional<QColor> color_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    QVLineBreakMode lineBreakMode_ = QVLineBreakMode::Clip;
    int64_t verticalAlignment_ = 4;
    double lineHeightMultiplier_ = 0;
    double kernMultiplier_ = 0;
    QString drawnText_;
};
