/*
 * Draws the ring gauge and, for console type 1, makes it act as a button. Samples come in through
 * feedValue, and each paint stores its time in frameTime_, against which averages, stage starts
 * and animations are measured. The stage picks the drawing: live rings while measuring, a collapse
 * afterwards, then the results. finalizeStage freezes the rings' shares in staticValues_, and the
 * finish methods take the download and upload results from there, so each must run before the next
 * freeze. A press inside the disc is followed until release or a key press, and a completed click
 * posts a notification.
 */
#include "diagnostics/TWKSpeedView.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "console/TWKConsoleNotifications.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "diagnostics/TWKDiagnosticsEnvironment.hpp"
#include "diagnostics/TWKSpeedViewGeometry.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"
#include "ui/YUp.hpp"

namespace geo = TWKSpeedViewGeometry;

namespace {

constexpr double kPi = std::numbers::pi;

QColor named(std::string_view name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }

// Each sRGB component moved toward white by b, alpha kept.
QColor towardWhite(QColor color, double b) {
    if (b <= 0) return color;
    // A component of 0.2 with b = 0.5 becomes 0.2 + 0.8 * 0.5 = 0.6, and b = 1 gives white.
    return QColor::fromRgbF(static_cast<float>(color.redF() + (1 - color.redF()) * b),
                            static_cast<float>(color.greenF() + (1 - color.greenF()) * b),
                            static_cast<float>(color.blueF() + (1 - color.blueF()) * b), color.alphaF());
}

QColor withOpacity(QColor color, double opacity) {
    // Scales the colour's own alpha instead of replacing it: an alpha of 0.5 at opacity 0.5
    // becomes 0.25.
    color.setAlphaF(static_cast<float>(color.alphaF() * std::clamp(opacity, 0.0, 1.0)));
    return color;
}

}  // namespace

QString TWKSpeedViewNumberText(double value, bool integerCut) {
    // Comes before the cast to int below, which would be undefined for NaN or for a value beyond
    // int's range.
    if (!std::isfinite(value) || value > 15000 || value < 0) return QStringLiteral("0");
    // 99.6 gives "99" here and "100" in the rounded form.
    if (integerCut) return QString::number(static_cast<int>(value));
    return QString::fromStdString(fmt::format("{:.0f}", value));
}

TWKSpeedView::TWKSpeedView(QWidget* parent) : QWidget(parent) {}

TWKSpeedView::~TWKSpeedView() {
    // The gauge can be destroyed while the button is held, when its application-wide filter is
    // still installed.
    if (tracking_) qApp->removeEventFilter(this);
}

void TWKSpeedView::feedValue(uint64_t bytes, double time) {
    Q_ASSERT(platform::dispatch::isMainThread());
    // Stores the sample without asking for a repaint; the owner has to keep the gauge redrawn.
    samples_.feedValue(bytes, time);
}

void TWKSpeedView::clearBuffers() {
    Q_ASSERT(platform::dispatch::isMainThread());
    samples_.clearBuffers();
}

void TWKSpeedView::setStage(int32_t stage) {
    Q_ASSERT(platform::dispatch::isMainThread());
    // Setting the current stage again must not restart its animation.
    if (stage == stage_) return;
    stage_ = stage;
    // Uses the time of the last painted frame, so the new stage's animation carries on from the
    // picture on screen. No repaint is requested here.
    stageStarted_ = frameTime_;
}

void TWKSpeedView::finalizeStage() {
    Q_ASSERT(platform::dispatch::isMainThread());
    std::vector<double> values;
    for (double window : ringAverageLengths_) {
        // A window of 0 has no start time and is passed on as -1. A window of 0.9 at frame time
        // 100 starts at 99.1.
        const double start = window == 0 ? -1 : frameTime_ - window;
        // Frozen as a share of full scale: an average of 50 with a maximum of 200 is stored as
        // 0.25. A maximum of 0 gives 0 instead of a division by zero.
        values.push_back(maxValuePerSecond_ > 0 ? samples_.movingAverageSince(start, frameTime_) / maxValuePerSecond_ : 0);
    }
    staticValues_ = std::move(values);
    // Must follow the averaging above, which still needs the samples.
    clearBuffers();
    // Relative to the current stage: 2 becomes 3 after the download and 4 becomes 5 after the
    // upload.
    setStage(stage_ + 1);
}

