#include "app/TWKMainScenes.hpp"

#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <memory>

#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/WindowController.hpp"

namespace {

class TWKContactingServerWC : public ui::WindowController {
protected:
    void loadWindow() override {
        auto* window = new QWidget;
        window->setObjectName(QStringLiteral("contactingServerWindow"));
        window->setWindowTitle(ui::localized("Tarnwick: contacting the helper"));
        window->setFixedSize(360, 120);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* label = new QLabel(window);
        label->setObjectName(QStringLiteral("contactingServerText"));
        ui::setPlainText(label, ui::localized("Contacting the Tarnwick helper…"));
        label->setAlignment(Qt::AlignCenter);
        auto* progress = new QProgressBar(window);
        progress->setObjectName(QStringLiteral("contactingServerProgress"));
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        layout->addWidget(label);
        layout->addWidget(progress);
        setWindow(window);
    }
};

}  // namespace

void registerMainScenes() {
    if (ui::Storyboard* main = ui::Storyboard::open("Main")) {
        if (main->instantiateController("contactingServerWC") != nullptr) return;
    }
    ui::Storyboard::registerInitialController("Main", [] { return std::make_unique<QObject>(); });
    ui::Storyboard::registerController("Main", "contactingServerWC",
                                       [] { return std::make_unique<TWKContactingServerWC>(); });
}
