#pragma once

// Small controls of the console, its panes and the log window: the "IPv6" badge, the level capsule, the
// status dot, a text field that tightens Avenir line heights and a segmented control that draws only its
// labels. Main thread only.
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <optional>
#include <vector>

#include "QVCapsuleView.hpp"
#include "console/TWKPopUpButton.hpp"

class QPainter;

// The "IPv6" badge: a rounded outline with the text inside.
class TWKIPv6View : public QWidget {
    Q_OBJECT
public:
    explicit TWKIPv6View(QWidget* parent = nullptr);

    // None: "label".
    const std::optional<QColor>& foregroundColor() const { return foregroundColor_; }
    void setForegroundColor(const std::optional<QColor>& color);
    // 1 small, any other value normal.
    unsigned badgeSize() const { return badgeSize_; }
    void setBadgeSize(unsigned size);

    // Draws the badge into rect of a y-up painter.
    static void drawBadgeInRect(QPainter& yUpPainter, QRectF rect, const QColor& color, unsigned size);
    // The outline's corner radius for a badge rectangle of that size.
    static double badgeRadius(double width, double height);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> foregroundColor_;
    unsigned badgeSize_ = 0;
};

// The level capsule: 0 nothing, 1 DEBUG, 2 NOTICE, 3 WARNING, 4 ERROR, 5 OpenVPN, each in its named colour.
class TWKCapsuleView : public QVCapsuleView {
public:
    // Starts as a NOTICE capsule, 9 points.
    explicit TWKCapsuleView(QWidget* parent = nullptr);

    int type() const { return type_; }
    // The same value does nothing. Another value is stored, logs "Unexpected value in setType:" (level 8)
    // and changes no drawing.
    void setType(int type);

private:
    int type_ = -1;
};

// Status bits: the first of 1 gray, 2 green, 4 yellow, 8 red gives the outer colour; 64 fills the centre
// with it, otherwise the centre is erased (a ring).
class TWKStatusIndicatorView : public QWidget {
    Q_OBJECT
public:
    explicit TWKStatusIndicatorView(QWidget* parent = nullptr);

    void setIndicatorStyle(int style);
    const std::optional<QColor>& outerColor() const { return outerColor_; }
    void setOuterColor(const std::optional<QColor>& color);
    const std::optional<QColor>& innerColor() const { return innerColor_; }
    void setInnerColor(const std::optional<QColor>& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> outerColor_;
    std::optional<QColor> innerColor_;
};

// A label for outside text. With a font whose family contains "avenir" the text is set with a line height
// of 73 % (an empty string becomes " "); with any other font it is plain text.
class TWKTextField : public QLabel {
    Q_OBJECT
public:
    explicit TWKTextField(QWidget* parent = nullptr);

    void setStringValue(const QString& value);
    QString stringValue() const { return value_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void apply();

    QString value_;
    bool applying_ = false;
};

// Segments side by side, each showing only its label: bold 11 points with a black 1-pixel shadow,
// "highlight" when selected, "label" otherwise.
class TWKSegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit TWKSegmentedControl(QWidget* parent = nullptr);

    int segmentCount() const { return static_cast<int>(segments_.size()); }
    void setSegmentCount(int count);
    void setLabel(int segment, const QString& label);
    QString label(int segment) const;
    void setTag(int segment, int tag);
    int tag(int segment) const;
    // -1 for none.
    int selectedSegment() const { return selected_; }
    void setSelectedSegment(int segment);
    // The selected segment's tag, -1 for none.
    int selectedTag() const;
    TWKControlSize controlSize() const { return controlSize_; }
    void setControlSize(TWKControlSize size) { controlSize_ = size; }

    // Segment i of count side by side in size; all zero for a count of 0.
    static QRectF rectForSegment(int i, QSizeF size, int count);

    QSize sizeHint() const override;

signals:
    // A click selected a segment.
    void activated();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int segmentAt(QPointF point) const;

    struct Segment {
        QString label;
        int tag = 0;
    };
    std::vector<Segment> segments_;
    int selected_ = -1;
    int pressed_ = -1;
    TWKControlSize controlSize_ = TWKControlSize::Regular;
};
