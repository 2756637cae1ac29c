/*
 * Paints server and country pictures with QPainter, mostly from PDF pages, in coordinates whose y
 * grows upwards. A picture is either an icon, whose handler runs again at each paint, or an image
 * painted at once; for server pictures both end in the same recipes. Flat flags drawn with caching
 * are rasterised at device size into a map that calls on the same instance share under a mutex,
 * while other flags are drawn from the page each time. Fonts, the shared instance and the outline
 * of a speech bubble complete it.
 */
#include "console/TWKGraphics.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtGui/QRadialGradient>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "QVRoundedRectPath.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "ui/Bundle.hpp"
#include "ui/Text.hpp"
#include "ui/YUp.hpp"

namespace {

// A function-local static exists from its first use, whatever the order in which files are
// initialised. Null means that no override is in force.
std::atomic<TWKGraphics*>& overrideInstance() {
    static std::atomic<TWKGraphics*> instance{nullptr};
    return instance;
}

QFont latoOfSize(double size, QFont::Weight weight) { return ui::specFont(QStringLiteral("Lato"), size, weight); }

// A null country gives a null document. Callers test the result, so a flag that cannot be had
// leaves its part of the picture undrawn.
std::shared_ptr<QVPDF> flagPDF(const TWKCountryPtr& country) {
    if (!country) return nullptr;
    return QVPDF::pdfNamed(country->flagResourceName(), std::string_view(kTWKFlagResourceSubdirectory), true);
}

QRectF centredRect(QSizeF size) { return {-size.width() / 2, -size.height() / 2, size.width(), size.height()}; }

// The device size of (w, h) under the painter's current transform.
QSizeF deviceSize(const QPainter& painter, QSizeF size) {
    // Maps the size as a vector, leaving the translation out, and drops the minus sign that a y-up
    // flip brings. With a scale of 2 and a flip, 32 × 20 gives 64 × 40; after a quarter turn the
    // two sides swap.
    const QTransform t = painter.deviceTransform();
    const double w = size.width();
    const double h = size.height();
    return {std::abs(t.m11() * w + t.m21() * h), std::abs(t.m12() * w + t.m22() * h)};
}

QImage transparentImage(QSizeF pixels) {
    // At least one pixel a side, because a QImage without area is null and cannot be painted on. A
    // size of 0.4 × 19.6 gives 1 × 20.
    const int w = std::max(1L, std::lround(pixels.width()));
    const int h = std::max(1L, std::lround(pixels.height()));
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void setHints(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::TextAntialiasing);
}

// An upright image drawn over rect of a y-up painter.
void drawImageYUp(QPainter& painter, const QRectF& rect, const QImage& image) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Mirrors about the middle of rect, so the image turns over but stays in place. For y 10 and
    // height 20 the shift is 40, which sends the edge at 10 to 30 and the edge at 30 to 10.
    painter.translate(0, rect.y() * 2 + rect.height());
    painter.scale(1, -1);
    painter.drawImage(rect, image);
    painter.restore();
}

// The page stretched over rect, upright in a y-up painter.
void drawStretched(QVPDF& pdf, QPainter& painter, const QRectF& rect) {
    const QRectF box = pdf.cropBoxForPage(1);
    // An empty page box would divide by zero below, and an empty rect would leave nothing to scale
    // to.
    if (box.width() <= 0 || box.height() <= 0 || rect.width() <= 0 || rect.height() <= 0) return;
    painter.save();
    painter.translate(rect.topLeft());
    // Each axis has its own factor, so the page's proportions give way to those of rect: a 100 ×
    // 50 page in a 20 × 20 rect is scaled by 0.2 and 0.4.
    painter.scale(rect.width() / box.width(), rect.height() / box.height());
    pdf.drawPageNumber(1, QRectF(0, 0, box.width(), box.height()), std::nullopt, std::nullopt, &painter,
                       kQVPDFFillModeFit);
    painter.restore();
}

QString upper(const std::string& text) { return QString::fromStdString(text).toUpper(); }

}  // namespace

// --- Icon engine ---

TWKDrawnIconEngine::TWKDrawnIconEngine(QSizeF size, Handler handler) : size_(size), handler_(std::move(handler)) {}

