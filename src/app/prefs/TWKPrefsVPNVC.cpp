/*
 * Builds the connection settings form and handles the certificate folder. The settings controls
 * are bound to their preference keys as they are made, so changes are stored without a save step;
 * most go through the shared bindings, while the IPv6 box has its own because its setting is an
 * integer. The two certificate buttons share PKIBtn, which tells them apart by a tag and looks up
 * the folder afresh on each click. Deletion asks first and reports a failure to the log and, when
 * there is an error object, to the user.
 */
#include "TWKPrefsVPNVC.hpp"

#include <QtCore/QSignalBlocker>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "QVAlert.hpp"
#include "app/TWKAppPrefs.hpp"
#include "app/support/TWKBeep.hpp"
#include "app/support/TWKBindings.hpp"
#include "app/support/TWKPresentError.hpp"
#include "core/TWKDNSArrayMaker.hpp"
#include "core/TWKPKI.hpp"
#include "platform/defaults.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Text.hpp"


namespace {

// One menu of DNS choices, used for four separate keys. The integer tags are what is stored, so
// titles can be translated or reordered without touching saved settings.
QComboBox* dnsCombo(QWidget* parent, const char* key) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(key);
    const std::pair<const char*, int> choices[] = {
        {"None", TWKDNSChoiceNone},         {"Tarnwick DNS", TWKDNSChoiceTarnwick}, {"Cloudflare", TWKDNSChoiceCloudflare},
        {"Google", TWKDNSChoiceGoogle},     {"OpenDNS", TWKDNSChoiceOpenDNS},       {"Level3", TWKDNSChoiceLevel3},
        {"Custom", TWKDNSChoiceCustom},
    };
    for (const auto& [title, tag] : choices) combo->addItem(ui::localized(title), tag);
    // Comes after the items, because binding selects the stored choice at once and needs its tag
    // to be in the list.
    bindComboTag(combo, key);
    return combo;
}

// The core reads the IPv6 setting as zero or non-zero: stored 1 when on, 0 when off.
void bindIntegerCheckBox(QCheckBox* box, const char* key) {
    // The box is the bridge's parent, so the observation goes away with the control.
    auto* bridge = new ui::ObservationBridge(box);
    bridge->observe(platform::Defaults::standard(), key, 0, "TWKPrefsVPNVC");
    auto refresh = [box, key] {
        // Without the blocker a refresh would write back: a stored 2 counts as on, checking the
        // box would emit toggled, and the setting would become 1.
        QSignalBlocker block(box);
        box->setChecked(platform::Defaults::standard().integerForKey(key) != 0);
    };
    QObject::connect(bridge, &ui::ObservationBridge::changed, box, refresh);
    // Run before toggled is connected, so showing the stored state cannot store anything.
    refresh();
    QObject::connect(box, &QCheckBox::toggled, box,
                     [key](bool on) { platform::Defaults::standard().setInteger(key, on ? 1 : 0); });
}

}  // namespace

