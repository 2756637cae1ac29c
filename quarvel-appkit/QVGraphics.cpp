/*
 * Resolves named and hexadecimal colors and offers a few stateless drawing helpers around one
 * shared object. A name goes through the JSON table loaded at construction, where the forced-dark
 * flag and the cached appearance pick a variant, and the resulting hex text then becomes a QColor
 * that is remembered by its lower-case spelling. The variant is chosen anew on each named lookup,
 * so an appearance change needs no flush of the hex map. The mutex guards the color maps, while
 * the forced-dark flag is atomic and read without it. The application object has to exist before
 * the first use.
 */
#include "QVGraphics.hpp"

#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "QVAppKitAdditions.hpp"
#include "platform/console.hpp"
#include <fmt/format.h>
#include "ui/Appearance.hpp"
#include "ui/Bundle.hpp"
#include "ui/YUp.hpp"

// Values use the layout hexColor reads: six digits are opaque, eight end with alpha, so "02031D88"
// has alpha 136/255, about 0.53. The array length is also part of the declaration in the header,
// so both change together.
const std::array<QVGraphics::LegacyEntry, 37> QVGraphics::kColorNamesToHexLEGACY = {{
    {"clear", "00000000"},
    {"white", "ffffff"},
    {"black", "000000"},
    {"red", "ff0000"},
    {"green", "00ff00"},
    {"blue", "0000ff"},
    {"cyan", "00ffff"},
    {"magenta", "ff00ff"},
    {"yellow", "ffff00"},
    {"kez-blue-bg", "02021D"},
    {"kez-blue-bg-semitrans", "02031D88"},
    {"kez-globe-bg-lighter", "08022B"},
    {"kez-blue-highlight", "01DAFD"},
    {"kez-orange-highlight", "FB7F15"},
    {"kez-warning", "FBAC2B"},
    {"kez-switch-bg-gray", "27283e"},
    {"kez-switch-knob-gray", "595969"},
    {"kez-white-faded", "ffffff45"},
    {"kez-white-stronger", "ffffff99"},
    {"kez-white-evenstronger", "ffffffcc"},
    {"kez-cool-gray-mid", "64656a"},
    {"kez-green-highlight", "a9e901"},
    {"kez-hairline", "ffffff20"},
    {"kez-hairline-solid", "37384c"},
    {"kez-button-bg", "10122a"},
    {"kez-button-lit-bg", "181b36"},
    {"kez-mid-gray", "4a4a4a"},
    {"kez-menu-bg-lit", "1F2037"},
    {"kez-menu-fg-lit", "ffffffff"},
    {"kez-menu-bg-line", "34354A"},
    {"kez-menu-bg", "02031D"},
    {"kez-menu-fg", "a1a1a1ff"},
    {"kez-menu-fg-dim", "666666ff"},
    {"kez-status-gray", "ffffff55"},
    {"kez-status-red", "f30d0d"},
    {"kez-status-yellow", "aaaa00"},
    {"kez-status-green", "01e970"},
}};

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A pair read in base 16 up to its first non-hex character, scaled to 0..1.
double pairValue(std::string_view pair) {
    int value = 0;
    for (char c : pair) {
        int d = hexDigit(c);
        if (d < 0) break;
        value = value * 16 + d;
    }
    // Two digits reach at most 255, so "7f" gives 127/255, about 0.498, and the clamp matters only
    // for longer input. A pair that starts with a non-hex character gives 0.
    return std::clamp(value / 255.0, 0.0, 1.0);
}

bool isAscii(std::string_view s) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Shifts only A to Z, independent of the locale, and leaves the bytes of multi-byte
        // characters intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Reached from each constructor, but the once flag keeps a second QVGraphics from adding a second
// connection.
void connectAppearanceOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& appearance = ui::Appearance::instance();
        QObject::connect(&appearance, &ui::Appearance::changed, &appearance,
                         [](ui::AppearanceKind) { QVAppKitAdditions::updateCachedEffectiveAppearance(); });
        // The signal reports later changes only, so the cached appearance is filled once by hand.
        QVAppKitAdditions::updateCachedEffectiveAppearance();
    });
}

}  // namespace