// The handler is told the design size whatever the target, and the painter's scale makes up the
// difference: a 20 × 20 design in a 40 × 40 rect runs at scale 2. Mode and state are ignored, so
// this engine paints a disabled or selected icon like a normal one.
void TWKDrawnIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) {
    if (painter == nullptr || !handler_ || size_.width() <= 0 || size_.height() <= 0) return;
    painter->save();
    setHints(*painter);
    painter->translate(rect.topLeft());
    painter->scale(rect.width() / size_.width(), rect.height() / size_.height());
    {
        // The inner block destroys yUp before restore() runs, so the flip stays nested inside the
        // saved state.
        ui::YUp yUp(*painter, size_.height());
        handler_(*painter, size_);
    }
    painter->restore();
}

QPixmap TWKDrawnIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return scaledPixmap(size, mode, state, 1);
}

QPixmap TWKDrawnIconEngine::scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) {
    if (size.isEmpty() || scale <= 0) return {};
    // The size is taken as logical and the scale goes into the pixel count: 16 × 16 at 1.5 makes a
    // 24 × 24 pixel image. With the device pixel ratio set, the painter below still works in 16 ×
    // 16 units.
    QImage image(QSize(std::lround(size.width() * scale), std::lround(size.height() * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    {
        // The painter must be gone before the image is moved into the pixmap, hence the block.
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    }
    return QPixmap::fromImage(std::move(image));
}

QSize TWKDrawnIconEngine::actualSize(const QSize& size, QIcon::Mode, QIcon::State) { return size; }

// The copy shares whatever the handler captured by pointer, so those objects must outlive the
// clones as well.
QIconEngine* TWKDrawnIconEngine::clone() const { return new TWKDrawnIconEngine(size_, handler_); }

QString TWKDrawnIconEngine::key() const { return QStringLiteral("TWKDrawnIconEngine"); }

// --- Instance ---

TWKGraphics::TWKGraphics() = default;

TWKGraphics* TWKGraphics::sharedGraphics() {
    // An override wins over the permanent instance, which is made only when a call first gets past
    // this line. Pointers obtained during an override are good only until its scope ends.
    if (TWKGraphics* instance = overrideInstance().load()) return instance;
    static TWKGraphics* shared = new TWKGraphics();
    return shared;
}

// graphics_ is declared before previous_, so the new instance exists when it is exchanged in.
// Keeping the former pointer lets scopes nest, provided they end in reverse order.
TWKGraphics::ScopedSharedOverride::ScopedSharedOverride()
    : graphics_(std::make_unique<TWKGraphics>()), previous_(overrideInstance().exchange(graphics_.get())) {}

// This runs before the members are destroyed, so the pointer is withdrawn before its instance is
// freed.
TWKGraphics::ScopedSharedOverride::~ScopedSharedOverride() { overrideInstance().store(previous_); }

QFont TWKGraphics::appFontOfSize(double size) { return latoOfSize(size, QFont::Normal); }
QFont TWKGraphics::mediumAppFontOfSize(double size) { return latoOfSize(size, QFont::Medium); }
QFont TWKGraphics::boldAppFontOfSize(double size) { return latoOfSize(size, QFont::Bold); }
QFont TWKGraphics::lightAppFontOfSize(double size) { return latoOfSize(size, QFont::Light); }
QFont TWKGraphics::thinAppFontOfSize(double size) { return latoOfSize(size, QFont::Thin); }

std::optional<TWKImage> TWKGraphics::platformImageNamed(std::string_view name) {
    auto pdf = QVPDF::pdfNamed(name);
    // A returned image therefore has a non-null pdf, which callers dereference without a test.
    if (!pdf) return std::nullopt;
    return TWKImage{std::move(pdf), name.starts_with("ui-icon-")};
}

std::vector<std::string> TWKGraphics::flagCacheKeysForTests() const {
    std::lock_guard guard(flagCacheMutex_);
    std::vector<std::string> keys;
    for (const auto& entry : flagCache_) keys.push_back(entry.first);
    return keys;
}

QTransform TWKGraphics::countrySpecificFlagRoundImageTransformForICC(std::string_view icc) {
    struct Row {
        std::initializer_list<std::string_view> codes;
        double shift, sx, sy;
    };
    // The factors scale about the origin, so callers first move it to the centre of the picture.
    // The shift is added after scaling and is a fixed length, not a share of the size: for "sg", x
    // = 10 goes to 10.5 + 7 = 17.5.
    static const Row rows[] = {
        {{"au"}, 2, 1.05, 1.05},     {{"cz"}, 1, 1.05, 1.05}, {{"ca"}, 0, 1.34, 1.34},
        {{"it", "fr"}, 0, 0.8, 1.05}, {{"sg"}, 7, 1.05, 1.05}, {{"us"}, 3, 1.05, 1.05},
        {{"sa"}, 0, 0.7, 0.7},       {{"pt", "es"}, 5.8, 1, 1},
    };
    for (const Row& row : rows) {
        for (std::string_view code : row.codes) {
            // The match is exact and case-sensitive; a code without a row gets the plain 1.05
            // enlargement below.
            if (code == icc) return QTransform(row.sx, 0, 0, row.sy, row.shift, 0);
        }
    }
    return QTransform(1.05, 0, 0, 1.05, 0, 0);
}

// --- Flag recipe ---

void TWKGraphics::drawFlagImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size,
                                         bool allowCache) {
    drawFlagImageInContext(painter, server ? server->country() : nullptr, size, allowCache);
}

void TWKGraphics::drawFlagImageInContext(QPainter& painter, const TWKCountryPtr& country, QSizeF size,
                                         bool allowCache) {
    const QRectF rect(0, 0, size.width(), size.height());
    // Without the cache the page is drawn straight into the caller's painter, with no lock taken
    // and nothing stored.
    if (!allowCache) {
        if (auto pdf = flagPDF(country)) {
            pdf->drawPageNumber(1, rect, std::nullopt, std::nullopt, &painter, kQVPDFFillModeFit);
        }
        return;
    }
    if (!country) return;
    std::lock_guard guard(flagCacheMutex_);
    const QSizeF device = deviceSize(painter, size);
    // The key joins the country code with the device size, so a 32 × 20 flag has one entry at
    // scale 1 and another at scale 2. Entries stay for the life of the object.
    const std::string key =
        fmt::format("{}:{}", country->icc(), QVStringFromSize(platform::Size{device.width(), device.height()}));
    auto it = flagCache_.find(key);
    if (it == flagCache_.end()) {
        QImage layer = transparentImage(device);
        // With no document the blank layer is stored all the same, so later calls with this key do
        // not look for the flag again.
        if (auto pdf = flagPDF(country)) {
            QPainter layerPainter(&layer);
            setHints(layerPainter);
            // The layer's own painter is y-down. Flipping it stores the flag upright, as
            // drawImageYUp expects.
            ui::YUp yUp(layerPainter, layer.height());
            pdf->drawPageNumber(1, QRectF(0, 0, layer.width(), layer.height()), std::nullopt, std::nullopt,
                                &layerPainter, kQVPDFFillModeFit);
        }
        it = flagCache_.emplace(key, std::move(layer)).first;
    }
    // The layer has about one pixel for each device pixel, so putting it into the logical rect
    // hardly resamples it.
    drawImageYUp(painter, rect, it->second);
}

// --- Round flag ---

void TWKGraphics::drawSaRectangles(QPainter& painter, QSizeF size) {
    const QColor green = CGColorFromHex("009849");
    const double w = size.width();
    const double h = size.height();
    // Both bands start at the left edge, reach 3 units into the picture and run 100 units beyond
    // it; for h = 40 they cover y −120 to −17 and 17 to 120. Callers have the circular clip and
    // the country transform in force, so the surplus is cut off.
    painter.fillRect(QRectF(-w / 2, -h / 2 - 100, 100, 103), green);
    painter.fillRect(QRectF(-w / 2, h / 2 - 3, 100, 103), green);
}

void TWKGraphics::drawFlagRoundImageInContext(QPainter& painter, const TWKCountryPtr& country, QSizeF size) {
    painter.save();
    painter.translate(size.width() / 2, size.height() / 2);
    if (auto pdf = flagPDF(country)) {
        painter.save();
        QPainterPath clip;
        clip.addEllipse(centredRect(size));
        // Set before the country transform, so the circle keeps the full size while only the flag
        // is scaled and shifted. Intersecting keeps a clip the caller already had.
        painter.setClipPath(clip, Qt::IntersectClip);
        painter.setTransform(countrySpecificFlagRoundImageTransformForICC(country->icc()), true);
        pdf->drawPageNumber(1, centredRect(size), std::nullopt, &painter, 1.0, kQVPDFFillModeFill, false);
        if (country->icc() == "sa") drawSaRectangles(painter, size);
        painter.restore();
    }
    painter.restore();
}

void TWKGraphics::drawFlagRoundImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size) {
    if (!server) return;
    // A server of this type is shown by its own image and its country is not consulted.
    if (server->proxyType() == TWKProxyTypeKez) {
        drawKezIconRoundImageInContext(painter, server->kezImageIdentifier().value_or(""), size);
    } else {
        drawFlagRoundImageInContext(painter, server->country(), size);
    }
}

void TWKGraphics::drawKezIconRoundImageInContext(QPainter& painter, std::string_view identifier, QSizeF size) {
    painter.save();
    auto image = identifier.empty() ? std::nullopt : platformImageNamed(identifier);
    if (image) {
        const platform::Rect square = QVFitRectCenteredInRect(
            true, platform::Rect{{0, 0}, {1, 1}}, platform::Rect{{0, 0}, {size.width(), size.height()}});
        const QRectF target(square.origin.x, square.origin.y, square.size.width, square.size.height);
        QPainterPath clip;
        clip.addEllipse(target);
        // Clip and page share one target, so the circle touches the edges of the stretched page.
        painter.setClipPath(clip, Qt::IntersectClip);
        drawStretched(*image->pdf, painter, target);
    }
    painter.restore();
}

// --- Touch Bar ---

void TWKGraphics::drawTouchBarImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size) {
    if (!server) return;
    const double w = size.width();
    const double h = size.height();
    const TWKCountryPtr country = server->country();
    if (auto pdf = flagPDF(country)) {
        // Leaves 15 units below the flag for the label and 4 on the other sides. In 60 × 30 the
        // flag's area is 52 wide and runs from y 15 to 26.
        pdf->drawPageNumber(1, QRectF(4, 15, w - 8, h - 19), std::nullopt, std::nullopt, &painter, kQVPDFFillModeFit);
    }
    std::string label = server->shortName().value_or("");
    // The short name comes first, then the country's code; the server's own code serves only when
    // it has no country.
    if (label.empty()) label = country ? country->icc() : server->ICC().value_or("");
    if (label.empty()) return;
    const QString text = upper(label);
    double fontSize = 12;
    QFont font = ui::specFont(QStringLiteral("Lato"), fontSize);
    QFontMetricsF metrics(font);
    // Steps down from 12 until the text is narrower than w − 6. The size stops at 7, and a label
    // still too wide there is drawn at 7 anyway.
    while (metrics.horizontalAdvance(text) >= w - 6 && fontSize > 7) {
        fontSize -= 1;
        font = ui::specFont(QStringLiteral("Lato"), fontSize);
        metrics = QFontMetricsF(font);
    }
    // Atomic because drawing may run on several threads; it holds the size from whichever label
    // was measured last.
    lastTouchBarFontSize_.store(fontSize);
    const double tw = metrics.horizontalAdvance(text);
    ui::drawTextLine(painter, QPointF((w - tw) / 2, metrics.descent()), text, font, platformColorNamed("white"));
}

