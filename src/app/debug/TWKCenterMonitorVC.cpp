/*
 * Shows the descriptions of the centre's active and standby specifications as text in two
 * read-only panes. loadView() builds the panes empty, and reload() fills both from the application
 * delegate's centre. The text is a snapshot: a later change of state shows only after another
 * reload.
 */
#include "app/debug/TWKCenterMonitorVC.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "app/TWKMAppDelegate.hpp"
#include "core/TWKCenter.hpp"
#include "platform/console.hpp"
#include "ui/Text.hpp"

TWKCenterMonitorVC::TWKCenterMonitorVC(QObject* parent) : ui::ViewController(parent) {}

void TWKCenterMonitorVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("centerMonitor"));
    auto* layout = new QVBoxLayout(root);
    // Both panes get stretch 1, so they share the spare height equally while the labels and the
    // button row keep their own.
    auto make = [root, layout](const char* name, const char* title) {
        layout->addWidget(new QLabel(QString::fromLatin1(title), root));
        auto* text = new QPlainTextEdit(root);
        text->setObjectName(QString::fromLatin1(name));
        text->setReadOnly(true);
        text->setFont(ui::fixedFont(10));
        layout->addWidget(text, 1);
        return text;
    };
    textViewActive_ = make("textViewActive", "Active");
    textViewStandby_ = make("textViewStandby", "Standby");
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* reloadButton = new QPushButton(QStringLiteral("Reload"), root);
    reloadButton->setObjectName(QStringLiteral("reload"));
    reloadButton->setAutoDefault(false);
    connect(reloadButton, &QPushButton::clicked, this, [this] { reload(); });
    row->addWidget(reloadButton);
    layout->addLayout(row);
    setView(root);
}

void TWKCenterMonitorVC::reload() {
    platform::console::log("Reloading");
    // Called for its effect, not its result: the pane pointers are null until loadView() has run.
    view();
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    // Without a delegate both pointers stay null, so each pane reads "(none)", just as for an
    // absent specification.
    TWKNetworkStateDescriptionPtr active = delegate != nullptr ? delegate->center().activeSpec() : nullptr;
    TWKNetworkStateDescriptionPtr standby = delegate != nullptr ? delegate->center().standbySpec() : nullptr;
    textViewActive_->setPlainText(active != nullptr ? ui::qs(active->description()) : QStringLiteral("(none)"));
    textViewStandby_->setPlainText(standby != nullptr ? ui::qs(standby->description()) : QStringLiteral("(none)"));
}
