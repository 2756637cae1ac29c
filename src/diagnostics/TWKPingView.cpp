/*
 * Turns the recorded ping events of a controller into the drawing of the ping page. Events are
 * paired into lines with a lane each, and paintEvent places every line by the age of its two ends,
 * next to a column of labels and status dots in the full layout. animState_ and pingsConcludedAt_
 * steer the drawing: prepareForStart opens the running phase, finalizeLines stamps the stop, and
 * paintEvent itself moves on to state 3 once the slide has covered its distance. Nothing here
 * schedules animation frames, so the owner has to keep repainting the view in states 1 and 2.
 */
#include "diagnostics/TWKPingView.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"
#include "ui/YUp.hpp"

namespace {

constexpr int32_t kError = 8;
constexpr int kLanes = 10;
// Seconds a line end takes to cross the track.
constexpr double kCrossing = 5.0;
// Round-trip time of a full bar.
constexpr double kFullScale = 2.0;

// Halves away from zero.
double roundHalfAway(double x) { return std::round(x); }

QColor named(std::string_view name) { return TWKGraphics::sharedGraphics()->platformColorNamed(name); }

}  // namespace

// Walks the events once, in arrival order, and keeps a table of occupied lanes on the way. The
// result depends on that order: a lane freed by an answer goes to the next request. Requests 1 and
// 2 get lanes 0 and 1; if 1 is answered before request 3 arrives, 3 gets lane 0 again.
std::vector<TWKPingLine> TWKPingLinesForEvents(const std::vector<std::shared_ptr<TWKPingEvent>>& events) {
    std::vector<TWKPingLine> lines;
    std::array<bool, kLanes> taken{};
    for (const std::shared_ptr<TWKPingEvent>& event : events) {
        if (!event) continue;
        const uint16_t sequence = event->summary.sequence;
        if (event->eventType != 0) {
            // Only a line that still lacks its answer can match. Sequence numbers have 16 bits and
            // may come round again, so an already answered line with the same number must not
            // catch a later reply.
            auto it = std::find_if(lines.begin(), lines.end(), [&](const TWKPingLine& line) {
                return !line.eventIn && line.eventOut && line.eventOut->summary.sequence == sequence;
            });
            if (it != lines.end()) {
                it->eventIn = event;
                // A line with lane -1 never occupied a slot, and the negative value must not reach
                // the array index.
                if (it->yOffset >= 0) taken[static_cast<size_t>(it->yOffset)] = false;
            } else {
                QVLog(kError, "******** UNEXPECTED: got a ping in event before an out event");
                lines.push_back(TWKPingLine{nullptr, event, 0});
            }
        } else {
            // A request whose answer was recorded first completes that line and keeps its lane 0,
            // without claiming a slot in the table.
            auto it = std::find_if(lines.begin(), lines.end(), [&](const TWKPingLine& line) {
                return !line.eventOut && line.eventIn && line.eventIn->summary.sequence == sequence;
            });
            if (it != lines.end()) {
                it->eventOut = event;
            } else {
                // The lowest free lane wins. With ten pings in flight the eleventh keeps -1, which
                // TWKPingLaneOffset draws on the centre line.
                long long lane = -1;
                for (int k = 0; k < kLanes; ++k) {
                    if (!taken[static_cast<size_t>(k)]) {
                        taken[static_cast<size_t>(k)] = true;
                        lane = k;
                        break;
                    }
                }
                lines.push_back(TWKPingLine{event, nullptr, lane});
            }
        }
    }
    // Stable, so lines with equal request times keep their order of arrival; lines without a
    // request sort to the front.
    std::stable_sort(lines.begin(), lines.end(), [](const TWKPingLine& a, const TWKPingLine& b) {
        return (a.eventOut ? a.eventOut->timestamp : 0) < (b.eventOut ? b.eventOut->timestamp : 0);
    });
    return lines;
}

