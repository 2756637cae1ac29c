#pragma once

// The application's graphics object: named colours (inherited), the five Lato weights, the server images
// of the consoles, menus, window icon and globe, a cache of rasterised flags and the speech-bubble outline.
//
// Every draw…InContext operation takes a y-up painter (origin at the image's bottom-left; callers open
// ui::YUp first). createImageForProxy, the draw operations and the flag cache may run on any thread;
// icons from imageForProxy are painted where Qt paints them.
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtGui/QFont>
#include <QtGui/QIcon>
#include <QtGui/QIconEngine>
#include <QtGui/QImage>
#include <QtGui/QPainterPath>
#include <QtGui/QTransform>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVGraphics.hpp"
#include "QVPDF.hpp"
#include "core/TWKCountry.hpp"
#include "core/TWKProxyServer.hpp"

class QPainter;

// Server image varieties.
inline constexpr int TWKProxyImageVarietyFlag = 1;
inline constexpr int TWKProxyImageVarietyFlagWithTag = 2;
inline constexpr int TWKProxyImageVarietyTouchBar = 3;
inline constexpr int TWKProxyImageVarietyRoundFlag = 4;
inline constexpr int TWKProxyImageVarietyBezel = 5;
inline constexpr int TWKProxyImageVarietyBezelWithTag = 6;
inline constexpr int TWKProxyImageVarietyServerIcon = 7;
inline constexpr int TWKProxyImageVarietyGlobePin = 8;

// An image resource: its document, and whether it is a template (only its alpha counts, filled with one
// colour by the view that shows it).
struct TWKImage {
    std::shared_ptr<QVPDF> pdf;
    bool isTemplate = false;
};

// An icon that runs its handler in a y-up painter of its logical size each time it is painted.
class TWKDrawnIconEngine : public QIconEngine {
public:
    using Handler = std::function<void(QPainter& yUp, QSizeF size)>;
    TWKDrawnIconEngine(QSizeF size, Handler handler);

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override;
    QString key() const override;
    bool isNull() override { return false; }

    QSizeF designSize() const { return size_; }

private:
    QSizeF size_;
    Handler handler_;
};

class TWKGraphics : public QVGraphics {
public:
    // Needs a QGuiApplication (the base aborts otherwise).
    TWKGraphics();

    // The application's instance, made once and never destroyed (separate from QVGraphics::sharedGraphics()),
    // or the instance of a ScopedSharedOverride while one is in force.
    static TWKGraphics* sharedGraphics();

    // Tests, main thread only: for its scope sharedGraphics() answers an instance made now, reading the
    // colors.json of the bundle root in force (a ui::Bundle::ScopedRoot over a fixture folder).
    class ScopedSharedOverride {
    public:
        ScopedSharedOverride();
        ~ScopedSharedOverride();
        ScopedSharedOverride(const ScopedSharedOverride&) = delete;
        ScopedSharedOverride& operator=(const ScopedSharedOverride&) = delete;
        TWKGraphics* graphics() const { return graphics_.get(); }

    private:
        std::unique_ptr<TWKGraphics> graphics_;
        TWKGraphics* previous_ = nullptr;
    };

    // Lato: Regular, Medium, Bold, Light and Thin (the ultra-light weight).
    static QFont appFontOfSize(double size);
    static QFont mediumAppFontOfSize(double size);
    static QFont boldAppFontOfSize(double size);
    static QFont lightAppFontOfSize(double size);
    static QFont thinAppFontOfSize(double size);

    // An icon of that logical size that draws the server's image anew each time it is painted.
    QIcon imageForProxy(const TWKProxyServerPtr& server, int variety, QSizeF size);
    // A transparent RGBA8888 premultiplied image of the truncated size, drawn at once (varieties 2 and 6
    // and unknown ones stay transparent); null below 1 × 1.
    QImage createImageForProxy(const TWKProxyServerPtr& server, int variety, QSizeF size);

    void drawFlagImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size, bool allowCache);
    void drawFlagImageInContext(QPainter& painter, const TWKCountryPtr& country, QSizeF size, bool allowCache);
    void drawFlagRoundImageInContext(QPainter& painter, const TWKCountryPtr& country, QSizeF size);

    QIcon roundFlagImageForCountry(const TWKCountryPtr& country, QSizeF size);
    QIcon flagImageForCountry(const TWKCountryPtr& country, QSizeF size);
    QIcon kezIconForIdentifier(const std::string& identifier, QSizeF size);
    QIcon roundKezIconForIdentifier(const std::string& identifier, QSizeF size);

    // The resource of that name (the resources' root, then icons/); names starting "ui-icon-" are
    // templates. None for a missing file, or for a name the bundle refuses (with one console line).
    static std::optional<TWKImage> platformImageNamed(std::string_view name);

    // The recipes (y-up painter over size).
    void drawTouchBarImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size);
    void drawFlagRoundImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size);
    void drawKezIconRoundImageInContext(QPainter& painter, std::string_view identifier, QSizeF size);
    void drawTWKBezelImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size);
    void drawServerIconImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size);
    void drawGlobePinImageInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size);
    void drawGlobePinImageInContext(QPainter& painter, const TWKCountryPtr& country, QSizeF size);
    // The short-name pill of varieties 2 and 6 (nothing for an empty short name or a kind-2 server).
    void drawShortNameTagInContext(QPainter& painter, const TWKProxyServerPtr& server, QSizeF size);

    // Maps p to s·p + (shift, 0), per country code.
    static QTransform countrySpecificFlagRoundImageTransformForICC(std::string_view icc);

    // Tests.
    std::vector<std::string> flagCacheKeysForTests() const;
    double touchBarLabelFontSizeForTests() const { return lastTouchBarFontSize_.load(); }

private:
    void drawHandler(QPainter& painter, const TWKProxyServerPtr& server, int variety, QSizeF size);
    void drawSaRectangles(QPainter& painter, QSizeF size);

    mutable std::mutex flagCacheMutex_;  // held for look-up, creation and drawing of a cached flag
    std::map<std::string, QImage, std::less<>> flagCache_;
    std::atomic<double> lastTouchBarFontSize_{0};
};

// Arrow flags of TWKCreateBubblePath.
inline constexpr int TWKBubbleArrowMaxY = 1;
inline constexpr int TWKBubbleArrowMaxX = 2;
inline constexpr int TWKBubbleArrowMinX = 4;
inline constexpr int TWKBubbleArrowMinY = 8;

// A rounded speech bubble inside rect (y-up), with an arrow of size `arrow` on each edge named by flags.
QPainterPath TWKCreateBubblePath(int flags, double radius, double arrow, QRectF rect);
