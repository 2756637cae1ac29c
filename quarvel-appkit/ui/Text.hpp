#pragma once

// Fonts, localised strings and outside text in widgets.
#include <QtCore/QString>
#include <QtGui/QFont>

#include <string>
#include <string_view>

class QLabel;

namespace ui {

// Registers Lato (Thin to Bold) from the build's Lato folder and makes Lato at 13 points the
// application font. Aborts when a face is missing.
void installApplicationFonts();

// One spec point is one device-independent pixel. Families Debian lacks resolve to Lato of the
// matching weight, fixed-pitch ones to fixedFont().
QFont specFont(const QString& family, double points, QFont::Weight weight = QFont::Normal);
// "DejaVu Sans Mono" at the given spec points.
QFont fixedFont(double points = 11);

// The translation of an English text of the Localizable table, or the text itself.
QString localized(std::string_view english);

// Shows outside text as it stands: plain text, no links opened.
void setPlainText(QLabel* label, const QString& text);
// A new label showing outside text as it stands (setPlainText).
QLabel* plainLabel(const QString& text);
// Doubles every "&" so a button, action or menu title shows it instead of making a mnemonic.
QString escapeMnemonic(QString text);

QString qs(std::string_view text);
std::string ss(const QString& text);

}  // namespace ui