QVGraphics::QVGraphics() {
    if (QGuiApplication::instance() == nullptr) {
        std::fputs("QVGraphics: the application object must exist first\n", stderr);
        std::abort();
    }
    // A file that is absent, does not parse or has a root other than an object leaves the table
    // default-constructed, and construction goes on.
    if (auto bytes = ui::Bundle::bytes("colors", "json", std::nullopt)) {
        platform::ErrorPtr error;
        if (auto parsed = platform::json::parse(std::span<const uint8_t>(bytes->data(), bytes->size()), &error)) {
            if (parsed->is_object()) colorNamesToHex_ = std::move(*parsed);
        }
    }
    if (platform::dispatch::isMainThread()) {
        connectAppearanceOnce();
    } else {
        // Off the main thread the connection is merely queued, so the constructor can return
        // before the appearance cache has been refreshed.
        platform::dispatch::mainQueue()->async([] { connectAppearanceOnce(); });
    }
}

QVGraphics* QVGraphics::sharedGraphics() {
    // Never deleted, so callers may keep the pointer through static destruction. Initialisation of
    // a local static is thread-safe, so concurrent first calls still build one object.
    static QVGraphics* shared = new QVGraphics();
    return shared;
}

QPainter* QVGraphics::sharedContext() { return ui::CurrentPainter::get(); }

void QVGraphics::hexColor(std::string_view hex, std::array<double, 4>& rgba) {
    // Any other length leaves rgba untouched, so the caller's initial values act as the fallback.
    if (hex.size() != 6 && hex.size() != 8) return;
    rgba[0] = pairValue(hex.substr(0, 2));
    rgba[1] = pairValue(hex.substr(2, 2));
    rgba[2] = pairValue(hex.substr(4, 2));
    rgba[3] = hex.size() == 8 ? pairValue(hex.substr(6, 2)) : 1.0;
}

// Rises from 0 to 1 with zero slope at both ends: 0.25 gives 0.0625 * 2.5 = 0.15625. The input is
// not clamped, and 2 already gives -4.
double QVGraphics::smoothstep(double x) { return x * x * (3 - 2 * x); }

platform::dispatch::QueuePtr QVGraphics::sharedRenderQueue() {
    static const platform::dispatch::QueuePtr queue = platform::dispatch::concurrentQueue("QVGraphics_q");
    return queue;
}

std::optional<std::string> QVGraphics::hexForColorNamed(std::string_view name) const {
    const platform::Value* entry = platform::json::find(colorNamesToHex_, name);
    if (entry == nullptr || !entry->is_object()) return std::nullopt;
    auto member = [&](std::string_view key) { return platform::json::asString(*entry, key); };
    const bool dark = forceDark_.load();
    if (auto value = member("dark")) {
        // Forcing dark beats the system appearance, and it also rules out the light variant below,
        // so an entry without "dark" goes on to "universal".
        if (dark || QVAppKitAdditions::effectiveAppearanceCompat() == 2) return value;
    }
    if (auto value = member("light")) {
        if (!dark && QVAppKitAdditions::effectiveAppearanceCompat() == 1) return value;
    }
    if (auto value = member("universal")) return value;
    platform::console::log(fmt::format("Color not found: {}", name));
    // Last resort: any string member is preferred to no color, even one for the other appearance.
    for (const auto& [key, value] : entry->items()) {
        if (value.is_string()) return value.get<std::string>();
    }
    return std::nullopt;
}

QColor QVGraphics::platformColorNamed(std::string_view name) {
    auto hex = hexForColorNamed(name);
    if (!hex) {
        platform::console::log(fmt::format("Color {} not found", name));
        // Opaque magenta makes an unknown name visible on screen instead of failing the caller.
        hex = "FF00FFFF";
    }
    return NSColorFromHex(*hex);
}