void TWKSpeedView::finishDownloadAndStartCountingUpload() {
    Q_ASSERT(platform::dispatch::isMainThread());
    // The last window's frozen share becomes the download result. It has to be copied now, because
    // the upload's finalizeStage overwrites staticValues_.
    downloadFract_ = staticValues_.empty() ? 0 : static_cast<float>(staticValues_.back());
    // Bytes fed during the collapse belong to the download and would distort the first upload
    // averages.
    clearBuffers();
    setStage(4);
}

void TWKSpeedView::finishUpload() {
    Q_ASSERT(platform::dispatch::isMainThread());
    uploadFract_ = staticValues_.empty() ? 0 : static_cast<float>(staticValues_.back());
    clearBuffers();
    // The start time set here is what the results' fade-in counts from.
    setStage(6);
}

void TWKSpeedView::finishAll() {
    Q_ASSERT(platform::dispatch::isMainThread());
    setStage(7);
}

void TWKSpeedView::setMaxValuePerSecond(float value) {
    if (value == maxValuePerSecond_) return;
    maxValuePerSecond_ = value;
    update();
}

void TWKSpeedView::setBGOpacity(double value) {
    if (value == bgOpacity_) return;
    bgOpacity_ = value;
    update();
}

void TWKSpeedView::setRollover(bool on) {
    if (on == rollover_) return;
    rollover_ = on;
    update();
}

void TWKSpeedView::setConsoleType(int32_t type) {
    consoleType_ = type;
    // Without mouse tracking Qt sends move events just while a button is held, and the hover
    // highlight would not follow the pointer.
    setMouseTracking(type == 1);
    // The pointer handlers leave other console types alone, so a highlight left on here would
    // stay.
    if (type != 1) setRollover(false);
    update();
}

double TWKSpeedView::per() const {
    // The unit for ring and band widths. It is worked out afresh on each call, so it follows the
    // height, the number of rings and the console type.
    return geo::per(height(), static_cast<int>(ringAverageLengths_.size()), consoleType_);
}

// ---------------------------------------------------------------------------------------------
// Drawing

