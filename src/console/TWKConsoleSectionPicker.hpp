#pragma once

// The full console's bottom strip: the gear, the globe button, four pages (status, speed, ping, sites) and
// the collapse button. It draws itself, tracks the pointer over its targets and reports clicks to its
// delegate, which owns the view mode and writes the states back. Geometry is y-up (origin bottom-left).
// Main thread only.
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QStringList>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QMouseEvent;
class TWKConsoleSectionPicker;

class TWKConsoleSectionPickerDelegate {
public:
    virtual ~TWKConsoleSectionPickerDelegate() = default;
    virtual void sectionPickerClickedGlobe(TWKConsoleSectionPicker* picker) = 0;
    // At the press; the delegate resets mouseWentDownOnPage once its menu is up.
    virtual void sectionPickerClickedGear(TWKConsoleSectionPicker* picker, QMouseEvent* event) = 0;
    // page 0 to 3, or -1 for the collapse button.
    virtual void sectionPickerClickedPage(TWKConsoleSectionPicker* picker, int page) = 0;
};

// State bits of pages and buttons.
inline constexpr int32_t TWKPickerStateDisabled = 1;
inline constexpr int32_t TWKPickerStateHovered = 2;
inline constexpr int32_t TWKPickerStateLit = 4;

// Targets.
inline constexpr int64_t TWKPickerTargetNone = -1;
inline constexpr int64_t TWKPickerTargetGear = 1000;
inline constexpr int64_t TWKPickerTargetGlobe = 1001;

class TWKConsoleSectionPicker : public QWidget {
    Q_OBJECT
public:
    explicit TWKConsoleSectionPicker(QWidget* parent = nullptr);
    ~TWKConsoleSectionPicker() override;

    static constexpr unsigned numPages() { return 4; }

    // 0 outside 0..3.
    int32_t stateForPage(unsigned page) const;
    // Repaints on a change; a page outside 0..3 is ignored.
    void setStateForPage(int32_t state, unsigned page);
    int32_t globeBtnState() const { return globeBtnState_; }
    void setGlobeBtnState(int32_t state);
    int32_t collapseBtnState() const { return collapseBtnState_; }
    void setCollapseBtnState(int32_t state);
    int32_t settingsBtnState() const { return settingsBtnState_; }
    void setSettingsBtnState(int32_t state);
    // Collapsed when no page is lit.
    bool isCollapsed() const;

    // Held weakly when the delegate is a QObject (the console's controller).
    TWKConsoleSectionPickerDelegate* delegate() const;
    void setDelegate(TWKConsoleSectionPickerDelegate* delegate);

    int64_t mouseWentDownOnPage() const { return mouseWentDownOnPage_; }
    void setMouseWentDownOnPage(int64_t target) { mouseWentDownOnPage_ = target; }

    // The upper-cased localised page titles.
    static QStringList pageTitles();
    static QFont titleFont();
    // The page rectangles for a picker of that size (y-up).
    static std::vector<QRectF> pageRects(QSizeF size, const QStringList& titles, const QFont& font);
    QRectF gearRect() const;
    QRectF globeRect() const;
    QRectF collapseRect() const;
    // The cached page rectangles, computed when absent.
    const std::vector<QRectF>& currentPageRects();
    // The target at a y-up point: a page 0..3, the gear, the globe, or none.
    int64_t pageForPoint(QPointF yUp);

    // Recomputes the page rectangles and the hover areas for the current size and titles.
    void rebuildTrackingAreas();
    // What the areas were last built for, and how many times they were (tests).
    QSizeF trackingAreasBuiltForBounds() const { return builtForBounds_; }
    const QStringList& trackingAreasBuiltForTitles() const { return builtForTitles_; }
    int rebuildCount() const { return rebuildCount_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Area {
        QRectF rect;
        // "settings", "globe", "collapse" or "page:N".
        std::string seg;
        bool inside = false;
    };

    QPointF toYUp(QPointF point) const { return {point.x(), height() - point.y()}; }
    void trackPointer(std::optional<QPointF> yUp);
    void areaChanged(const std::string& seg, bool entered);
    void drawIcon(QPainter& painter, const char* name, int32_t state, const QRectF& rect);
    void drawText(QPainter& painter, const QString& text, int32_t state, const QRectF& rect);
    void drawBezel(QPainter& painter);

    std::array<int32_t, 4> pageStates_{};
    std::optional<std::vector<QRectF>> pgRects_;
    int32_t globeBtnState_ = 0;
    int32_t collapseBtnState_ = 0;
    int32_t settingsBtnState_ = 0;
    int64_t mouseWentDownOnPage_ = TWKPickerTargetNone;
    TWKConsoleSectionPickerDelegate* delegate_ = nullptr;
    QPointer<QObject> delegateObject_;
    bool delegateIsObject_ = false;
    std::vector<Area> areas_;
    QSizeF builtForBounds_;
    QStringList builtForTitles_;
    int rebuildCount_ = 0;
};
