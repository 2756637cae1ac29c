/*
 * Paints the strip, hit-tests the pointer and turns presses and releases into delegate calls. Each
 * page or button has an integer of state bits; the delegate's side lights and disables, while
 * pointer tracking adds and removes the hover bit. Page rectangles are measured from the localised
 * titles and cached, and painting rebuilds them together with the hover areas when the size or the
 * titles have changed. A press records its target, which suspends ordinary hover changes until the
 * release clears it, and a release counts as a click only on the target that was pressed.
 */
#include "console/TWKConsoleSectionPicker.hpp"

#include <QtCore/QThread>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QLinearGradient>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

#include <cmath>

#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

namespace {

// Both tables are indexed by page number, like pageStates_, so their order and length must stay in
// step with each other and with numPages().
constexpr const char* kPageKeys[] = {"status", "speed", "ping", "sites"};
constexpr const char* kPageIcons[] = {"ui-icon-text", "ui-icon-speed", "ui-icon-ping", "ui-icon-access"};

// The order of the tests is the precedence: state 6 (hovered and lit) takes the hover colour, and
// state 5 (disabled and lit) the disabled one.
const char* colourNameForState(int32_t state) {
    if (state & TWKPickerStateDisabled) return "console-picker-fg-disabled";
    if (state & TWKPickerStateHovered) return "console-picker-fg-over";
    if (state & TWKPickerStateLit) return "console-picker-fg-lit";
    return "console-picker-fg-reg";
}

}  // namespace

TWKConsoleSectionPicker::TWKConsoleSectionPicker(QWidget* parent) : QWidget(parent) {
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    setObjectName(QStringLiteral("picker"));
}

TWKConsoleSectionPicker::~TWKConsoleSectionPicker() = default;

int32_t TWKConsoleSectionPicker::stateForPage(unsigned page) const {
    return page < numPages() ? pageStates_[page] : 0;
}

void TWKConsoleSectionPicker::setStateForPage(int32_t state, unsigned page) {
    if (page >= numPages() || pageStates_[page] == state) return;
    pageStates_[page] = state;
    update();
}

void TWKConsoleSectionPicker::setGlobeBtnState(int32_t state) {
    if (state == globeBtnState_) return;
    globeBtnState_ = state;
    update();
}

void TWKConsoleSectionPicker::setCollapseBtnState(int32_t state) {
    if (state == collapseBtnState_) return;
    collapseBtnState_ = state;
    update();
}

void TWKConsoleSectionPicker::setSettingsBtnState(int32_t state) {
    if (state == settingsBtnState_) return;
    settingsBtnState_ = state;
    update();
}

bool TWKConsoleSectionPicker::isCollapsed() const {
    for (int32_t state : pageStates_) {
        if (state & TWKPickerStateLit) return false;
    }
    return true;
}

TWKConsoleSectionPickerDelegate* TWKConsoleSectionPicker::delegate() const {
    // Once a QObject delegate is destroyed the QPointer reads null while delegate_ still holds the
    // old address, so this test must come first. A delegate that is not a QObject cannot be
    // watched and has to be cleared by its owner before it goes.
    if (delegateIsObject_ && delegateObject_.isNull()) return nullptr;
    return delegate_;
}

void TWKConsoleSectionPicker::setDelegate(TWKConsoleSectionPickerDelegate* delegate) {
    delegate_ = delegate;
    // A cross-cast from the interface to QObject; it gives null for a null delegate or a plain
    // class. The flag below remembers which case held, so that a later null can only mean
    // destruction.
    delegateObject_ = dynamic_cast<QObject*>(delegate);
    delegateIsObject_ = !delegateObject_.isNull();
}

QStringList TWKConsoleSectionPicker::pageTitles() {
    QStringList titles;
    for (const char* key : kPageKeys) titles << ui::localized(key).toUpper();
    return titles;
}

QFont TWKConsoleSectionPicker::titleFont() { return ui::specFont(QGuiApplication::font().family(), 10, QFont::Bold); }

