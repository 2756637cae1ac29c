/*
 * Shows the application's status as text in a simple window with the main menu on top.
 * statusLines() feeds the centre's state and active service into the tray menu model and turns its
 * leading information entries into lines. The window writes them once when it is loaded and again
 * whenever the observation bridge reports a change of "state" or "activeSpec". The centre is
 * fetched anew through the shared delegate for each refresh.
 */
#include "app/TWKPlaceholderScenes.hpp"

#include <QtWidgets/QLabel>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "console/TWKAppConsoleController.hpp"
#include "app/TWKAppMenuModel.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/TWKMainMenu.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKProxyService.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"

namespace {

TWKCenter* delegateCenter() {
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    return delegate != nullptr ? delegate->environment().center : nullptr;
}

// The tray menu's status lines as plain text.
QString statusLines(TWKCenter* center) {
    // Without a centre the text is empty. Further down each link may be missing as well: no active
    // spec leaves both service fields at their defaults, and a service without a parent sets just
    // the type.
    if (center == nullptr) return {};
    TWKAppMenuInputs in;
    in.centerState = center->state();
    if (auto spec = center->activeSpec()) {
        if (auto service = spec->proxy()) {
            in.activeServiceType = service->serviceType();
            if (auto server = service->parent()) in.activeServerMenuName = server->nameForMenus();
        }
    }
    QStringList lines;
    for (const TWKAppMenuEntry& entry : TWKAppMenuModel::build(in)) {
        // Stops at the first entry of another kind instead of skipping it, so only the block at
        // the head of the menu is taken.
        if (entry.kind != TWKAppMenuEntryKind::Info) break;
        if (entry.prefix) {
            // A prefixed entry becomes a heading: prefix "A" and title "B" give "A B:". Entries
            // without a prefix get no colon, and literal ones bypass translation.
            lines << ui::localized(*entry.prefix) + QLatin1Char(' ') +
                         (entry.title.empty() ? QString() : ui::localized(entry.title)) + QLatin1Char(':');
        } else {
            lines << (entry.literal ? QString::fromStdString(entry.title) : ui::localized(entry.title));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

class PlaceholderConsole : public TWKAppConsoleController {
public:
    explicit PlaceholderConsole(bool mini) : mini_(mini) {}

protected:
    void loadWindow() override {
        auto* window = new QWidget;
        window->setWindowTitle(mini_ ? QStringLiteral("Tarnwick Mini") : QStringLiteral("Tarnwick"));
        window->setObjectName(mini_ ? QStringLiteral("consoleMiniPlaceholder") : QStringLiteral("consolePlaceholder"));
        auto* layout = new QVBoxLayout(window);
        status_ = new QLabel(window);
        status_->setObjectName(QStringLiteral("status"));
        // Names in the status may hold markup characters; as plain text, "<b>" appears as typed.
        status_->setTextFormat(Qt::PlainText);
        if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) {
            auto* bar = new QMenuBar(window);
            bar->setObjectName(QStringLiteral("mainMenu"));
            TWKMainMenu::build(bar, *delegate);
            layout->setMenuBar(bar);
        }
        layout->addWidget(status_);
        layout->addStretch(1);
        window->resize(mini_ ? QSize(260, 120) : QSize(420, 240));
        if (TWKCenter* center = delegateCenter()) {
            auto* bridge = new ui::ObservationBridge(window);
            for (const char* key : {"state", "activeSpec"}) bridge->observe(*center, key, 0, "console");
            // With the window as context and as the bridge's parent, the connection ends when the
            // window is destroyed.
            QObject::connect(bridge, &ui::ObservationBridge::changed, window, [this] { refresh(); });
        }
        setWindow(window);
        // Gives the label its first text; the bridge covers later changes.
        refresh();
    }

private:
    void refresh() {
        if (status_ == nullptr) return;
        status_->setText(statusLines(delegateCenter()));
    }

    bool mini_;
    QLabel* status_ = nullptr;
};

}  // namespace

void registerPlaceholderConsoleScenes() {
    // Passing true selects the "Tarnwick Mini" title and the 260×120 size.
    ui::Storyboard::registerInitialController("ConsoleMini", [] { return std::make_unique<PlaceholderConsole>(true); });
}