// --- Bezel ---

void TWKGraphics::drawTWKBezelImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size) {
    const double w = size.width();
    const double h = size.height();
    painter.save();
    painter.translate(w / 2, h / 2);
    // Three layers from back to front: a black disc at 0.92 of the size, the masked flag, and the
    // bezel page over the full size. The inner save keeps the disc's scale and brush from the
    // later layers.
    painter.save();
    painter.scale(0.92, 0.92);
    painter.setPen(Qt::NoPen);
    painter.setBrush(platformColorNamed("black"));
    painter.drawEllipse(centredRect(size));
    painter.restore();
    if (auto pdf = flagPDF(server ? server->country() : nullptr)) {
        painter.save();
        painter.scale(0.85, 0.85);
        // A clip to the radial mask: the flag goes into a layer of the device size, the mask's alpha is
        // composed onto it, and the layer is drawn over the mask's rectangle.
        const QSizeF device = deviceSize(painter, size);
        QImage layer = transparentImage(device);
        {
            QPainter lp(&layer);
            setHints(lp);
            // Gives the layer the same centred, y-up units as the outer painter. It uses the
            // layer's real pixel size, which was rounded: 100 units at device scale 2 and 0.85
            // make 170 pixels, a factor of 1.7.
            lp.scale(layer.width() / w, layer.height() / h);
            lp.translate(w / 2, h / 2);
            lp.scale(1, -1);
            lp.save();
            // Shrinks the flag only, as restore() comes before the mask. With the outer 0.85 the
            // flag's rectangle ends at about 0.55 of the picture.
            lp.scale(0.65, 0.65);
            pdf->drawPageNumber(1, centredRect(size), std::nullopt, &lp, 1.0, kQVPDFFillModeFill, false);
            lp.restore();
            // The first colour holds up to 0.8 of the radius and then blends into the second: for
            // w = 100 the change runs from 40 to 50 units. The padding spread keeps the second
            // colour beyond that.
            QRadialGradient mask(QPointF(0, 0), w / 2);
            mask.setColorAt(0.8, platformColorNamed("twk-mask-0"));
            mask.setColorAt(1.0, platformColorNamed("twk-mask-1"));
            mask.setSpread(QGradient::PadSpread);
            // DestinationIn keeps the flag's colours and multiplies them by the mask's alpha, so
            // only the alpha of the two mask colours matters.
            lp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            lp.fillRect(centredRect(size), mask);
        }
        drawImageYUp(painter, centredRect(size), layer);
        painter.restore();
    }
    // Outside the flag's branch, so the disc and bezel appear even without a server or flag.
    if (auto bezel = platformImageNamed("twk-bezel")) drawStretched(*bezel->pdf, painter, centredRect(size));
    painter.restore();
}