// Lays the pages out from left to right, each as wide as its title plus the height plus 12,
// rounded up. With height 24 the first starts at 60; a title 40.3 wide gives ceil(76.3) = 77, so
// the second starts at 137.
std::vector<QRectF> TWKConsoleSectionPicker::pageRects(QSizeF size, const QStringList& titles, const QFont& font) {
    const double h = size.height();
    const QFontMetricsF metrics(font);
    std::vector<QRectF> rects;
    double x = std::round(h * 2.5);
    for (const QString& title : titles) {
        const double width = std::ceil(metrics.horizontalAdvance(title) + h + 12);
        rects.emplace_back(x, 0, width, h);
        x += width;
    }
    return rects;
}

QRectF TWKConsoleSectionPicker::gearRect() const { return {0, 0, double(height()), double(height())}; }
QRectF TWKConsoleSectionPicker::globeRect() const { return {double(height()), 0, double(height()), double(height())}; }
QRectF TWKConsoleSectionPicker::collapseRect() const {
    // A square that ends 5 points short of the right edge: width 600 and height 24 put it at x
    // 571.
    return {double(width() - height() - 5), 0, double(height()), double(height())};
}

const std::vector<QRectF>& TWKConsoleSectionPicker::currentPageRects() {
    // Fills only an empty cache; a new size or new titles come in through rebuildTrackingAreas().
    if (!pgRects_) pgRects_ = pageRects(QSizeF(size()), pageTitles(), titleFont());
    return *pgRects_;
}

// The collapse button has no target of its own: where no page covers it the answer is
// TWKPickerTargetNone, and mouseReleaseEvent() tells it from bare background by its hover bit.
// Rectangles include their edges, so on a shared edge the earlier test wins.
int64_t TWKConsoleSectionPicker::pageForPoint(QPointF yUp) {
    if (gearRect().contains(yUp)) return TWKPickerTargetGear;
    if (globeRect().contains(yUp)) return TWKPickerTargetGlobe;
    const std::vector<QRectF>& rects = currentPageRects();
    for (size_t i = 0; i < rects.size(); ++i) {
        if (rects[i].contains(yUp)) return static_cast<int64_t>(i);
    }
    return TWKPickerTargetNone;
}

void TWKConsoleSectionPicker::rebuildTrackingAreas() {
    const QStringList titles = pageTitles();
    pgRects_ = pageRects(QSizeF(size()), titles, titleFont());
    // The new areas start as not entered, so a pointer already resting on one is reported as
    // entering again at the next move; setting the hover bit twice does no harm.
    areas_.clear();
    areas_.push_back({globeRect(), "globe"});
    areas_.push_back({gearRect(), "settings"});
    areas_.push_back({collapseRect(), "collapse"});
    for (size_t i = 0; i < pgRects_->size(); ++i) areas_.push_back({(*pgRects_)[i], "page:" + std::to_string(i)});
    builtForBounds_ = QSizeF(size());
    builtForTitles_ = titles;
    ++rebuildCount_;
}

// Changes the hover bit alone, so a lit page goes from 4 to 6 on entry and back to 4 on exit. For
// "page:2" the number is read from the sixth character on.
void TWKConsoleSectionPicker::areaChanged(const std::string& seg, bool entered) {
    auto apply = [entered](int32_t state) {
        return entered ? (state | TWKPickerStateHovered) : (state & ~TWKPickerStateHovered);
    };
    if (seg == "settings") {
        setSettingsBtnState(apply(settingsBtnState_));
    } else if (seg == "globe") {
        setGlobeBtnState(apply(globeBtnState_));
    } else if (seg == "collapse") {
        setCollapseBtnState(apply(collapseBtnState_));
    } else if (seg.rfind("page:", 0) == 0) {
        const int page = std::stoi(seg.substr(5));
        if (page >= 0 && page < static_cast<int>(numPages())) setStateForPage(apply(pageStates_[page]), page);
    }
}

