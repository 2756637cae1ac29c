/*
 * Chooses fonts for requested family names and passes text between std::string, Qt strings and
 * widgets. Font requests end in one of two families, Lato or the fixed-pitch one, with sizes
 * scaled from pixels to points. installApplicationFonts needs a live QGuiApplication, because Qt's
 * font database does, and should run before Lato is first used.
 */
#include "ui/Text.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "platform/console.hpp"

namespace ui {

namespace {

constexpr double kApplicationFontPoints = 13;
constexpr char kFixedFamily[] = "DejaVu Sans Mono";

// Prefixes let variants such as "Menlo-Bold" match, while the last family must match exactly.
bool isFixedFamily(const QString& family) {
    return family.startsWith("Monaco") || family.startsWith("Menlo") || family.startsWith("Courier") ||
           family == kFixedFamily;
}

// A weight spelled in a PostScript-like family name ("HelveticaNeue-Light") when none was given.
QFont::Weight weightFromName(const QString& family, QFont::Weight weight) {
    // Normal is also the default argument, so an explicit Normal cannot be told from none and the
    // name still decides.
    if (weight != QFont::Normal) return weight;
    const QString f = family.toLower();
    // The longer words must be tested first: "ultralight" contains "light", and "semibold"
    // contains "bold".
    if (f.contains("thin") || f.contains("ultralight")) return QFont::Thin;
    if (f.contains("light")) return QFont::Light;
    if (f.contains("semibold") || f.contains("demi")) return QFont::DemiBold;
    if (f.contains("medium")) return QFont::Medium;
    if (f.contains("bold")) return QFont::Bold;
    return weight;
}

}  // namespace

void installApplicationFonts() {
    const std::filesystem::path dir = TWK_LATO_DIR;
    for (const char* face : {"Thin", "Light", "Regular", "Medium", "Semibold", "Bold"}) {
        const std::filesystem::path file = dir / fmt::format("Lato-{}.ttf", face);
        // Qt returns -1 when a font cannot be loaded.
        if (QFontDatabase::addApplicationFont(QString::fromStdString(file.string())) < 0) {
            platform::console::log(fmt::format("ui: Lato not found in {}", dir.string()));
            std::abort();
        }
    }
    QFont font = specFont("Lato", kApplicationFontPoints);
    font.setHintingPreference(QFont::PreferNoHinting);
    QGuiApplication::setFont(font);
}

QFont specFont(const QString& family, double points, QFont::Weight weight) {
    if (isFixedFamily(family)) {
        QFont font = fixedFont(points);
        font.setWeight(weightFromName(family, weight));
        return font;
    }
    QFont font(QStringLiteral("Lato"));
    font.setWeight(weightFromName(family, weight));
    // At 96 pixels per inch a point is 96/72 pixels, so 13 spec points become 9.75 typographic
    // points, or 13 pixels.
    font.setPointSizeF(points * 72.0 / 96.0);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QFont fixedFont(double points) {
    QFont font(QString::fromLatin1(kFixedFamily));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSizeF(points * 72.0 / 96.0);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QString localized(std::string_view english) {
    // translate() needs a terminated string, which a string_view does not promise.
    const std::string key(english);
    return QCoreApplication::translate("Localizable", key.c_str());
}

void setPlainText(QLabel* label, const QString& text) {
    if (label == nullptr) return;
    // Set before the text, so Qt's automatic detection never gets to read the new text as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(label->textInteractionFlags() & ~Qt::LinksAccessibleByMouse &
                                   ~Qt::LinksAccessibleByKeyboard);
    label->setText(text);
}

QLabel* plainLabel(const QString& text) {
    auto* label = new QLabel;
    setPlainText(label, text);
    return label;
}

// "Save & Close" becomes "Save && Close".
QString escapeMnemonic(QString text) { return text.replace(QLatin1Char('&'), QLatin1String("&&")); }

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string ss(const QString& text) { return text.toStdString(); }

}  // namespace ui
