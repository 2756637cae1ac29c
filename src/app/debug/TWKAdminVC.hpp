#pragma once

// The developer's administration panel: every helper command with arguments from fields, the OpenVPN
// plans of any server, synchronisation, ping, versions, keyring and event-log tests. Debug builds only.
#include <QtCore/QString>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ViewController.hpp"

class QComboBox;
class TWKCenter;
namespace ui {
class ObservationBridge;
}

// A list field's items: split at ",", trimmed of white space and line ends, empty items dropped.
std::vector<std::string> TWKAdminListField(std::string_view text);

class TWKAdminVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKAdminVC(QObject* parent = nullptr);
    ~TWKAdminVC() override;

    // The helper command console: the command is the button's title.
    void ctl(const std::string& title);
    // The command titles, in the order of their buttons.
    static std::vector<std::string> commandTitles();

    void populateCenterStateFromHelper();
    void getProxiesFromServer();
    void writeProxiesToServer();
    void serverPing();
    void printVPNLog();
    void getVersions();
    void admin_dns_servers_string();
    void admin_resync(QWidget* sender);
    // 1 get, 2 set, 3 remove.
    void keychainAction(int tag);
    void admin_log();
    void sprayLog();
    void spamLog();
    void DDoSLog();
    // The plan list of the server of the pop-up item at the index.
    void changeAdminProxy(int index);

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    using Command = std::function<void(TWKAdminVC&, TWKCenter&, const std::string&)>;
    static const std::map<std::string, Command, std::less<>>& commands();
    void rebuildAdminProxies();
    void showStatus(const std::string& compactJSON);
    QString fieldText(const char* name);
    bool checked(const char* name);
    int selectedTag(const char* name);

    ui::ObservationBridge* storeBridge_ = nullptr;
};