// Each area reports its own entry and exit, as overlapping areas would; during a press nothing changes
// states, but the areas still learn where the pointer is.
void TWKConsoleSectionPicker::trackPointer(std::optional<QPointF> yUp) {
    // Covers pointer events that arrive before the first paint has built the areas.
    if (areas_.empty()) rebuildTrackingAreas();
    for (Area& area : areas_) {
        const bool inside = yUp && area.rect.contains(*yUp);
        if (inside == area.inside) continue;
        area.inside = inside;
        // A press on the collapse button records TWKPickerTargetNone, so its hover bit keeps
        // following the pointer during that press, and the release depends on this.
        if (mouseWentDownOnPage_ == TWKPickerTargetNone) areaChanged(area.seg, inside);
    }
}

void TWKConsoleSectionPicker::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // Stored before the gear's delegate call, because the delegate may reset it there; storing it
    // afterwards would bring the press back and keep hover changes suspended.
    mouseWentDownOnPage_ = pageForPoint(toYUp(event->position()));
    if (mouseWentDownOnPage_ == TWKPickerTargetGear) {
        if (TWKConsoleSectionPickerDelegate* d = delegate()) d->sectionPickerClickedGear(this, event);
    }
}

void TWKConsoleSectionPicker::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    const QPointF point = toYUp(event->position());
    trackPointer(point);
    if (!(event->buttons() & Qt::LeftButton)) return;
    const int64_t pressed = mouseWentDownOnPage_;
    // Only pages give feedback while dragged: none (-1), the gear (1000) and the globe (1001) all
    // fall outside the range.
    if (pressed < 0 || pressed >= static_cast<int64_t>(numPages())) return;
    const int32_t state = stateForPage(static_cast<unsigned>(pressed));
    // trackPointer() leaves states alone during a page press, so the pressed page is handled here:
    // it loses its highlight when the pointer slides off and regains it on return.
    const int32_t next = pageForPoint(point) == pressed ? (state | TWKPickerStateHovered)
                                                        : (state & ~TWKPickerStateHovered);
    setStateForPage(next, static_cast<unsigned>(pressed));
}

void TWKConsoleSectionPicker::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    const int64_t pressed = mouseWentDownOnPage_;
    const int64_t target = pageForPoint(toYUp(event->position()));
    // Cleared before the comparison and the delegate calls, so that hover tracking resumes even
    // when the release is no click.
    mouseWentDownOnPage_ = TWKPickerTargetNone;
    // A gear press and release pass this test but match no branch below, since the gear was
    // already reported at the press.
    if (target != pressed) return;
    TWKConsoleSectionPickerDelegate* d = delegate();
    if (target == TWKPickerTargetNone) {
        // Without the hover bit the click fell on bare background and is dropped.
        if ((collapseBtnState_ & TWKPickerStateHovered) == 0) return;
        if (d != nullptr) d->sectionPickerClickedPage(this, -1);
        // The delegate's refresh has cleared the hover bit while the pointer is still over the button.
        QMetaObject::invokeMethod(this, [this] { setCollapseBtnState(TWKPickerStateHovered); }, Qt::QueuedConnection);
    } else if (target == TWKPickerTargetGlobe) {
        if (d != nullptr) d->sectionPickerClickedGlobe(this);
    } else if (target >= 0 && target < static_cast<int64_t>(numPages())) {
        if (d != nullptr) d->sectionPickerClickedPage(this, static_cast<int>(target));
    }
}

void TWKConsoleSectionPicker::leaveEvent(QEvent* event) {
    // No point counts as outside every area, so each area still entered gets its exit.
    trackPointer(std::nullopt);
    QWidget::leaveEvent(event);
}