QColor QVGraphics::NSColorFromHex(std::string_view hex) {
    // "FFFFFF" and "ffffff" share one cache entry this way.
    std::string key = asciiLower(hex);
    std::lock_guard guard(mutex_);
    if (auto it = colorMap_.find(key); it != colorMap_.end()) return it->second;
    QColor color;
    // Tested before the length, because a single two-byte character would otherwise be taken for a
    // gray pair and come out opaque.
    if (!isAscii(key)) {
        color = QColor::fromRgbF(0, 0, 0, 0);
    } else if (key.size() == 2) {
        // Two digits are an opaque gray level: "80" gives 128/255, about 0.502, in all three
        // channels.
        const float level = static_cast<float>(pairValue(key));
        color = QColor::fromRgbF(level, level, level, 1);
    } else {
        // Zeros make a string of unsupported length transparent black, and that result is cached
        // like any other.
        std::array<double, 4> rgba{0, 0, 0, 0};
        hexColor(key, rgba);
        color = QColor::fromRgbF(static_cast<float>(rgba[0]), static_cast<float>(rgba[1]),
                                 static_cast<float>(rgba[2]), static_cast<float>(rgba[3]));
    }
    colorMap_.emplace(std::move(key), color);
    return color;
}

// colorMap_ is kept: a hex string means the same color in every appearance, so its entries cannot
// go stale.
void QVGraphics::clearColorCache() {
    std::lock_guard guard(mutex_);
    colorCache_.clear();
    colorCacheCG_.clear();
}

size_t QVGraphics::colorMapCount() const {
    std::lock_guard guard(mutex_);
    return colorMap_.size();
}

// Walks the outline at constant speed as t goes from 0 to 1, working in an upright capsule of
// width 2r and length L: side, end cap, other side, other cap. For 10 by 30, r is 5, s is 20 and a
// is about 15.71, so t = 0.25 gives p of about 17.85, still on the first side, at (0, 22.85).
QPointF QVGraphics::pointAlongCapsuleWithBounds(QRectF bounds, double t) const {
    const double w = bounds.width();
    const double h = bounds.height();
    const double r = std::min(w, h) / 2;
    const double L = std::max(w, h);
    const double s = L - 2 * r;
    const double a = std::numbers::pi * r;
    const double p = (2 * s + 2 * a) * t;
    int segment = 3;
    if (p < s) segment = 0;
    else if (p < s + a) segment = 1;
    else if (p < 2 * s + a) segment = 2;
    const double starts[4] = {0, s, s + a, 2 * s + a};
    const double lengths[4] = {s, a, s, a};
    // An empty rectangle falls through to segment 3 with length 0, and the test avoids dividing by
    // it.
    const double u = lengths[segment] != 0 ? (p - starts[segment]) / lengths[segment] : 0;
    const double theta = u * std::numbers::pi;
    double X = 0;
    double Y = 0;
    switch (segment) {
    case 0: X = 0; Y = r + s * u; break;
    case 1: X = r * (1 - std::cos(theta)); Y = L - r + r * std::sin(theta); break;
    case 2: X = 2 * r; Y = L - r - s * u; break;
    default: X = r * (1 + std::cos(theta)); Y = r * (1 - std::sin(theta)); break;
    }
    if (h > w) return {bounds.x() + X, bounds.y() + Y};
    // Wide and square bounds reuse the upright result turned by a quarter, so t = 0 lies at x = L
    // - r on the edge where y is smallest.
    return {bounds.x() + L - Y, bounds.y() + X};
}

std::optional<QFont> QVGraphics::themeFontOfSize(double size) const {
    // QFont would silently substitute another family, so the check lets the caller choose its own
    // fallback.
    if (!QFontDatabase::hasFamily(QStringLiteral("Helvetica Neue"))) return std::nullopt;
    QFont font(QStringLiteral("Helvetica Neue"));
    font.setWeight(QFont::Light);
    font.setPointSizeF(size);
    return font;
}
