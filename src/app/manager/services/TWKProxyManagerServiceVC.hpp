#pragma once

// The edit panes of a server's services, one class per service type bit, made from the storyboard
// "ProxyManagerServices" under "editview-" and the type's display name.
#include <QtCore/QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKProxyServer.hpp"
#include "core/TWKProxyService.hpp"
#include "ui/ViewController.hpp"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
#include <QtWidgets/QPushButton>
class QSpinBox;
class QVBoxLayout;

// True when the text holds a control character (a line feed, a tab, ...).
bool TWKTextHasControlCharacters(const QString& text);

class TWKProxyManagerServiceVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKProxyManagerServiceVC(QObject* parent = nullptr);
    ~TWKProxyManagerServiceVC() override;

    const TWKProxyServicePtr& proxyService() const { return proxyService_; }
    // Stores the service (none allowed), fills the bound controls, then runs update().
    void setProxyService(TWKProxyServicePtr service);

    virtual void update() {}
    virtual uint32_t serviceType() const;

    // Removes the service of this pane's type from the service's server; no confirmation.
    void deleteBtn();

    QWidget* settingsBGView() const { return settingsBGView_; }
    QPushButton* btn_delete() const { return btnDelete_; }

protected:
    void loadView() override;
    // Adds the pane's own controls above the Delete button.
    virtual void buildControls(QVBoxLayout* layout, QWidget* parent);
    // The server of the shown service; none without a service or when it has left the store.
    TWKProxyServerPtr parentServer() const;
    bool serverCanBeEdited() const;

    // Controls bound to the service: each is filled from its getter at every assignment and writes
    // through its setter when the user changes it (texts when editing finishes). They are editable
    // only for a server that can be edited.
    QCheckBox* makeCheckBox(QWidget* parent, const char* name, const QString& title,
                            std::function<bool(TWKProxyService&)> get, std::function<void(TWKProxyService&, bool)> set);
    QSpinBox* makePortBox(QWidget* parent, const char* name, std::function<uint64_t(TWKProxyService&)> get,
                          std::function<void(TWKProxyService&, uint64_t)> set);
    // A text with a control character, or one `accept` refuses, is refused with a beep and the stored
    // value shown again.
    QLineEdit* makeTextField(QWidget* parent, const char* name, bool secret, std::function<QString(TWKProxyService&)> get,
                             std::function<void(TWKProxyService&, const QString&)> set,
                             std::function<bool(const QString&)> accept = nullptr);
    static QLabel* makeLabel(QWidget* parent, const QString& title, bool bold = false);

private:
    void fillControls();

    TWKProxyServicePtr proxyService_;
    QPointer<QWidget> settingsBGView_;
    QPointer<QPushButton> btnDelete_;
    std::vector<std::function<void()>> fillers_;
};

class TWKProxyManagerServiceHTTPProxyVC : public TWKProxyManagerServiceVC {
    Q_OBJECT
public:
    using TWKProxyManagerServiceVC::TWKProxyManagerServiceVC;
    // Delete is enabled only for a user-defined server.
    void update() override;
    uint32_t serviceType() const override { return TWKServiceTypeHTTPProxy; }

protected:
    void buildControls(QVBoxLayout* layout, QWidget* parent) override;
};

class TWKProxyManagerServiceSOCKSVC : public TWKProxyManagerServiceVC {
    Q_OBJECT
public:
    using TWKProxyManagerServiceVC::TWKProxyManagerServiceVC;
    uint32_t serviceType() const override { return TWKServiceTypeSOCKS; }

protected:
    void buildControls(QVBoxLayout* layout, QWidget* parent) override;
};

// The types this version shows without settings.
class TWKProxyManagerServicePlaceholderVC : public TWKProxyManagerServiceVC {
    Q_OBJECT
public:
    using TWKProxyManagerServiceVC::TWKProxyManagerServiceVC;

protected:
    void buildControls(QVBoxLayout* layout, QWidget* parent) override;
};

class TWKProxyManagerServiceIKEv2VC : public TWKProxyManagerServicePlaceholderVC {
    Q_OBJECT
public:
    using TWKProxyManagerServicePlaceholderVC::TWKProxyManagerServicePlaceholderVC;
    uint32_t serviceType() const override { return TWKServiceTypeIKEv2; }
};

class TWKProxyManagerServiceLXVPNVC : public TWKProxyManagerServicePlaceholderVC {
    Q_OBJECT
public:
    using TWKProxyManagerServicePlaceholderVC::TWKProxyManagerServicePlaceholderVC;
    uint32_t serviceType() const override { return TWKServiceTypeLXVPN; }
};

class TWKProxyManagerServiceKezVC : public TWKProxyManagerServicePlaceholderVC {
    Q_OBJECT
public:
    using TWKProxyManagerServicePlaceholderVC::TWKProxyManagerServicePlaceholderVC;
    uint32_t serviceType() const override { return TWKServiceTypeKez; }
};

class TWKProxyManagerServiceIPSecVC : public TWKProxyManagerServicePlaceholderVC {
    Q_OBJECT
public:
    using TWKProxyManagerServicePlaceholderVC::TWKProxyManagerServicePlaceholderVC;
    uint32_t serviceType() const override { return TWKServiceTypeIPSec; }
};

class TWKProxyManagerServiceL2TPVC : public TWKProxyManagerServicePlaceholderVC {
    Q_OBJECT
public:
    using TWKProxyManagerServicePlaceholderVC::TWKProxyManagerServicePlaceholderVC;
    uint32_t serviceType() const override { return TWKServiceTypeL2TP; }
};

// Storyboard "ProxyManagerServices": "editview-" and each type's display name.
void registerProxyManagerServicesScenes();
