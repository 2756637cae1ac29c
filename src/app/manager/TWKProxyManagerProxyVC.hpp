#pragma once

// The server editor on the manager's right side: icon and names, host name and IP address with a
// look-up, the location with its place search and the shared map, and the services in a tab strip
// with one edit pane per type. Only user-defined servers can be edited.
#include <QtCore/QPointer>
#include <QtWidgets/QMenu>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/TWKLocationSuggestions.hpp"
#include "core/TWKProxyServer.hpp"
#include "platform/mapsearch.hpp"
#include "ui/ViewController.hpp"

class QLabel;
class QLineEdit;

class QPushButton;
class QSpacerItem;
class QTabBar;
class QVBoxLayout;
class TWKLocationFieldController;
class TWKProxyManagerServiceVC;
class TWKWorldMapView;

namespace ui {
class ObservationBridge;
}

class TWKProxyManagerProxyVC : public ui::ViewController, public TWKLocationSuggestionsReceiver {
    Q_OBJECT
public:
    explicit TWKProxyManagerProxyVC(QObject* parent = nullptr);
    // Hands the shared map back before the editor's widgets go.
    ~TWKProxyManagerProxyVC() override;

    const TWKProxyServerPtr& proxyServer() const { return proxyServer_; }
    void setProxyServer(TWKProxyServerPtr server);

    void lookupIP();
    // Pops up the add menu under the add button.
    void serviceAdd();
    // The menu of the three types, each enabled while the server lacks it.
    QMenu* buildServiceAddMenu();
    // The add menu's choice of a type bit.
    void _addService(uint32_t type);
    void changeServiceSegCtl();

    void completeLocationSearch(TWKLocationCompletionButton* sender) override;
    void _setCurrentProxyLocationWithMapItem(const platform::MapItem& item);

    // The window's compact flag changed.
    void _updateForMini(bool mini);
    bool isMini() const { return mini_; }

    // The compact layout's values, for inspection.
    int padTop() const;
    int padBot() const;
    int padBetween(int i) const;
    std::array<QWidget*, 10> responsiveControls() const;

    TWKLocationFieldController* locationController() const { return locationController_; }
    // The pane made for a type, if any.
    TWKProxyManagerServiceVC* cachedPane(uint32_t type) const;
    // The menu the add button shows (built by serviceAdd, kept until the next one).
    QMenu* serviceAddMenu() const { return addMenu_; }

protected:
    void loadView() override;
    void viewDidAppear() override;
    void viewWillDisappear() override;

private:
    void controlTextDidEndEditing(QLineEdit* field);
    void _update();
    void _updateFields();
    void _updateMap();
    void _updateDetailArea();
    void startObservingServer();
    void stopObservingServer();
    void lookupAnswered(const std::vector<std::string>& addresses);
    void giveBackMap();

    TWKProxyServerPtr proxyServer_;
    std::map<uint32_t, QPointer<TWKProxyManagerServiceVC>> cachedServiceEditVCs_;
    std::optional<uint32_t> pendingSegment_;
    bool consumePendingNow_ = true;
    bool mini_ = false;
    bool observingMini_ = false;
    ui::ObservationBridge* serverBridge_ = nullptr;
    TWKLocationFieldController* locationController_ = nullptr;
    QPointer<QMenu> addMenu_;

    QLabel* proxyIconView_ = nullptr;
    QLabel* proxyNameHeaderField_ = nullptr;
    QLineEdit* proxyNameField_ = nullptr;
    QLineEdit* proxyShortNameField_ = nullptr;
    QLineEdit* proxyHostnameField_ = nullptr;
    QLineEdit* proxyCachedIPField_ = nullptr;
    QPushButton* proxyLookupButton_ = nullptr;
    QLineEdit* locationSearchField_ = nullptr;
    QWidget* proxyMapViewHolder_ = nullptr;
    QTabBar* serviceSegCtl_ = nullptr;
    QPushButton* serviceAddBtn_ = nullptr;
    QWidget* serviceHolder_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    std::array<QSpacerItem*, 4> padBtw_{};
    std::array<QLineEdit*, 5> respField_{};
    std::array<QLabel*, 5> respLbl_{};
};
