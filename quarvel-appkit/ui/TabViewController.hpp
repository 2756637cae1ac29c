#pragma once

// A view controller whose view is a QTabWidget; each tab page carries its identifier as objectName.
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ViewController.hpp"

class QTabWidget;

namespace ui {

class TabViewController : public ViewController {
    Q_OBJECT
public:
    explicit TabViewController(QObject* parent = nullptr);
    ~TabViewController() override;

    QTabWidget* tabView();

    // Adds a page under an identifier; the page becomes the tab widget's child.
    void addTabViewItem(std::string_view identifier, const QString& label, QWidget* page);
    // Adds a child controller's view under an identifier; the controller is owned.
    void addTabViewItem(std::string_view identifier, const QString& label, std::unique_ptr<ViewController> child);

    // False, and nothing changes, for an unknown identifier.
    bool selectTabViewItemWithIdentifier(std::string_view identifier);
    // The identifier of the current page; none without pages.
    std::optional<std::string> selectedTabViewItemIdentifier();

protected:
    void loadView() override;

private:
    std::vector<std::unique_ptr<ViewController>> children_;
};

}  // namespace ui