void TWKGraphics::drawServerIconImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size) {
    if (!server) return;
    painter.save();
    // A server of another type draws nothing here. The two types that share a case are told apart
    // again inside the round-flag recipe.
    switch (server->proxyType()) {
        case TWKProxyTypeTarnwick: drawTWKBezelImageInContext(painter, server, size); break;
        case TWKProxyTypeKez:
        case TWKProxyTypeUser: drawFlagRoundImageInContext(painter, server, size); break;
        default: break;
    }
    painter.restore();
}

// --- Globe pin ---

void TWKGraphics::drawGlobePinImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size) {
    drawGlobePinImageInContext(painter, server ? server->country() : nullptr, size);
}

void TWKGraphics::drawGlobePinImageInContext(QPainter& painter, const TWKCountryPtr& country, QSizeF size) {
    const double w = size.width();
    const double h = size.height();
    painter.save();
    // Filled before the origin moves and the scale shrinks, so it covers the whole rectangle,
    // corners included; the disc then takes 0.84 of it.
    painter.fillRect(QRectF(0, 0, w, h), platformColorNamed("pinbody"));
    painter.translate(w / 2, h / 2);
    painter.scale(0.84, 0.84);
    if (auto pdf = flagPDF(country)) {
        painter.save();
        QPainterPath clip;
        clip.addEllipse(centredRect(size));
        painter.setClipPath(clip, Qt::IntersectClip);
        painter.setTransform(countrySpecificFlagRoundImageTransformForICC(country->icc()), true);
        pdf->drawPageNumber(1, centredRect(size), std::nullopt, &painter, 1.0, kQVPDFFillModeFill, true);
        if (country->icc() == "sa") drawSaRectangles(painter, size);
        painter.restore();
    }
    // The ring is 2.5% of the shorter side but at least 0.25: a side of 40 gives 1, and a side of
    // 8 would give 0.2 and gets 0.25. The 0.84 scale then applies to it too.
    const double lw = std::max(0.25, 0.025 * std::min(w, h));
    QPen pen(platformColorNamed("white"), lw);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Insetting by half the pen width puts the stroke's outer edge on the disc's edge. It is drawn
    // after the flag's clip is undone, and also when there is no flag.
    painter.drawEllipse(centredRect(size).adjusted(lw / 2, lw / 2, -lw / 2, -lw / 2));
    painter.restore();
}

