/*
 * Lays out one check box per startup preference and hands it to bindCheckBox, which shows the
 * stored boolean and writes a toggle back at once; the pane keeps no state of its own.
 */
#include "TWKPrefsStartupVC.hpp"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QVBoxLayout>

#include "app/TWKAppPrefs.hpp"
#include "app/support/TWKBindings.hpp"
#include "ui/Text.hpp"

void TWKPrefsStartupVC::loadView() {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    const std::pair<const char*, const char*> rows[] = {
        {"Start Tarnwick at login", kTWKPrefsLaunchAtLogin},
        {"Restore the last connection", kTWKPrefsRestoreConnection},
        {"Show the tray icon", kTWKPrefsStatusItemMode},
        {"Hide the console when Tarnwick is in the background", kTWKPrefsHideConsoleInBackground},
    };
    for (const auto& [title, key] : rows) {
        auto* box = new QCheckBox(ui::localized(title), view);
        box->setObjectName(key);
        bindCheckBox(box, key);
        layout->addWidget(box);
    }
    // Takes the spare height, so the boxes stay together at the top.
    layout->addStretch(1);
    setView(view);
}
