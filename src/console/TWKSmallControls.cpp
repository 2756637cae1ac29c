#include "console/TWKSmallControls.hpp"

#include "console/TWKGraphics.hpp"
#include "quarvel/QVLog.hpp"

TWKCapsuleView::TWKCapsuleView(QWidget* parent)
    : QVCapsuleView(Defaults{9.0, std::nullopt, 1, QStringLiteral("Avenir Next Regular")}, parent) {
    setType(2);
}

void TWKCapsuleView::setType(int type) {
    if (type == type_) return;
    const char* text = nullptr;
    const char* colorName = nullptr;
    switch (type) {
        case 0: break;
        case 1: text = "DEBUG"; colorName = "log-capsule-debug"; break;
        case 2: text = "NOTICE"; colorName = "log-capsule-notice"; break;
        case 3: text = "WARNING"; colorName = "log-capsule-warning"; break;
        case 4: text = "ERROR"; colorName = "log-capsule-error"; break;
        case 5: text = "OpenVPN"; colorName = "log-capsule-debug"; break;
        default:
            QVLog(8, "Unexpected value in setType: {}", type);
            return;
    }
    type_ = type;
    if (colorName == nullptr) {
        setColor(QColor(Qt::transparent));
        setString(std::nullopt);
        return;
    }
    setColor(TWKGraphics::sharedGraphics()->platformColorNamed(colorName));
    setString(QString::fromLatin1(text));
}