void TWKPrefsVPNVC::loadView() {
    auto* view = new QWidget;
    auto* form = new QFormLayout(view);

    auto* killSwitch = new QCheckBox(ui::localized("Block the internet if the VPN drops"), view);
    killSwitch->setObjectName(kTWKPrefsKillSwitch);
    bindCheckBox(killSwitch, kTWKPrefsKillSwitch);
    form->addRow(ui::plainLabel(ui::localized("Kill switch:")), killSwitch);

    auto* stunnel = new QComboBox(view);
    stunnel->setObjectName(kTWKPrefsStunnelMode);
    // The second argument is the integer stored for the choice, independent of the item's
    // position.
    stunnel->addItem(ui::localized("Never"), 0);
    stunnel->addItem(ui::localized("As a last resort"), 1);
    stunnel->addItem(ui::localized("Always"), 2);
    bindComboTag(stunnel, kTWKPrefsStunnelMode);
    form->addRow(ui::plainLabel(ui::localized("Use stunnel:")), stunnel);

    auto* ipv6 = new QCheckBox(ui::localized("Manage IPv6 with each connection"), view);
    ipv6->setObjectName(kTWKPrefsIPv6Management);
    bindIntegerCheckBox(ipv6, kTWKPrefsIPv6Management);
    form->addRow(ui::plainLabel(ui::localized("IPv6:")), ipv6);

    form->addRow(ui::plainLabel(ui::localized("Tarnwick servers, primary DNS:")), dnsCombo(view, kTWKPrefsDNSTKVPNPrimary));
    form->addRow(ui::plainLabel(ui::localized("Tarnwick servers, secondary DNS:")), dnsCombo(view, kTWKPrefsDNSTKVPNSecondary));
    form->addRow(ui::plainLabel(ui::localized("Other servers, primary DNS:")), dnsCombo(view, kTWKPrefsDNSOtherPrimary));
    form->addRow(ui::plainLabel(ui::localized("Other servers, secondary DNS:")), dnsCombo(view, kTWKPrefsDNSOtherSecondary));
    auto* custom = new QLineEdit(view);
    custom->setObjectName(kTWKPrefsDNSCustom);
    custom->setPlaceholderText(ui::localized("Addresses separated by commas"));
    // Stored as one string when editing finishes, by Return or loss of focus, not at each
    // keystroke.
    bindLineEdit(custom, kTWKPrefsDNSCustom);
    form->addRow(ui::plainLabel(ui::localized("Custom DNS servers:")), custom);

    auto* buttons = new QWidget(view);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    auto* open = new QPushButton(ui::localized("Open Certificate Folder"), buttons);
    open->setObjectName("btn_pkiOpen");
    // The click handler below reads this property back and passes it to PKIBtn, so the two numbers
    // must match the cases there.
    open->setProperty("tag", 1);
    auto* remove = new QPushButton(ui::localized("Delete Certificate Folder…"), buttons);
    remove->setObjectName("btn_pkiDelete");
    remove->setProperty("tag", 2);
    for (QPushButton* b : {open, remove}) {
        connect(b, &QPushButton::clicked, this, [this, b] { PKIBtn(b->property("tag").toInt()); });
        row->addWidget(b);
    }
    row->addStretch(1);
    form->addRow(ui::plainLabel(ui::localized("Client certificate:")), buttons);
    setView(view);
}

void TWKPrefsVPNVC::PKIBtn(int tag) {
    // Unknown tags leave before the folder is looked up, since that lookup may create it.
    if (tag != 1 && tag != 2) return;
    std::optional<std::filesystem::path> folder = TWKPKI::pkiDirectory();
    if (!folder || folder->empty()) {
        // Neither found nor made: nothing to open or remove.
        QVLog(8, "PKI folder unavailable");
        TWKBeep();
        return;
    }
    if (tag == 1) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder->string())));
        return;
    }
    // The text is translated at run time, hence fmt::runtime. Its {} receives the folder path; a
    // translation must keep it, or the user is not told which folder will go.
    const int response = QVRunAlertPanel(ui::localized("Delete PKI folder?").toStdString(),
                                         fmt::runtime(ui::localized("This will delete the folder: {}").toStdString()),
                                         ui::localized("Cancel").toStdString(), ui::localized("Delete").toStdString(),
                                         std::nullopt, folder->string());
    // Only response 0 goes on to the deletion; Cancel is passed as the first button and Delete as
    // the second.
    if (response != 0) return;
    platform::ErrorPtr error;
    if (!TWKPKI::sharedPKI().clearPKIWithError(&error)) {
        // A failure may come without an error object. The log then says "(null)" and no error is
        // presented.
        QVLog(8, "Unable to remove item: {}", error ? error->localizedDescription() : std::string("(null)"));
        if (error) TWKPresentError(*error);
    }
}
