#pragma once

// Shared support of the console's tests: a resources folder whose colours name themselves, fixture flags
// and in-memory servers.
#include <QtGui/QColor>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QVPDF.hpp"
#include "console/TWKConsolePrefs.hpp"
#include "console/TWKGraphics.hpp"
#include "core/TWKCountry.hpp"
#include "core/TWKPrefs.hpp"
#include "core/TWKProxyServer.hpp"
#include "core/TWKTypes.hpp"
#include "platform/defaults.hpp"
#include "test_files.hpp"
#include "ui/Bundle.hpp"

namespace twk::test {

inline std::filesystem::path realResources() { return std::filesystem::path(TWK_SOURCE_DIR) / "resources"; }

// The sorted colour names of the real colors.json.
inline const std::vector<std::string>& colorNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        std::ifstream in(realResources() / "colors.json");
        const nlohmann::json json = nlohmann::json::parse(in);
        for (const auto& item : json.items()) out.push_back(item.key());
        std::sort(out.begin(), out.end());
        return out;
    }();
    return names;
}

inline int colorIndex(const std::string& name) {
    const auto& names = colorNames();
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// Name i (sorted) is light rgb(2i + 1, 60, 200) and dark rgb(2i + 1, 200, 60).
inline QColor uniqueColor(const std::string& name, bool dark = false) {
    const int i = colorIndex(name);
    return dark ? QColor(2 * i + 1, 200, 60) : QColor(2 * i + 1, 60, 200);
}

inline std::string uniqueColorsJson() {
    nlohmann::json json = nlohmann::json::object();
    for (const std::string& name : colorNames()) {
        const QColor light = uniqueColor(name, false);
        const QColor dark = uniqueColor(name, true);
        auto hex = [](const QColor& c) { return c.name(QColor::HexRgb).mid(1).toStdString(); };
        json[name] = {{"light", hex(light)}, {"dark", hex(dark)}};
    }
    return json.dump(2);
}

// What a probed pixel is: "name", "name (dark)", "transparent", or its #rrggbbaa.
inline std::string colorAt(const QColor& c) {
    if (c.alpha() < 8) return "transparent";
    if (c.alpha() >= 250 && c.red() % 2 == 1) {
        const int i = (c.red() - 1) / 2;
        const auto& names = colorNames();
        if (i < static_cast<int>(names.size())) {
            if (std::abs(c.green() - 60) <= 2 && std::abs(c.blue() - 200) <= 2) return names[i];
            if (std::abs(c.green() - 200) <= 2 && std::abs(c.blue() - 60) <= 2) return names[i] + " (dark)";
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", c.red(), c.green(), c.blue(), c.alpha());
    return text;
}

// Plain colours of the synthetic flags.
inline const QColor kFlagRed(255, 0, 0);
inline const QColor kFlagBlue(0, 0, 255);
inline const QColor kFlagGreen(0, 255, 0);
inline const QColor kFlagYellow(255, 255, 0);

inline bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && a.alpha() >= 250;
}

// A resources folder for one test: the unique colours, the real icons plus icons/kez-test.svg, the real
// flags "de" and "sa", the synthetic "ad" (red top half, blue bottom half, a 6 × 6 green square at its
// top-left corner) and "ae" (yellow); "fr" has no flag. Installed as the bundle root with a
// TWKGraphics override over its colours.
class ScopedConsoleResources {
public:
    explicit ScopedConsoleResources(bool uniqueColors = true) {
        (void)TWKCountryCollection::sharedCountryCollection();  // the real table, read once
        namespace fs = std::filesystem;
        const fs::path root = dir_.path();
        fs::create_directories(root / "flags");
        if (uniqueColors) {
            put(root / "colors.json", uniqueColorsJson());
        } else {
            fs::copy_file(realResources() / "colors.json", root / "colors.json");
        }
        fs::copy(realResources() / "icons", root / "icons", fs::copy_options::recursive);
        put(root / "icons" / "kez-test.svg",
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" width="10" height="10">)"
            R"(<rect x="0" y="0" width="10" height="10" fill="#ff8000"/></svg>)");
        for (const char* code : {"de", "sa"}) {
            for (const std::string& file : {std::string(code) + ".svg", std::string(code) + "@2x.png"}) {
                if (fs::exists(realResources() / "flags" / file)) {
                    fs::copy_file(realResources() / "flags" / file, root / "flags" / file);
                }
            }
        }
        put(root / "flags" / "ad.svg",
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 30" width="40" height="30">)"
            R"(<rect x="0" y="0" width="40" height="15" fill="#ff0000"/>)"
            R"(<rect x="0" y="15" width="40" height="15" fill="#0000ff"/>)"
            R"(<rect x="0" y="0" width="6" height="6" fill="#00ff00"/></svg>)");
        put(root / "flags" / "ae.svg",
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 30" width="40" height="30">)"
            R"(<rect x="0" y="0" width="40" height="30" fill="#ffff00"/></svg>)");
        QVPDF::emptyCache();
        root_.emplace(root);
        graphics_.emplace();
        platform::Defaults::standard().registerDefaults(TWKCoreDefaultDefaults());
        platform::Defaults::standard().registerDefaults(TWKConsoleDefaultDefaults());
    }
    ~ScopedConsoleResources() {
        graphics_.reset();
        root_.reset();
        QVPDF::emptyCache();
    }
    ScopedConsoleResources(const ScopedConsoleResources&) = delete;
    ScopedConsoleResources& operator=(const ScopedConsoleResources&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    TWKGraphics& graphics() { return *graphics_->graphics(); }

private:
    TempDir dir_{"twk-console-res"};
    std::optional<ui::Bundle::ScopedRoot> root_;
    std::optional<TWKGraphics::ScopedSharedOverride> graphics_;
};

inline TWKProxyServerPtr makeServer(int32_t kind, std::optional<std::string> icc, std::optional<std::string> shortName,
                                    std::optional<std::string> kezImage = std::nullopt) {
    auto server = std::make_shared<TWKProxyServer>();
    server->setProxyType(kind);
    server->setShortName(shortName);
    server->setDisplayName(shortName);
    server->setICC(icc);
    if (kezImage) server->setKezImageIdentifier(kezImage);
    return server;
}

// The kind-1 "DE-1" server: country "de", IPv6 bits 1, HTTP proxy, SOCKS and OpenVPN.
inline TWKProxyServerPtr makeDE1() {
    auto server = makeServer(TWKProxyTypeTarnwick, "de", "DE-1");
    server->setIPv6Support(TWKIPv6SupportOpenVPN);
    for (uint32_t type : {TWKServiceTypeHTTPProxy, TWKServiceTypeSOCKS, TWKServiceTypeOpenVPN}) {
        server->addService(server->proxyServiceOfType(type));
    }
    return server;
}

}  // namespace twk::test