// --- Tag ---

void TWKGraphics::drawShortNameTagInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size) {
    if (!server || server->proxyType() == TWKProxyTypeKez) return;
    const std::string shortName = server->shortName().value_or("");
    if (shortName.empty()) return;
    const double w = size.width();
    // A height of 40 gives size 11. A height of 1 rounds to 0 and leaves before a font of no size
    // is asked for.
    const double fs = std::round(0.275 * size.height());
    if (fs <= 0) return;
    const QFont font = boldAppFontOfSize(fs);
    const QString text = upper(shortName);
    const QFontMetricsF metrics(font);
    const double tw = metrics.horizontalAdvance(text);
    const double th = metrics.height();
    const QRectF t((w - tw) / 2, std::round(0.1 * fs), tw, th);
    // The padding follows the font size, 2.2 at the sides and 0.55 above and below for size 11.
    // Only the pill moves down by 2; the text keeps the place set by t.
    QRectF pill = t.adjusted(-0.2 * fs, -0.05 * fs, 0.2 * fs, 0.05 * fs).translated(0, -2);
    double radius = 0.2 * fs;
    // A corner radius may not exceed half a side, or opposite corners would overlap.
    if (pill.height() < 2 * radius) radius = pill.height() / 2;
    if (pill.width() < 2 * radius) radius = pill.width() / 2;
    QPainterPath path;
    path.addRoundedRect(pill, radius, radius);
    painter.save();
    painter.setBrush(QColor::fromRgbF(0.2f, 0.2f, 0.2f, 1.0f));
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.4f), 0.04 * fs));
    painter.drawPath(path);
    painter.restore();
    ui::drawTextLine(painter, QPointF(t.x(), t.y() + metrics.descent()), text, font, platformColorNamed("white"));
}

