/*
 * Shows pages in a QTabWidget and finds them again by the objectName given to each page when it is
 * added. The tab widget is thus the only record of identifiers and their order. Controllers added
 * as children are kept alongside it in children_.
 */
#include "ui/TabViewController.hpp"

#include <QtWidgets/QTabWidget>

#include "ui/Text.hpp"

namespace ui {

TabViewController::TabViewController(QObject* parent) : ViewController(parent) {}

TabViewController::~TabViewController() = default;

void TabViewController::loadView() { setView(new QTabWidget); }

QTabWidget* TabViewController::tabView() { return qobject_cast<QTabWidget*>(view()); }

void TabViewController::addTabViewItem(std::string_view identifier, const QString& label, QWidget* page) {
    // Replaces any objectName the page had; selection and the current identifier both depend on
    // it.
    page->setObjectName(qs(identifier));
    tabView()->addTab(page, label);
}

void TabViewController::addTabViewItem(std::string_view identifier, const QString& label,
                                       std::unique_ptr<ViewController> child) {
    // The view is taken before the move, which leaves child empty.
    addTabViewItem(identifier, label, child->view());
    children_.push_back(std::move(child));
}

bool TabViewController::selectTabViewItemWithIdentifier(std::string_view identifier) {
    QTabWidget* tabs = tabView();
    const QString name = qs(identifier);
    for (int i = 0; i < tabs->count(); ++i) {
        // With a repeated identifier, the page with the lowest index wins.
        if (tabs->widget(i)->objectName() == name) {
            tabs->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

std::optional<std::string> TabViewController::selectedTabViewItemIdentifier() {
    QWidget* page = tabView()->currentWidget();
    if (page == nullptr) return std::nullopt;
    return ss(page->objectName());
}

}  // namespace ui
