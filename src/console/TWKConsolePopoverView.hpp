#pragma once

// A small speech-bubble menu with its arrow on the bottom edge: columns of rows, each a header or an
// action with an optional icon. The caller describes it with rows and columns and shows the view (of a
// fixed size) wherever it likes. Main thread only.
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QVPDF;
class TWKConsolePopoverViewCell;

// Style bits of a row.
inline constexpr int TWKConsolePopoverRowStyleDisabled = 1;  // drawn at 40 %, no hover, no action
inline constexpr int TWKConsolePopoverRowStyleHovered = 2;   // set by the view while the pointer is over it
inline constexpr int TWKConsolePopoverRowStyleHeader = 4;    // bold title, no hover

class TWKConsolePopoverViewRow {
public:
    // Called with the clicked cell; its target is whatever it captures (a QPointer to a QObject).
    using Action = std::function<void(TWKConsolePopoverViewCell&)>;

    // No action: the row ignores clicks.
    static std::shared_ptr<TWKConsolePopoverViewRow> rowWithStyle(int style, QString title, std::shared_ptr<QVPDF> pdf,
                                                                  QVariant representedObject, Action action = {});

    int style() const { return style_; }
    void setStyle(int style) { style_ = style; }
    const QString& title() const { return title_; }
    const std::shared_ptr<QVPDF>& PDF() const { return pdf_; }
    const QVariant& representedObject() const { return representedObject_; }
    const Action& action() const { return action_; }

private:
    TWKConsolePopoverViewRow(int style, QString title, std::shared_ptr<QVPDF> pdf, QVariant representedObject,
                             Action action);

    int style_;
    QString title_;
    std::shared_ptr<QVPDF> pdf_;
    QVariant representedObject_;
    Action action_;
};

struct TWKConsolePopoverViewColumn {
    std::vector<std::shared_ptr<TWKConsolePopoverViewRow>> rows;

    static TWKConsolePopoverViewColumn columnWithRows(std::vector<std::shared_ptr<TWKConsolePopoverViewRow>> rows);
};

class TWKConsolePopoverView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumnWidth = 90;
    static constexpr int kRowHeight = 20;
    static constexpr int kSideMargin = 3;
    static constexpr int kTopMargin = 10;
    static constexpr int kBottomMargin = 26;  // 16 of it hold the arrow

    // A view of 90 × columns + 6 by 20 × (largest row count) + 36 holding one cell per row.
    static std::unique_ptr<TWKConsolePopoverView> consolePopoverViewWithColumns(
        std::vector<TWKConsolePopoverViewColumn> columns);

    const std::vector<TWKConsolePopoverViewColumn>& columns() const { return columns_; }
    // Column by column, row by row.
    const std::vector<TWKConsolePopoverViewCell*>& cells() const { return cells_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    friend class TWKConsolePopoverViewCell;
    explicit TWKConsolePopoverView(std::vector<TWKConsolePopoverViewColumn> columns);
    // Sets bit 2 of the row under the global point and clears it on the others; none when outside.
    void updateHover(std::optional<QPointF> globalPosition);

    std::vector<TWKConsolePopoverViewColumn> columns_;
    std::vector<TWKConsolePopoverViewCell*> cells_;
};

class TWKConsolePopoverViewCell : public QWidget {
    Q_OBJECT
public:
    TWKConsolePopoverViewCell(const QRect& frame, std::shared_ptr<TWKConsolePopoverViewRow> row,
                              TWKConsolePopoverView* view);
    ~TWKConsolePopoverViewCell() override;

    // An action reads the row, then its represented object.
    const std::shared_ptr<TWKConsolePopoverViewRow>& row() const { return row_; }
    // Between a press that started tracking and the release or key that ends it.
    bool isTracking() const { return tracking_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopTracking();

    std::shared_ptr<TWKConsolePopoverViewRow> row_;
    QPointer<TWKConsolePopoverView> view_;
    bool tracking_ = false;
};
