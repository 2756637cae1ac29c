/*
 * Builds one form with a spin box per local port, each tied both ways to its preference key by
 * bindSpinBox, so the pane needs no save step.
 */
#include "TWKPrefsProxySocksVC.hpp"

#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSpinBox>

#include "app/TWKAppPrefs.hpp"
#include "app/support/TWKBindings.hpp"
#include "ui/Text.hpp"

void TWKPrefsProxySocksVC::loadView() {
    auto* view = new QWidget;
    auto* form = new QFormLayout(view);
    const std::pair<const char*, const char*> rows[] = {
        {"HTTP proxy port:", kTWKPrefsHTTPProxyPort},
        {"HTTPS proxy port:", kTWKPrefsHTTPSProxyPort},
        {"SOCKS port:", kTWKPrefsSOCKSPort},
    };
    for (const auto& [title, key] : rows) {
        auto* spin = new QSpinBox(view);
        spin->setObjectName(key);
        // Set before binding, which shows the stored port at once: the default maximum of 99 would
        // cut 1080 down to 99.
        spin->setRange(1, 65535);
        bindSpinBox(spin, key);
        form->addRow(ui::plainLabel(ui::localized(title)), spin);
    }
    setView(view);
}