// --- Images ---

void TWKGraphics::drawHandler(QPainter& painter, const TWKProxyServerPtr& server, int variety, QSizeF size) {
    if (!server) return;
    // This type gets its round image whatever the variety, and returning here also keeps the tag
    // off it.
    if (server->proxyType() == TWKProxyTypeKez) {
        drawFlagRoundImageInContext(painter, server, size);
        return;
    }
    switch (variety) {
        case TWKProxyImageVarietyFlag:
        case TWKProxyImageVarietyFlagWithTag: drawFlagImageInContext(painter, server, size, true); break;
        case TWKProxyImageVarietyTouchBar: drawTouchBarImageInContext(painter, server, size); break;
        case TWKProxyImageVarietyRoundFlag: drawFlagRoundImageInContext(painter, server, size); break;
        case TWKProxyImageVarietyBezel:
        case TWKProxyImageVarietyBezelWithTag: drawTWKBezelImageInContext(painter, server, size); break;
        case TWKProxyImageVarietyServerIcon: drawServerIconImageInContext(painter, server, size); break;
        case TWKProxyImageVarietyGlobePin: drawGlobePinImageInContext(painter, server, size); break;
        default: return;
    }
    // The tag comes last so that it lies over the flag or bezel.
    if (variety == TWKProxyImageVarietyFlagWithTag || variety == TWKProxyImageVarietyBezelWithTag) {
        drawShortNameTagInContext(painter, server, size);
    }
}

QIcon TWKGraphics::imageForProxy(const TWKProxyServerPtr& server, int variety, QSizeF size) {
    // The handler holds this object by plain pointer, so it must outlive the icon and its copies.
    // The server is read at each paint, so a later change in it shows at the next one.
    return QIcon(new TWKDrawnIconEngine(size, [this, server, variety](QPainter& painter, QSizeF s) {
        drawHandler(painter, server, variety, s);
    }));
}

QImage TWKGraphics::createImageForProxy(const TWKProxyServerPtr& server, int variety, QSizeF size) {
    // Fractions are cut, not rounded: 31.9 gives 31 pixels, and 0.9 gives 0 and thus a null image.
    const int w = static_cast<int>(size.width());
    const int h = static_cast<int>(size.height());
    if (w < 1 || h < 1) return {};
    QImage image(w, h, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::transparent);
    // A missing server still gives a valid, blank image, which callers can tell from the null one
    // for a size that is too small.
    if (!server) return image;
    QPainter painter(&image);
    setHints(painter);
    ui::YUp yUp(painter, h);
    // The recipes get the truncated size, so the picture ends exactly at the image's edges.
    const QSizeF pixels(w, h);
    switch (variety) {
        case TWKProxyImageVarietyFlag: drawFlagImageInContext(painter, server, pixels, true); break;
        case TWKProxyImageVarietyTouchBar: drawTouchBarImageInContext(painter, server, pixels); break;
        case TWKProxyImageVarietyRoundFlag: drawFlagRoundImageInContext(painter, server, pixels); break;
        case TWKProxyImageVarietyBezel: drawTWKBezelImageInContext(painter, server, pixels); break;
        case TWKProxyImageVarietyServerIcon: drawServerIconImageInContext(painter, server, pixels); break;
        case TWKProxyImageVarietyGlobePin: drawGlobePinImageInContext(painter, server, pixels); break;
        default: break;
    }
    return image;
}

QIcon TWKGraphics::roundFlagImageForCountry(const TWKCountryPtr& country, QSizeF size) {
    return QIcon(new TWKDrawnIconEngine(
        size, [this, country](QPainter& painter, QSizeF s) { drawFlagRoundImageInContext(painter, country, s); }));
}