void TWKConsoleSectionPicker::paintEvent(QPaintEvent*) {
    Q_ASSERT(QThread::currentThread() == thread());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TWKPreMojaveDarkMode::Bracket bracket(this);
    const QStringList titles = pageTitles();
    // Checked before drawing, so that the hit areas match what is painted after a resize or a
    // change of language.
    if (QSizeF(size()) != builtForBounds_ || titles != builtForTitles_ || !pgRects_) rebuildTrackingAreas();

    ui::YUp yUp(painter, height());
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    const double h = height();
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, h));
    gradient.setColorAt(0, graphics->platformColorNamed("console-bg-grad-0"));
    gradient.setColorAt(1, graphics->platformColorNamed("console-bg-grad-1"));
    painter.fillRect(QRectF(0, 0, width(), h), gradient);

    drawIcon(painter, "ui-icon-globe", globeBtnState_, globeRect());
    drawIcon(painter, "ui-icon-gear", settingsBtnState_, gearRect());
    drawIcon(painter, isCollapsed() ? "ui-icon-downarrow" : "ui-icon-uparrow", collapseBtnState_, collapseRect());
    const std::vector<QRectF>& rects = *pgRects_;
    for (size_t i = 0; i < rects.size() && i < numPages(); ++i) {
        const QRectF& r = rects[i];
        // The icon is centred in the first 20 points of the page, and the title starts at 23,
        // which leaves a gap of 3.
        drawIcon(painter, kPageIcons[i], pageStates_[i], QRectF(r.x(), r.y(), 20, r.height()));
        drawText(painter, titles.value(static_cast<int>(i)), pageStates_[i],
                 QRectF(r.x() + 23, r.y(), r.width() - 20, r.height()));
    }
    drawBezel(painter);
}

// The template image's alpha filled with the state's colour, centred on whole points.
void TWKConsoleSectionPicker::drawIcon(QPainter& painter, const char* name, int32_t state, const QRectF& rect) {
    const std::optional<TWKImage> image = TWKGraphics::platformImageNamed(name);
    if (!image || !image->pdf) return;
    const QVPageGeometry g = QVPDF::pageGeometry(image->pdf->cropBoxForPage(1), QSizeF(20, 16), kQVPDFFillModeFit);
    // Written as a negation so that a NaN scale is turned away along with zero and negative ones.
    if (!(g.s > 0)) return;
    const double iw = g.box.width() * g.s;
    const double ih = g.box.height() * g.s;
    const QRectF target(rect.x() + std::round((rect.width() - iw) / 2), rect.y() + std::round((rect.height() - ih) / 2),
                        iw, ih);
    image->pdf->drawPageNumber(1, target, TWKGraphics::sharedGraphics()->platformColorNamed(colourNameForState(state)),
                               std::nullopt, &painter, kQVPDFFillModeFit);
}

void TWKConsoleSectionPicker::drawText(QPainter& painter, const QString& text, int32_t state, const QRectF& rect) {
    const QFont font = titleFont();
    const QFontMetricsF metrics(font);
    const double lineHeight = metrics.ascent() + metrics.descent();
    // The bottom of the centred line box in y-up terms, raised by 2 and rounded: height 24 and
    // line height 12 give 6 + 2 = 8.
    const double baseline = std::round((rect.height() - lineHeight) / 2 + rect.y() + 2);
    ui::drawTextLine(painter, QPointF(rect.x(), baseline), text, font,
                     TWKGraphics::sharedGraphics()->platformColorNamed(colourNameForState(state)));
}

void TWKConsoleSectionPicker::drawBezel(QPainter& painter) {
    TWKGraphics* graphics = TWKGraphics::sharedGraphics();
    const double scale = ui::backingScale(painter);
    // The thickness of one device pixel, 0.5 at scale 2; a scale of zero or less falls back to one
    // point.
    const double px = scale > 0 ? 1.0 / scale : 1.0;
    const double w = width();
    const double h = height();
    const QColor stroke0 = graphics->platformColorNamed("console-picker-stroke-0");
    const QColor stroke1 = graphics->platformColorNamed("console-picker-stroke-1");
    painter.fillRect(QRectF(0, px, w, px), stroke0);
    painter.fillRect(QRectF(0, 0, w, px), stroke1);
    painter.fillRect(QRectF(0, h - px, w, px), stroke1);
    // The divider stands 4 points past the globe button: at height 24 that is x 52, before the
    // first page at 60.
    painter.fillRect(QRectF(2 * h + 4, 0, px, h), stroke1);
    // Kept two pixels short at both ends, so it does not run over the horizontal lines.
    painter.fillRect(QRectF(2 * h + 4 + px, 2 * px, px, h - 4 * px), stroke0);
}