void TWKSpeedView::paintEvent(QPaintEvent*) {
    // One time for the whole frame, so that all rings and fades agree. setStage and finalizeStage
    // go on using it until the next paint.
    frameTime_ = ui::now();
    TWKPreMojaveDarkMode::Bracket bracket(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // From here on y grows upwards, so a negative offset in translated() moves things down.
    ui::YUp yUp(painter, height());
    const QRectF bounds(0, 0, width(), height());
    if (bgOpacity_ > 0) {
        painter.save();
        painter.setOpacity(bgOpacity_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(named("console-accessory-bg"));
        painter.drawEllipse(bounds);
        painter.restore();
    }
    switch (stage_) {
        case 0:
        case 1:
        case 6:
        case 7: drawStatic(painter); break;
        case 2:
        case 4: drawDynamic(painter); break;
        case 3:
        case 5: drawTransition(painter); break;
        default: break;
    }
    // Moves by 1/30 per paint, not per unit of time: a full fade in or out takes about thirty
    // repaints.
    loadingAlpha_ = std::clamp(loadingAlpha_ + (stage_ == 1 ? 1.0f : -1.0f) / 30.0f, 0.0f, 1.0f);
    if (loadingAlpha_ > 0) {
        painter.save();
        // The sine makes the text pulse between half and full opacity, about once a second (2π / 6
        // ≈ 1.05 s), scaled by the fade.
        painter.setOpacity((0.75 + 0.25 * std::sin(std::fmod(6 * frameTime_, 2 * kPi))) * loadingAlpha_);
        drawCentredText(painter, bounds.translated(0, -0.44 * height()), ui::localized("Loading…"),
                        TWKGraphics::mediumAppFontOfSize(0.05 * height()), named("label"));
        painter.restore();
    }
    // Painted last, so the highlight lies over the rings and the text.
    if (rollover_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(named("quaternaryLabel"));
        painter.drawEllipse(bounds);
    }
}

void TWKSpeedView::drawArc(QPainter& painter, double radius, double share, const QColor& color, double width) {
    // Also catches NaN and infinity, which would otherwise end up in the step count and the path's
    // points.
    if (!std::isfinite(share) || share <= 0 || radius <= 0) return;
    const QPointF c(this->width() / 2.0, height() / 2.0);
    QPen pen(color, width);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // An average at or above full scale draws one closed circle instead of overlapping itself.
    if (share >= 1) {
        painter.drawEllipse(c, radius, radius);
        return;
    }
    // From the bottom (-π/2) clockwise, decreasing the angle, in y-up coordinates.
    const double sweep = 2 * kPi * share;
    // Segments of at most about one degree: a share of 0.25 sweeps 90 degrees in about 90 steps.
    // Tiny shares still get two.
    const int steps = std::max(2, static_cast<int>(std::ceil(sweep / (kPi / 180))));
    QPainterPath path;
    for (int k = 0; k <= steps; ++k) {
        // With a share of 0.25 the angle runs from -π/2 to -π, that is from the bottom to the
        // leftmost point.
        const double theta = -kPi / 2 - sweep * k / steps;
        const QPointF point(c.x() + radius * std::cos(theta), c.y() + radius * std::sin(theta));
        if (k == 0) path.moveTo(point);
        else path.lineTo(point);
    }
    painter.drawPath(path);
}

void TWKSpeedView::drawCentredText(QPainter& painter, const QRectF& box, const QString& text, const QFont& font,
                                   const QColor& color) {
    const QFontMetricsF metrics(font);
    // Centred horizontally only: vertically the text hangs from the box's upper edge. Text wider
    // than the box sticks out equally on both sides.
    const double x = box.center().x() - metrics.horizontalAdvance(text) / 2;
    const double baseline = box.top() + box.height() - metrics.ascent();  // y-up: the box's top edge
    ui::drawTextLine(painter, QPointF(x, baseline), text, font, color);
}

void TWKSpeedView::drawChevron(QPainter& painter, bool up, double low, double high, const QColor& color) {
    const auto points = geo::chevron(QRectF(0, 0, width(), height()), up, low, high);
    QPen pen(color, 2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(points.data(), static_cast<int>(points.size()));
}

void TWKSpeedView::drawBezel(QPainter& painter, double lifecycle) {
    const int n = static_cast<int>(ringAverageLengths_.size());
    const double p = per();
    const QRectF r = QRectF(0, 0, width(), height()).adjusted(2, 2, -2, -2);
    // The lifecycle sets how wide the band is: callers pass 0 while measuring and raise it during
    // the upload's collapse.
    const double w = geo::bezelBandWidth(lifecycle, n, p);
    painter.save();
    painter.setOpacity(0.7);
    QPainterPath band;
    // With the odd-even rule the inner ellipse cuts a hole, so just the band between the two is
    // filled.
    band.setFillRule(Qt::OddEvenFill);
    band.addEllipse(r);
    band.addEllipse(r.adjusted(w, w, -w, -w));
    painter.fillPath(band, named("speed-view-bg"));
    QPen pen(named("tertiaryLabel"), 0.5);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(r);
    painter.drawEllipse(r.adjusted(2 * p, 2 * p, -2 * p, -2 * p));
    painter.drawEllipse(r.adjusted(w, w, -w, -w));
    // With y growing upwards r.top() is the lower edge, so this mark crosses the band at the
    // bottom, where drawArc starts its arcs.
    painter.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.top() + w));
    painter.restore();
}

void TWKSpeedView::drawStatic(QPainter& painter) {
    if (stage_ == 6) {
        // Passes 1 plus the seconds since the stage began: half a second in gives 1.5. Stage 7
        // then holds the value at 2.
        drawTransitionWithFract(painter, 1 + (frameTime_ - stageStarted_));
    } else if (stage_ == 7) {
        drawTransitionWithFract(painter, 2);
    } else {
        drawBezel(painter, 0);
    }
}

void TWKSpeedView::drawTransition(QPainter& painter) {
    const double collapse = platform::dur::TWKSpeedViewCollapse.seconds;
    // Stays at 1 once the collapse time is over, so the collapsed ring remains until the next
    // stage is set.
    drawTransitionWithFract(painter, std::clamp((frameTime_ - stageStarted_) / collapse, 0.0, 1.0));
}

void TWKSpeedView::drawTransitionWithFract(QPainter& painter, double fract) {
    const int n = static_cast<int>(ringAverageLengths_.size());
    const double H = height(), W = width(), p = per();
    const QRectF bounds(0, 0, W, H);
    // Values of fract from 0 to 1 are the collapse, and 1 to 2 the results' fade-in. Stretching by
    // 1.5 lets two overlapping motions share the collapse: at fract 0.5, g is 0.75, so d is taken
    // at 0.75 and c at 0.25. d drives the white flash, and c the move to the result ring, which
    // follows later.
    const double g = std::clamp(1.5 * fract, 0.0, 1.5);
    const double d = QVSuperSmooth(0, 1, g);
    const double c = std::clamp(QVSuperSmooth(0, 1, g - 0.5), 0.0, 1.0);
    // Zero during the whole collapse; a value above zero selects the results branch further down.
    const double e = fract > 1 ? QVSuperSmooth(1, 2, fract) : 0;
    const bool upload = stage_ == 5 || stage_ == 6 || stage_ == 7;

    drawBezel(painter, upload ? c : 0);
    const double rD = geo::downloadResultRadius(H, p), rU = geo::uploadResultRadius(H, p);
    const double rT = upload ? rU : rD;
    double m = 0;
    // The share all rings merge into: the largest of the last three. Frozen shares of 0.2, 0.5,
    // 0.3, 0.4 and 0.35 give 0.4. With any other number of values it stays 0.
    if (staticValues_.size() == 5) m = std::max({staticValues_[2], staticValues_[3], staticValues_[4]});
    double b = 0;
    const QColor side = named(upload ? "speedtest-bars-upload" : "speedtest-bars-download");
    for (int i = 0; i < n; ++i) {
        const double v = i < static_cast<int>(staticValues_.size()) ? staticValues_[i] : 0;
        // With five rings the opacity goes 0.2, 0.4 and so on up to 1. The last ring is drawn on
        // top, at the side's full colour.
        QColor color = withOpacity(side, (i + 1.0) / n);
        if (i == n - 1 && d > 0 && d < 1) {
            // A parabola that is 0 at both ends and 1 at d = 0.5, so the last ring flashes white
            // and returns. b outlives the loop: the upload result and the number's colour use it
            // too.
            b = 1 - (2 * d - 1) * (2 * d - 1);
            color = towardWhite(color, b);
        }
        const double ri = geo::ringRadius(H, n, i, p);
        // Radius, share and width all move together with c. A ring frozen at 0.2 with a common
        // share of 0.4 is drawn at 0.3 when c is 0.5, and at c = 1 the rings coincide on the
        // result ring.
        drawArc(painter, ri + (rT - ri) * c, v + (m - v) * c, color, (1 + 0.5 * c) * p + 0.1);
    }
    if (upload) {
        // The download result stays visible on its own ring through the upload's collapse and the
        // results.
        drawArc(painter, rD, downloadFract_, named("speedtest-bars-download"), 1.5 * p + 0.1);
        if (uploadFract_ > 0) drawArc(painter, rU, uploadFract_, towardWhite(named("speedtest-bars-upload"), b), 1.5 * p + 0.1);
    }
    const QRectF T = geo::textBox(bounds);
    const double max = maxValuePerSecond_;
    if (e > 0) {
        painter.save();
        if (consoleType_ == 1) {
            // Dims the rings behind the numbers. setOpacity replaces the previous value, so the
            // text below reaches e while this layer stops at half of it.
            painter.setOpacity(0.5 * e);
            painter.setPen(Qt::NoPen);
            painter.setBrush(named("console-mini-bg-grad-0"));
            painter.drawEllipse(bounds);
            painter.setOpacity(e);
            const QFont font = TWKGraphics::appFontOfSize(0.2 * H);
            const QRectF upBox = T.translated(0, 0.2 * H + 2);
            drawCentredText(painter, upBox, TWKSpeedViewNumberText(uploadFract_ * max, true) + QStringLiteral(" ↑"),
                            font, named("label"));
            // Y grows upwards, so the negative offset puts the download line below the upload
            // line.
            drawCentredText(painter, upBox.translated(0, -0.26 * H),
                            TWKSpeedViewNumberText(downloadFract_ * max, true) + QStringLiteral(" ↓"), font,
                            named("label"));
        } else {
            painter.setOpacity(e);
            const QFont font = TWKGraphics::thinAppFontOfSize(0.1 * H);
            const QString unit = ui::localized("Mb/s");
            const QRectF upBox = T.translated(0, 0.1 * H + 2);
            drawCentredText(painter, upBox, TWKSpeedViewNumberText(uploadFract_ * max, true) + ' ' + unit, font,
                            named("label"));
            drawCentredText(painter, upBox.translated(0, -0.26 * H),
                            TWKSpeedViewNumberText(downloadFract_ * max, false) + ' ' + unit, font, named("label"));
            drawChevron(painter, true, 0.23, 0.26, named("speedtest-bars-upload"));
            drawChevron(painter, false, 0.23, 0.26, named("speedtest-bars-download"));
        }
        painter.restore();
    } else if (consoleType_ != 1) {
        // The measured number fades away as the rings move, through 1 - c in its colour; the
        // chevron gets the same fade from the painter's opacity.
        const QColor text = withOpacity(towardWhite(named("secondaryLabel"), b), 1 - c);
        const bool up = stage_ == 5;
        painter.save();
        painter.setOpacity(1 - c);
        drawChevron(painter, up, 0.10, 0.13, named(up ? "speedtest-bars-upload" : "speedtest-bars-download"));
        painter.restore();
        const QRectF box = T.translated(0, up ? -0.02 * H : 0.03 * H);
        // The common share turned back into a speed: 0.4 of 200 shows as 80.
        drawCentredText(painter, box, TWKSpeedViewNumberText(std::round(max * m), false),
                        TWKGraphics::thinAppFontOfSize(0.1 * H), text);
        drawCentredText(painter, box.translated(0, -0.11 * H), ui::localized("Mb/s"),
                        TWKGraphics::appFontOfSize(0.07 * H), text);
    }
}

void TWKSpeedView::drawDynamic(QPainter& painter) {
    const int n = static_cast<int>(ringAverageLengths_.size());
    const double H = height(), W = width(), p = per();
    drawBezel(painter, 0);
    const QColor side = named(stage_ == 4 ? "speedtest-bars-upload" : "speedtest-bars-download");
    double live = 0;
    for (int i = 0; i < n; ++i) {
        const double window = ringAverageLengths_[i];
        const double start = window == 0 ? -1 : frameTime_ - window;
        const double q = geo::ringPresence(frameTime_, samples_.oldestTime(), window);
        // A ring that has no presence yet is skipped, and so does not affect the number either.
        if (q <= 0) continue;
        const double a = samples_.movingAverageSince(start, frameTime_);
        // Ends up as the average of the last ring drawn, so the number passes to later windows as
        // their rings appear. It is 0 while there are none.
        live = a;
        // With five rings at full presence the opacity runs from 3/7 to 7/7, so even the first
        // stays readable.
        drawArc(painter, geo::ringRadius(H, n, i, p), maxValuePerSecond_ > 0 ? a / maxValuePerSecond_ : 0,
                withOpacity(side, q * (i + 3.0) / (n + 2)), 0.1 + p);
    }
    if (stage_ == 4) {
        // Keeps the finished download's result in view while the upload is measured.
        drawArc(painter, geo::downloadResultRadius(H, p), downloadFract_, named("speedtest-bars-download"), 1.5 * p + 0.1);
    }
    // The mini console's gauge shows rings alone while measuring.
    if (consoleType_ == 1) return;
    const bool up = stage_ == 4;
    drawChevron(painter, up, 0.10, 0.13, side);
    const QRectF box = geo::textBox(QRectF(0, 0, W, H)).translated(0, up ? -0.02 * H : 0.03 * H);
    const QColor text = named("secondaryLabel");
    drawCentredText(painter, box, TWKSpeedViewNumberText(std::round(live), false),
                    TWKGraphics::thinAppFontOfSize(0.1 * H), text);
    drawCentredText(painter, box.translated(0, -0.11 * H), ui::localized("Mb/s"),
                    TWKGraphics::thinAppFontOfSize(0.07 * H), text);
}

// ---------------------------------------------------------------------------------------------
// Pointer (the mini console's gauge is a button)

bool TWKSpeedView::insideDisc(QPointF point) const {
    const QPointF c(width() / 2.0, height() / 2.0);
    // The disc's diameter is the height, whatever the width. Event positions have y growing
    // downwards, but the distance from the centre is the same either way, so nothing is converted.
    return std::hypot(point.x() - c.x(), point.y() - c.y()) <= height() / 2.0;
}

void TWKSpeedView::enterEvent(QEnterEvent* event) {
    if (consoleType_ == 1) setRollover(insideDisc(event->position()));
    QWidget::enterEvent(event);
}

void TWKSpeedView::leaveEvent(QEvent* event) {
    // During a press the highlight is left to the move and release handlers, which still get the
    // pointer's position outside the widget.
    if (consoleType_ == 1 && !tracking_) setRollover(false);
    QWidget::leaveEvent(event);
}

void TWKSpeedView::mouseMoveEvent(QMouseEvent* event) {
    if (consoleType_ == 1) {
        setRollover(insideDisc(event->position()));
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void TWKSpeedView::mousePressEvent(QMouseEvent* event) {
    if (consoleType_ == 1 && event->button() == Qt::LeftButton) {
        setRollover(insideDisc(event->position()));
        if (rollover_) {
            tracking_ = true;
            // Installed on the application so that a key press cancels the click whichever widget
            // has the focus.
            qApp->installEventFilter(this);
            event->accept();
            return;
        }
    }
    event->ignore();  // the parent's behaviour
}

void TWKSpeedView::mouseReleaseEvent(QMouseEvent* event) {
    if (!tracking_) {
        event->ignore();
        return;
    }
    setRollover(insideDisc(event->position()));
    // Worked out before endTracking, which clears rollover_. Releasing outside the disc, or
    // releasing another button, ends the press without a click.
    const bool post = event->button() == Qt::LeftButton && rollover_;
    endTracking();
    if (post) {
        // Without a notification centre the click has no effect beyond ending the press.
        if (platform::NotificationCenter* center = TWKDiagnosticsEnvironment::shared().notifications) {
            center->post(kTWKNotificationClickedStartSpeedTestInMini, this);
        }
    }
    event->accept();
}

bool TWKSpeedView::eventFilter(QObject* watched, QEvent* event) {
    // Once tracking has ended, the later mouse release is ignored and no click is posted. The key
    // event itself is passed on to the base class, not swallowed.
    if (tracking_ && event->type() == QEvent::KeyPress) endTracking();
    return QWidget::eventFilter(watched, event);
}

void TWKSpeedView::endTracking() {
    tracking_ = false;
    qApp->removeEventFilter(this);
    // Turns the highlight off even if the pointer is still on the disc; the next move inside it
    // turns it on again.
    setRollover(false);
}