QIcon TWKGraphics::flagImageForCountry(const TWKCountryPtr& country, QSizeF size) {
    // Needs nothing from this object and bypasses the cache, so the icon draws the page itself at
    // each paint.
    return QIcon(new TWKDrawnIconEngine(size, [country](QPainter& painter, QSizeF s) {
        if (auto pdf = flagPDF(country)) {
            pdf->drawPageNumber(1, QRectF(0, 0, s.width(), s.height()), std::nullopt, &painter, 1.0,
                                kQVPDFFillModeFit, false);
        }
    }));
}

QIcon TWKGraphics::kezIconForIdentifier(const std::string& identifier, QSizeF size) {
    return QIcon(new TWKDrawnIconEngine(size, [identifier](QPainter& painter, QSizeF s) {
        // The name is looked up at each paint, not when the icon is made; an unknown one leaves
        // the icon blank.
        if (auto image = platformImageNamed(identifier)) {
            drawStretched(*image->pdf, painter, QRectF(0, 0, s.width(), s.height()));
        }
    }));
}

QIcon TWKGraphics::roundKezIconForIdentifier(const std::string& identifier, QSizeF size) {
    return kezIconForIdentifier(identifier, size);
}

// --- Bubble ---

QPainterPath TWKCreateBubblePath(int flags, double r, double a, QRectF rect) {
    double x = rect.x();
    double y = rect.y();
    double w = rect.width();
    double h = rect.height();
    // Each arrow takes its length from the body, so the tips end on the edges of rect. For a 100 ×
    // 50 rect at the origin, an arrow of 10 and the MaxY flag, the body is 40 high and the tip is
    // at (50, 50), with its base from x 45 to 55.
    if (flags & TWKBubbleArrowMaxY) h -= a;
    if (flags & TWKBubbleArrowMaxX) w -= a;
    // On the minimum sides the body's origin must move as well, since the arrow lies before it.
    if (flags & TWKBubbleArrowMinY) {
        y += a;
        h -= a;
    }
    if (flags & TWKBubbleArrowMinX) {
        x += a;
        w -= a;
    }
    const double minX = x, minY = y, maxX = x + w, maxY = y + h;
    // Taken from the reduced body, so an arrow is centred on the body's edge and not on rect.
    const double midX = x + w / 2, midY = y + h / 2;
    QPainterPath path;
    // The outline runs clockwise as seen with y up: along the maxY edge, down maxX, back along
    // minY and up minX. Each arrow must be added in that direction, or the outline would cross
    // itself. An edge with an arrow needs a length of at least 2r + a, which is 22 for r 6 and a
    // 10.
    path.moveTo(minX + r, maxY);
    if (flags & TWKBubbleArrowMaxY) {
        path.lineTo(midX - a / 2, maxY);
        path.lineTo(midX, maxY + a);
        path.lineTo(midX + a / 2, maxY);
    }
    path.lineTo(maxX - r, maxY);
    QVPathAddArcToPoint(path, QPointF(maxX, maxY), QPointF(maxX, maxY - r), r);
    if (flags & TWKBubbleArrowMaxX) {
        path.lineTo(maxX, midY + a / 2);
        path.lineTo(maxX + a, midY);
        path.lineTo(maxX, midY - a / 2);
    }
    path.lineTo(maxX, minY + r);
    QVPathAddArcToPoint(path, QPointF(maxX, minY), QPointF(maxX - r, minY), r);
    if (flags & TWKBubbleArrowMinY) {
        path.lineTo(midX + a / 2, minY);
        path.lineTo(midX, minY - a);
        path.lineTo(midX - a / 2, minY);
    }
    path.lineTo(minX + r, minY);
    QVPathAddArcToPoint(path, QPointF(minX, minY), QPointF(minX, minY + r), r);
    if (flags & TWKBubbleArrowMinX) {
        path.lineTo(minX, midY - a / 2);
        path.lineTo(minX - a, midY);
        path.lineTo(minX, midY + a / 2);
    }
    path.lineTo(minX, maxY - r);
    QVPathAddArcToPoint(path, QPointF(minX, maxY), QPointF(minX + r, maxY), r);
    // The last arc already ends at the starting point, so closing joins the ends without adding a
    // visible line.
    path.closeSubpath();
    return path;
}