// The mini layout divides the height evenly, fractions included. The full layout yields even whole
// heights up to 24, or 25 as the cap: H 60 with 3 rows gives h = 10 and a height of 20, H 100 with
// 3 rows gives h = 16 and thus 25. Rows then need not fill the view.
double TWKPingRowHeight(double H, size_t n, int consoleType) {
    if (n == 0) return 0;
    if (consoleType == 1) return H / static_cast<double>(n);
    const double h = std::trunc(H / static_cast<double>(n) / 2);
    return h <= 12 ? 2 * h : 25;
}

// Fans the lanes out around the centre, odd ones up and even ones down: 1 gives 2, 2 gives -2, 3
// gives 4, and 9 gives 10. Lane 0 and the overflow value -1 both stay on the centre line.
double TWKPingLaneOffset(long long lane) {
    if (lane <= 0) return 0;
    const double step = 2 * static_cast<double>((lane + 1) / 2);
    return lane % 2 == 1 ? step : -step;
}

int TWKPingRowStatus(const TWKPingEntry& entry, int animState) {
    if (animState == 3) {
        // Tested before the losses, so an entry with neither replies nor losses also gets 2.
        if (entry.numgood == 0) return 2;
        return entry.numbad == 0 ? 1 : 0;
    }
    if (animState == 1) {
        // A multiset, because the same sequence number can be in flight twice; erasing by iterator
        // removes just one of them. An answer without a request in flight is ignored.
        std::multiset<uint16_t> inFlight;
        for (const auto& event : entry.events) {
            if (event->eventType == 0) {
                inFlight.insert(event->summary.sequence);
            } else if (auto it = inFlight.find(event->summary.sequence); it != inFlight.end()) {
                inFlight.erase(it);
            }
        }
        return inFlight.empty() ? 0 : 1;
    }
    return 0;
}

// Starts gently at a fifth of T per second, then the cubic term takes over: 0 at the stop, 0.225 T
// after half a second, 1.2 T after one second.
double TWKPingSlideShift(double e, double T) { return (e * e * e + e / 5) * T; }

// For r = 25 this gives a dot radius of 5, a centre line at 13.5, a flag of 42 by 21 and a label
// at (48, 10), four points right of the flag. The added half puts one-point lines in the middle of
// a pixel row instead of across two.
TWKPingRowMetrics TWKPingRowMetricsFor(double r) {
    TWKPingRowMetrics m;
    m.d = roundHalfAway(r * 0.2);
    m.yMid = roundHalfAway(r / 2) + 0.5;
    m.flag = QRectF(2, 2, 2 * (r - 4), r - 4);
    m.label = QPointF(2 * (r - 4) + 6, roundHalfAway(r / 2) - 3);
    return m;
}

TWKPingView::TWKPingView(QWidget* parent) : QWidget(parent) {}

TWKPingView::~TWKPingView() = default;

void TWKPingView::setConsoleType(int type) {
    consoleType_ = type;
    update();
}

// The assignment sits between willChange and didChange, so valueForKey gives the old state during
// the first call and the new one during the second. The end of the slide calls this from
// paintEvent, so observers and directly connected slots must cope with running in the middle of a
// paint.
void TWKPingView::setAnimState(int state) {
    if (state == animState_) return;
    willChange("animState");
    animState_ = state;
    didChange("animState");
    emit animStateChanged(state);
}

void TWKPingView::setBGOpacity(double value) {
    if (value == bgOpacity_) return;
    bgOpacity_ = value;
    update();
}

std::any TWKPingView::valueForKey(std::string_view key) const {
    if (key == "animState") return animState_;
    return {};
}

// The -1 makes paintEvent measure ages against the running clock and hold back the results.
// Dropping lines_ makes linesForSvrID pair the controller's live events again.
void TWKPingView::prepareForStart() {
    setAnimState(1);
    pingsConcludedAt_ = -1;
    lines_.reset();
}

