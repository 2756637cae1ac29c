#pragma once

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QImage>

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.hpp"
#include "platform/value.hpp"

class QPainter;

// Colour-space tags: QPainter paints without colour management, so these only name the space a caller meant.
enum class QVColorSpace { DeviceRGB, DeviceGray, SRGB, Pattern };

// Named colours from the bundle's colors.json (dark, light or universal variant) and hex colours, plus a few
// drawing helpers. Safe to use from any thread; the appearance connection lives on the GUI thread.
class QVGraphics {
public:
    // Needs a QGuiApplication; aborts otherwise.
    QVGraphics();
    virtual ~QVGraphics() = default;
    QVGraphics(const QVGraphics&) = delete;
    QVGraphics& operator=(const QVGraphics&) = delete;

    static QVGraphics* sharedGraphics();
    static QPainter* sharedContext();
    static void hexColor(std::string_view hex, std::array<double, 4>& rgba);
    static double smoothstep(double x);
    static platform::dispatch::QueuePtr sharedRenderQueue();

    QVColorSpace csDeviceRGB() const { return QVColorSpace::DeviceRGB; }
    QVColorSpace csDeviceGray() const { return QVColorSpace::DeviceGray; }
    QVColorSpace csSRGB() const { return QVColorSpace::SRGB; }
    QVColorSpace csPattern() const { return QVColorSpace::Pattern; }

    std::optional<std::string> hexForColorNamed(std::string_view name) const;
    QColor platformColorNamed(std::string_view name);
    QColor CGColorNamed(std::string_view name) { return platformColorNamed(name); }
    QColor NSColorFromHex(std::string_view hex);
    QColor platformColorFromHex(std::string_view hex) { return NSColorFromHex(hex); }
    QColor CGColorFromHex(std::string_view hex) { return NSColorFromHex(hex); }

    void clearColorCache();
    QPointF pointAlongCapsuleWithBounds(QRectF bounds, double t) const;
    std::optional<QFont> themeFontOfSize(double size) const;
    // The image at its pixel size as premultiplied RGBA, box-blurred (boxBlurBitmap of QVDrawing.hpp) with
    // the given side; null for a null image.
    QImage copyBoxBlurredImageFromImage(const QImage& image, int boxDim) const;

    bool forceDark() const { return forceDark_.load(); }
    void setForceDark(bool on) { forceDark_.store(on); }

    // Tests: entries in the hex colour map.
    size_t colorMapCount() const;

private:
    struct LegacyEntry {
        std::string_view name;
        std::string_view hex;
    };
    static const std::array<LegacyEntry, 37> kColorNamesToHexLEGACY;

    mutable std::mutex mutex_;
    std::map<std::string, QColor, std::less<>> colorMap_;
    platform::Value colorNamesToHex_;
    std::map<std::string, QColor, std::less<>> colorCache_;
    std::map<std::string, QColor, std::less<>> colorCacheCG_;
    std::atomic<bool> forceDark_{false};
};