void TWKPingView::finalizeLines() {
    setAnimState(2);
    lines_.emplace();
    // Must come from the same clock as the event timestamps: paintEvent subtracts those from it,
    // and also times the slide by it.
    pingsConcludedAt_ = ui::now();
    if (!vc_) return;
    for (const std::string& key : vc_->pingerSvrIDs()) {
        std::vector<TWKPingLine> answered;
        for (TWKPingLine& line : linesForSvrID(key)) {
            if (line.eventIn) answered.push_back(std::move(line));
        }
        (*lines_)[key] = std::move(answered);
    }
}

// Once lines_ is set, the controller's events are no longer read, even for a key it lacks. Unknown
// keys give an empty list in both cases.
std::vector<TWKPingLine> TWKPingView::linesForSvrID(const std::string& key) const {
    if (lines_) {
        auto it = lines_->find(key);
        return it != lines_->end() ? it->second : std::vector<TWKPingLine>{};
    }
    if (!vc_) return {};
    auto entry = vc_->pingers().find(key);
    if (entry == vc_->pingers().end()) return {};
    return TWKPingLinesForEvents(entry->second.events);
}

void TWKPingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    TWKPreMojaveDarkMode::Bracket dark(this);
    if (!vc_) return;
    const std::vector<std::string> keys = vc_->pingerSvrIDs();
    const size_t n = keys.size();
    if (n == 0) return;
    const double W = width(), H = height();
    const double now = ui::now();
    const bool mini = consoleType_ == 1;
    ui::YUp yUp(painter, H);
    const double r = TWKPingRowHeight(H, n, consoleType_);
    // With y growing upwards, row 0 is still the top one: for H = 100 and r = 25 its bottom lies
    // at 75.
    auto rowBottom = [&](size_t i) { return H - static_cast<double>(i + 1) * r; };
    const auto& entries = vc_->pingers();
    auto entryOf = [&](const std::string& key) -> const TWKPingEntry* {
        auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second;
    };

    if (mini) {
        const double D = parentWidget() != nullptr ? parentWidget()->height() : H;
        QPainterPath clip;
        // Odd-even filling leaves out the part of the rectangle that the circle overlaps. The
        // circle has the parent's height as diameter and is centred on the view's middle height,
        // 0.05 D left of its right edge.
        clip.setFillRule(Qt::OddEvenFill);
        clip.addRect(QRectF(0, 0, W, H));
        clip.addEllipse(QRectF(W - 0.55 * D, -(D - H) / 2, D, D));
        painter.setClipPath(clip);
    }

    if (bgOpacity_ > 0) {
        QColor bg = named("console-accessory-bg");
        bg.setAlphaF(static_cast<float>(bg.alphaF() * bgOpacity_));
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(0, H - static_cast<double>(n) * r, W, static_cast<double>(n) * r), 4, 4);
        painter.fillPath(rounded, bg);
    }

    // Label column.
    const TWKPingRowMetrics m = TWKPingRowMetricsFor(r);
    double L = 1;
    if (!mini) {
        const QFont font = TWKGraphics::appFontOfSize(9);
        const QFontMetricsF metrics(font);
        const QColor label = named("label");
        double widest = 0;
        for (size_t i = 0; i < n; ++i) {
            const TWKPingEntry* entry = entryOf(keys[i]);
            QString text;
            if (entry != nullptr && entry->server) {
                text = QString::fromStdString(entry->server->shortName().value_or(std::string())).toUpper();
            } else {
                // No server: the key's short-name part, "?" for the empty key.
                const std::string& key = keys[i];
                // Takes the text between the first and second colon, so "a:nyc:1" shows NYC. A key
                // without a colon is used whole.
                const size_t colon = key.find(':');
                std::string part = colon == std::string::npos ? key : key.substr(colon + 1);
                part = part.substr(0, part.find(':'));
                text = part.empty() ? QStringLiteral("?") : QString::fromStdString(part).toUpper();
            }
            painter.save();
            painter.translate(0, rowBottom(i));
            if (entry != nullptr && entry->server) {
                painter.save();
                painter.setOpacity(0.6);
                painter.translate(m.flag.topLeft());
                TWKGraphics::sharedGraphics()->drawFlagImageInContext(painter, entry->server, m.flag.size(), true);
                painter.restore();
            }
            ui::drawTextLine(painter, m.label, text, font, label);
            painter.restore();
            widest = std::max(widest, metrics.horizontalAdvance(text));
        }
        L = 2 * (r - 4) + 8 + widest;
    }

    const double d = m.d;
    // With W = 400, L = 80 and d = 5, the track T is 318, the clip edge x0 is 88 and the slide
    // distance S is 372, which is the visible width plus 60 for the trail.
    const double T = std::floor(W - L) - 2;
    const double yMid = m.yMid;
    const double x0 = L + d + 3;
    const double S = W - x0 + 60;
    std::vector<double> rowStart(n, L + 1);
    if (mini) {
        for (size_t i = 0; i < n; ++i) {
            // u runs from -1 to 1 over the rows' middles, and the root gives the half circle's
            // width there. With H = 100 and four rows, the first starts about 33 points in and the
            // second about 48, plus L + 1.
            const double u = ((static_cast<double>(i) + 0.5) * r) / H * 2 - 1;
            rowStart[i] = (H / 2) * std::sqrt(std::max(0.0, 1 - u * u)) + L + 1;
        }
    }

    // Status dots.
    if (!mini) {
        const QColor highlight = named("highlight");
        for (size_t i = 0; i < n; ++i) {
            const TWKPingEntry* entry = entryOf(keys[i]);
            const int status = entry != nullptr ? TWKPingRowStatus(*entry, animState_) : 0;
            const QRectF dot(L + 1, rowBottom(i) + yMid - d, 2 * d, 2 * d);
            if (status == 0) {
                painter.setPen(QPen(highlight, 1));
                painter.setBrush(Qt::NoBrush);
            } else {
                painter.setPen(Qt::NoPen);
                painter.setBrush(status == 2 ? named("highlight-orange") : highlight);
            }
            painter.drawEllipse(dot);
        }
        painter.setBrush(Qt::NoBrush);
    }

    // The moving part.
    painter.save();
    // Set before the translation, so the window stays put while its content slides. Intersecting
    // keeps the mini layout's circular cut-out in force.
    painter.setClipRect(QRectF(x0, 0, std::max(0.0, W - x0), H), Qt::IntersectClip);
    double C = 0;
    if (animState_ == 3) {
        C = S;
    } else if (animState_ == 2) {
        C = TWKPingSlideShift(now - pingsConcludedAt_, T);
        // With T = 318 and S = 372 this happens just under a second after the stop. The rest of
        // this pass already sees state 3, so the trail is left out.
        if (C > S) {
            C = S;
            setAnimState(3);
        }
    }
    painter.translate(C, 0);

    if (!mini || animState_ == 1 || animState_ == 2) {
        QColor guide = named("label");
        guide.setAlphaF(static_cast<float>(guide.alphaF() * 0.08));
        painter.setPen(QPen(guide, 1));
        for (size_t i = 0; i < n; ++i) {
            if (T - d > 2 * d) {
                const double y = rowBottom(i) + yMid;
                painter.drawLine(QPointF(rowStart[i] + 2 * d - 1, y), QPointF(rowStart[i] + T - d, y));
            }
        }
    }

    const double reference = pingsConcludedAt_ < 0 ? now : pingsConcludedAt_;
    for (size_t i = 0; i < n; ++i) {
        const double b = rowStart[i];
        // An event starts at the dot's centre and reaches the track's end after five seconds,
        // where it is held. With T = 318, a request 2.5 s old is 159 points along; its reply 0.1 s
        // later trails it by about 6, so a line's length shows the round trip.
        auto xAt = [&](double t) { return b + d + std::min(1.0, (reference - t) / kCrossing) * T; };
        for (const TWKPingLine& line : linesForSvrID(keys[i])) {
            if (!line.eventOut) continue;
            const double xOut = xAt(line.eventOut->timestamp);
            // Without an answer the near end stays at the dot, so the line grows until the reply
            // arrives.
            const double xIn = xAt(line.eventIn ? line.eventIn->timestamp : reference);
            QColor color = named("highlight");
            double alpha = 1;
            if (!line.eventIn) {
                alpha = 0.5;
            } else if (line.eventIn->timedOut) {
                color = named("highlight-orange");
            } else if (line.eventIn->summary.status == platform::icmp::kEchoFailure) {
                color = named("highlight-red");
            } else if (line.eventIn->summary.status != platform::icmp::kEchoSuccess) {
                alpha = 0.5;
            }
            color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
            painter.setPen(QPen(color, 1));
            const double y = rowBottom(i) + yMid + TWKPingLaneOffset(line.yOffset);
            painter.drawLine(QPointF(xIn, y), QPointF(xOut, y));
        }
    }

    // Results.
    if (!mini && pingsConcludedAt_ != -1) {
        // Places the results S to the left of the clip edge, out of sight at C = 0. The slide
        // carries them in, and at C = S they start exactly at x0.
        painter.translate(x0 - S, 0);
        const QColor highlight = named("highlight");
        QLinearGradient trail(QPointF(S, 0), QPointF(S - 59, 0));
        trail.setColorAt(0, highlight);
        trail.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0));
        // Keeps 110 points free for the texts after a full bar. With T = 318 a full bar is 208
        // long; a mean of 0.25 s gives 26, and anything from 2 s up gives 208.
        const double B = roundHalfAway(T - 110);
        const QFont timeFont = TWKGraphics::lightAppFontOfSize(10);
        const QFont droppedFont = TWKGraphics::appFontOfSize(10);
        const QColor label = named("label");
        const QColor orange = named("highlight-orange");
        for (size_t i = 0; i < n; ++i) {
            const TWKPingEntry* entry = entryOf(keys[i]);
            painter.save();
            painter.translate(0, rowBottom(i));
            if (animState_ == 2) {
                painter.save();
                painter.setClipRect(QRectF(S - 59, r / 2, 59, 1), Qt::IntersectClip);
                painter.setOpacity(0.2);
                painter.fillRect(QRectF(S - 59, r / 2, 59, 1), trail);
                painter.restore();
            }
            if (entry != nullptr && entry->numgood > 0) {
                const double f = std::min(1.0, entry->avgrtt / kFullScale);
                const double end = roundHalfAway(f * B);
                QPen bar(highlight, 3);
                bar.setCapStyle(Qt::RoundCap);
                painter.setPen(bar);
                painter.drawLine(QPointF(0, yMid), QPointF(end, yMid));
                const auto ms = static_cast<long long>(roundHalfAway(entry->avgrtt * 1000));
                const QString time = QString::fromStdString(fmt::format("{} ms", ms));
                const QPointF origin(end + 10, roundHalfAway(r / 2 - 3));
                ui::drawTextLine(painter, origin, time, timeFont, label);
                // Reached only for rows with a reply. A row that lost everything shows neither bar
                // nor count, just its orange dot in state 3.
                if (entry->numbad > 0) {
                    const QString dropped =
                        QString::fromStdString(fmt::format("{} ", entry->numbad)) + ui::localized("dropped");
                    const double after = origin.x() + QFontMetricsF(timeFont).horizontalAdvance(time) + 10;
                    ui::drawTextLine(painter, QPointF(after, origin.y()), dropped, droppedFont, orange);
                }
            }
            painter.restore();
        }
    }
    painter.restore();
}
