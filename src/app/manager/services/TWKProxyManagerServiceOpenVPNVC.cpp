/*
 * Builds and runs the pane that edits an OpenVPN service: a basic form or native configuration
 * text, three PEM items and a connection test. buildControls makes the widgets, update() copies
 * the service into them, and the handlers write to the service that openVPN() finds. While the
 * pane is on screen an observation bridge refreshes the PEM previews. Imported files and dropped
 * text go through handleText, whereas the PEM editor's save block stores its text directly. Blocks
 * that may run later hold the service themselves, so they still change the right one after the
 * pane has moved on.
 */
#include "app/manager/services/TWKProxyManagerServiceOpenVPNVC.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include "QVAlert.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/manager/TWKProxyManagerSheets.hpp"
#include "app/manager/services/TWKPEMFileText.hpp"
#include "app/manager/services/TWKProxyManagerOpenVPNPEMEditorVC.hpp"
#include "app/manager/services/TWKProxyManagerOpenVPNTestVC.hpp"
#include "app/support/TWKFilePanels.hpp"
#include "app/support/TWKWebPages.hpp"
#include "core/LXSecurity.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKNetworkStateDescription.hpp"
#include "core/TWKProxyServiceOpenVPN.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace dur = platform::dur;

// Accepts 1 to 64 letters, digits, underscores, colons or hyphens. "AES-256-CBC" passes, "AES 256"
// fails on the space, and an empty text fails because at least one character is needed. The
// pattern is static, so it is built once.
bool TWKOpenVPNCipherIsAcceptable(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_:-]{1,64}$"));
    return pattern.match(text).hasMatch();
}

namespace {

// One line of the PEM grid. The tag is both the index into pkiViews_ and the value that itemText
// and setItemText switch on. The view name becomes the preview's object name and the ending of its
// buttons' names, as in "import_pkiCACertView".
struct ItemRow {
    uint64_t tag;
    const char* label;
    const char* view;
};
constexpr ItemRow kItemRows[] = {
    {TWKPKIItemTagCA, "CA certificate", "pkiCACertView"},
    {TWKPKIItemTagCert, "Client certificate", "pkiClientCertView"},
    {TWKPKIItemTagKey, "Client key", "pkiClientKeyView"},
};

// Gives no value both for an item that is not set and for an unknown tag; callers show either as
// empty text.
std::optional<std::string> itemText(const TWKProxyServiceOpenVPN& service, uint64_t tag) {
    switch (tag) {
        case TWKPKIItemTagCA: return service.ca();
        case TWKPKIItemTagCert: return service.cert();
        case TWKPKIItemTagKey: return service.key();
        default: return std::nullopt;
    }
}

// False for a tag that names no item.
bool setItemText(TWKProxyServiceOpenVPN& service, uint64_t tag, std::optional<std::string> text) {
    // Stores the text as it comes, without parsing it, so checking the PEM is up to the caller.
    // Passing no value is how deleteAuthFile removes an item.
    switch (tag) {
        case TWKPKIItemTagCA: service.setCa(std::move(text)); return true;
        case TWKPKIItemTagCert: service.setCert(std::move(text)); return true;
        case TWKPKIItemTagKey: service.setKey(std::move(text)); return true;
        default: return false;
    }
}

// The file URL form of a path, used in the log lines of a failed import.
QString urlText(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString();
}

// Tells when the user leaves the text; quiet while the widget is torn down.
class TWKNativeConfTextView : public QPlainTextEdit {
public:
    TWKNativeConfTextView(QWidget* parent, std::function<void()> onFocusOut)
        : QPlainTextEdit(parent), onFocusOut_(std::move(onFocusOut)) {}

protected:
    // Once this class's own destructor has finished, a virtual call reaches the base handler
    // instead, so a focus loss during the rest of the teardown does not run the block.
    void focusOutEvent(QFocusEvent* event) override {
        QPlainTextEdit::focusOutEvent(event);
        if (onFocusOut_) onFocusOut_();
    }

private:
    std::function<void()> onFocusOut_;
};

TWKCenter* sharedCenter() {
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    return delegate != nullptr ? &delegate->center() : nullptr;
}

}  // namespace

TWKProxyManagerServiceOpenVPNVC::TWKProxyManagerServiceOpenVPNVC(QObject* parent) : TWKProxyManagerServiceVC(parent) {}

TWKProxyManagerServiceOpenVPNVC::~TWKProxyManagerServiceOpenVPNVC() = default;

// Null when no service is set or when it is of another kind; each caller checks. The pointer is
// borrowed, so a block that outlives the call must keep the shared pointer from proxyService()
// instead.
TWKProxyServiceOpenVPN* TWKProxyManagerServiceOpenVPNVC::openVPN() const {
    return dynamic_cast<TWKProxyServiceOpenVPN*>(proxyService().get());
}

void TWKProxyManagerServiceOpenVPNVC::buildControls(QVBoxLayout* layout, QWidget* parent) {
    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(makeLabel(parent, ui::localized("Configuration:")));
    popup_configMode_ = new QComboBox(parent);
    popup_configMode_->setObjectName(QStringLiteral("popup_configMode"));
    // The item data, not the position, is what configModePopup compares with the mode constants
    // and what selectModeItem searches for.
    popup_configMode_->addItem(ui::localized("Basic"), 0);
    popup_configMode_->addItem(ui::localized("Native"), 1);
    // The activated signal comes only from a choice by the user. Setting the index in
    // selectModeItem therefore does not run configModePopup again.
    connect(popup_configMode_, &QComboBox::activated, this, [this] { configModePopup(); });
    modeRow->addWidget(popup_configMode_);
    modeRow->addStretch(1);
    layout->addLayout(modeRow);

    tabView_ = new QStackedWidget(parent);
    tabView_->setObjectName(QStringLiteral("tabView"));
    // The order of the pages matters: showModePage selects the basic page as index 0 and the
    // native text as index 1.
    tabView_->addWidget(buildBasicPage(tabView_));
    // Native text is stored when the focus leaves the view, not at each keystroke. configModePopup
    // and viewWillDisappear commit as well, for the cases where the focus has not moved.
    nativeConfTextView_ = new TWKNativeConfTextView(tabView_, [this] { commitNativeText(); });
    nativeConfTextView_->setObjectName(QStringLiteral("nativeConfTextView"));
    nativeConfTextView_->setFont(ui::fixedFont(11));
    nativeConfTextView_->setLineWrapMode(QPlainTextEdit::NoWrap);
    tabView_->addWidget(nativeConfTextView_);
    layout->addWidget(tabView_, 1);

    layout->addWidget(buildItemRows(parent));

    auto* buttons = new QHBoxLayout;
    auto* test = new QPushButton(ui::localized("Test Connection…"), parent);
    test->setObjectName(QStringLiteral("btn_test"));
    test->setAutoDefault(false);
    connect(test, &QPushButton::clicked, this, [this] { testConnectionBtn(); });
    btnTest_ = test;
    auto* prefs = new QPushButton(ui::localized("VPN Preferences…"), parent);
    prefs->setObjectName(QStringLiteral("btn_vpnPrefs"));
    prefs->setAutoDefault(false);
    connect(prefs, &QPushButton::clicked, this, [this] { scramblerShowPrefs(); });
    buttons->addWidget(test);
    buttons->addWidget(prefs);
    buttons->addStretch(1);
    layout->addLayout(buttons);
}

// Builds the form for the basic mode. Each helper gets a getter and a setter that take the service
// as an argument, so the controls are not tied to the service shown when the page was built.
QWidget* TWKProxyManagerServiceOpenVPNVC::buildBasicPage(QWidget* parent) {
    using O = TWKProxyServiceOpenVPN;
    // Casts at each use, because the getters and setters may be handed a service of another kind.
    // It is captured by copy below since those blocks outlive this function.
    auto ovpn = [](TWKProxyService& s) { return dynamic_cast<O*>(&s); };
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("basicPage"));
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(0, 4, 0, 4);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    grid->addWidget(makeLabel(page, ui::localized("Port")), 0, 0);
    grid->addWidget(makePortBox(page, "port",
                                [=](TWKProxyService& s) -> uint64_t { O* o = ovpn(s); return o ? o->port().value_or(0) : 0; },
                                [=](TWKProxyService& s, uint64_t v) { if (O* o = ovpn(s)) o->setPort(v); }),
                    0, 1, Qt::AlignLeft);
    grid->addWidget(makeLabel(page, ui::localized("Protocol")), 1, 0);
    popupProto_ = new QComboBox(page);
    popupProto_->setObjectName(QStringLiteral("popup_proto"));
    // Automatic carries an empty string, which the handler below turns into no protocol at all.
    popupProto_->addItem(ui::localized("Automatic"), QString());
    popupProto_->addItem(ui::localized("UDP"), QStringLiteral("udp"));
    popupProto_->addItem(ui::localized("TCP"), QStringLiteral("tcp"));
    connect(popupProto_, &QComboBox::activated, this, [this] {
        TWKProxyServiceOpenVPN* o = openVPN();
        // The popup is disabled when editing is not allowed, but the state is checked again here
        // before anything is written.
        if (o == nullptr || !serverCanBeEdited()) return;
        const QString proto = popupProto_->currentData().toString();
        o->setProto(proto.isEmpty() ? std::nullopt : std::optional<std::string>(proto.toStdString()));
    });
    grid->addWidget(popupProto_, 1, 1, Qt::AlignLeft);
    grid->addWidget(makeLabel(page, ui::localized("Cipher")), 2, 0);
    grid->addWidget(makeTextField(
                        page, "cipher", false,
                        [=](TWKProxyService& s) { O* o = ovpn(s); return o ? ui::qs(o->cipher().value_or("")) : QString(); },
                        [=](TWKProxyService& s, const QString& t) { if (O* o = ovpn(s)) o->setCipher(t.toStdString()); },
                        TWKOpenVPNCipherIsAcceptable),
                    2, 1);
    grid->addWidget(makeCheckBox(page, "comp_lzo", ui::localized("Compression"),
                                 [=](TWKProxyService& s) { O* o = ovpn(s); return o && o->comp_lzo(); },
                                 [=](TWKProxyService& s, bool v) { if (O* o = ovpn(s)) o->setComp_lzo(v); }),
                    3, 1);
    grid->addWidget(makeLabel(page, ui::localized("Use stunnel")), 4, 0);
    popup_stunnel_ = new QComboBox(page);
    popup_stunnel_->setObjectName(QStringLiteral("popup_stunnel"));
    popup_stunnel_->addItem(ui::localized("Never"), 0);
    popup_stunnel_->addItem(ui::localized("As a last resort"), 1);
    popup_stunnel_->addItem(ui::localized("Only"), 2);
    connect(popup_stunnel_, &QComboBox::activated, this, [this] {
        TWKProxyServiceOpenVPN* o = openVPN();
        if (o != nullptr && serverCanBeEdited()) o->setStunnelMode(static_cast<uint64_t>(popup_stunnel_->currentData().toInt()));
    });
    grid->addWidget(popup_stunnel_, 4, 1, Qt::AlignLeft);
    grid->addWidget(makeLabel(page, ui::localized("stunnel port")), 5, 0);
    grid->addWidget(makePortBox(page, "stunnel_port_field",
                                [=](TWKProxyService& s) -> uint64_t {
                                    // A port that is not set reads as 0, like the Port box above.
                                    O* o = ovpn(s);
                                    return o ? o->stunnelPort().value_or(0) : 0;
                                },
                                [=](TWKProxyService& s, uint64_t v) { if (O* o = ovpn(s)) o->setStunnelPort(v); }),
                    5, 1, Qt::AlignLeft);
    grid->setColumnStretch(1, 1);
    // Row 6 holds nothing and takes the spare height, which keeps the controls together at the
    // top.
    grid->setRowStretch(6, 1);
    return page;
}

// Makes one row per entry of kItemRows: a label, a preview that also takes drops, and three
// buttons. The previews are recorded in pkiViews_, where fillPreviews and the drop handler look
// them up by tag.
QWidget* TWKProxyManagerServiceOpenVPNVC::buildItemRows(QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("pkiItems"));
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 6, 0, 6);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    int row = 0;
    for (const ItemRow& item : kItemRows) {
        grid->addWidget(makeLabel(box, ui::localized(item.label)), row, 0, Qt::AlignRight | Qt::AlignVCenter);
        auto* preview = new TWKTextFilePreviewView(box);
        preview->setObjectName(QString::fromLatin1(item.view));
        preview->setFixedSize(120, 56);
        // Dropped text comes back through the two textFilePreviewView methods at the end of the
        // class.
        preview->setDelegate(this);
        pkiViews_[item.tag] = preview;
        grid->addWidget(preview, row, 1);
        auto* buttons = new QHBoxLayout;
        for (const auto& [title, kind] : {std::pair<const char*, const char*>{"Import…", "import"},
                                          {"Edit…", "edit"},
                                          {"Delete", "delete"}}) {
            auto* button = new QPushButton(ui::localized(title), box);
            button->setAutoDefault(false);
            button->setProperty("tag", QVariant::fromValue<qulonglong>(item.tag));
            button->setObjectName(QStringLiteral("%1_%2").arg(QString::fromLatin1(kind), QString::fromLatin1(item.view)));
            const uint64_t tag = item.tag;
            const std::string_view which(kind);
            if (which == "import") {
                connect(button, &QPushButton::clicked, this, [this, tag] { importAuthFile(tag); });
                // Buttons that change an item go into itemControls_, which fillBasicControls
                // enables or disables as a group.
                itemControls_.push_back(button);
            } else if (which == "edit") {
                // Edit is left out of itemControls_ on purpose: with a service that cannot be
                // edited it still opens the editor, as a read-only view.
                connect(button, &QPushButton::clicked, this, [this, tag] { editAuthFile(tag); });
            } else {
                connect(button, &QPushButton::clicked, this, [this, tag] { deleteAuthFile(tag); });
                itemControls_.push_back(button);
            }
            buttons->addWidget(button);
        }
        buttons->addStretch(1);
        grid->addLayout(buttons, row, 2);
        ++row;
    }
    grid->setColumnStretch(2, 1);
    return box;
}

// Brings the whole pane in line with the current service. The previews are bound again only while
// the pane is on screen; otherwise viewWillAppear does it later.
void TWKProxyManagerServiceOpenVPNVC::update() {
    TWKProxyServiceOpenVPN* o = openVPN();
    selectModeItem(o != nullptr ? o->configurationMode() : 0);
    showModePage();
    fillBasicControls();
    if (bound_) bindPreviews();
}

// Loads the two popups and sets what may be changed. Port, cipher and compression are not touched
// here, because their helpers were given getters of their own.
void TWKProxyManagerServiceOpenVPNVC::fillBasicControls() {
    TWKProxyServiceOpenVPN* o = openVPN();
    const bool editable = o != nullptr && serverCanBeEdited();
    if (popupProto_ != nullptr) {
        // A service without a protocol searches for an empty string and lands on Automatic, the
        // first item.
        const int index = popupProto_->findData(o != nullptr ? ui::qs(o->proto().value_or("")) : QString());
        // A protocol other than "udp" and "tcp" plans like none.
        popupProto_->setCurrentIndex(index >= 0 ? index : 0);
        popupProto_->setEnabled(editable);
    }
    if (popup_stunnel_ != nullptr) {
        const int index = popup_stunnel_->findData(o != nullptr ? static_cast<int>(o->stunnelMode()) : 0);
        popup_stunnel_->setCurrentIndex(index >= 0 ? index : 0);
        popup_stunnel_->setEnabled(editable);
    }
    if (popup_configMode_ != nullptr) popup_configMode_->setEnabled(editable);
    // Read-only rather than disabled, so the text can still be scrolled, selected and copied.
    if (nativeConfTextView_ != nullptr) nativeConfTextView_->setReadOnly(!editable);
    for (QWidget* control : itemControls_) control->setEnabled(editable);
}

// Selects by item data and falls back to the first item, Basic, for a mode the popup does not
// offer.
void TWKProxyManagerServiceOpenVPNVC::selectModeItem(int tag) {
    if (popup_configMode_ == nullptr) return;
    const int index = popup_configMode_->findData(tag);
    popup_configMode_->setCurrentIndex(index >= 0 ? index : 0);
}

void TWKProxyManagerServiceOpenVPNVC::showModePage() {
    TWKProxyServiceOpenVPN* o = openVPN();
    const int mode = o != nullptr ? o->configurationMode() : 0;
    if (tabView_ != nullptr) tabView_->setCurrentIndex(mode == TWKOpenVPNConfigurationModeNative ? 1 : 0);
    if (nativeConfTextView_ != nullptr) {
        const QString text = o != nullptr ? ui::qs(o->nativeConfString().value_or("")) : QString();
        // Setting the text resets the cursor and the undo history, so it is skipped when nothing
        // differs.
        if (nativeConfTextView_->toPlainText() != text) nativeConfTextView_->setPlainText(text);
    }
}

// Stores the text view's content in the service. It does nothing outside the native mode, where
// the view is hidden and its text is not the configuration in use, and it skips an unchanged text
// so that the service is not written without need.
void TWKProxyManagerServiceOpenVPNVC::commitNativeText() {
    TWKProxyServiceOpenVPN* o = openVPN();
    if (o == nullptr || nativeConfTextView_ == nullptr || !serverCanBeEdited()) return;
    if (o->configurationMode() != TWKOpenVPNConfigurationModeNative) return;
    const std::string text = nativeConfTextView_->toPlainText().toStdString();
    if (o->nativeConfString() == std::optional<std::string>(text)) return;
    o->setNativeConfString(text);
}

// Handles a mode chosen by the user. Going native generates text from the current settings. Going
// back to basic is immediate when the native text still equals the generated one; otherwise a
// sheet asks first, since edits made by hand would be lost.
void TWKProxyManagerServiceOpenVPNVC::configModePopup() {
    TWKProxyServiceOpenVPN* o = openVPN();
    if (o == nullptr || popup_configMode_ == nullptr) return;
    // Must come first: the comparison further down reads the stored text, and edits still in the
    // view would otherwise be missed.
    commitNativeText();
    const int tag = popup_configMode_->currentData().toInt();
    platform::ErrorPtr error;
    if (tag == TWKOpenVPNConfigurationModeNative) {
        o->setConfigurationMode(TWKOpenVPNConfigurationModeNative);
        const std::optional<std::string> generated = o->generateNativeConfStringForPlan(0, nullptr, nullptr, &error);
        if (generated) {
            o->setNativeConfString(generated);
        } else {
            // A failure is only logged. The mode stays native and the text stored before, if there
            // is one, is shown again.
            QVLog(8, "Unable to generate proxy configuration. Error: {}", error);
        }
        showModePage();
        return;
    }
    // The popup offers just two modes, so this is a fallback for other item data; it goes to basic
    // without asking.
    if (tag != TWKOpenVPNConfigurationModeBasic) {
        o->setConfigurationMode(TWKOpenVPNConfigurationModeBasic);
        showModePage();
        return;
    }
    const std::optional<std::string> generated = o->generateNativeConfStringForPlan(0, nullptr, nullptr, &error);
    // Equal texts mean that nothing was changed by hand. A single added line makes them differ and
    // leads to the confirmation, as does a failed generation.
    if (generated && generated == o->nativeConfString()) {
        o->setConfigurationMode(TWKOpenVPNConfigurationModeBasic);
        showModePage();
        return;
    }
    auto sheet = ui::Storyboard::open("ProxyManager") != nullptr
                     ? ui::Storyboard::open("ProxyManager")->instantiateController<TWKBackToBasicConfirmSheetVC>("backToBasicConfirmVC")
                     : nullptr;
    if (sheet == nullptr) {
        QVLog(8, "Unable to load the back-to-basic confirmation");
        // The popup already shows the user's choice, so it is put back to the mode the service
        // still has.
        selectModeItem(o->configurationMode());
        return;
    }
    // The sheet's blocks run later, when the pane may be gone or may show another service. The
    // held pointer keeps this service alive and self turns null with the pane.
    const TWKProxyServicePtr held = proxyService();
    QPointer<TWKProxyManagerServiceOpenVPNVC> self(this);
    sheet->setCancelCB([self, held] {
        if (auto* s = dynamic_cast<TWKProxyServiceOpenVPN*>(held.get())) s->setConfigurationMode(TWKOpenVPNConfigurationModeNative);
        // The controls are touched only if the pane still shows the service that the question was
        // about.
        if (self != nullptr && self->proxyService() == held) {
            self->selectModeItem(TWKOpenVPNConfigurationModeNative);
            self->showModePage();
        }
    });
    sheet->setProceedCB([self, held] {
        if (auto* s = dynamic_cast<TWKProxyServiceOpenVPN*>(held.get())) {
            // Drops the hand-edited text, which is the loss that the sheet asks the user to
            // confirm.
            s->setNativeConfString(std::nullopt);
            s->setConfigurationMode(TWKOpenVPNConfigurationModeBasic);
        }
        if (self != nullptr && self->proxyService() == held) {
            self->selectModeItem(TWKOpenVPNConfigurationModeBasic);
            self->showModePage();
        }
    });
    // Must be taken before the move on the next line, which leaves the local pointer null.
    backToBasicSheet_ = sheet.get();
    presentAsSheet(std::move(sheet));
}

void TWKProxyManagerServiceOpenVPNVC::alertAboutBadPEMFile() {
    QVAlertBlock(ui::ss(ui::localized("Unknown file format")),
                 ui::ss(ui::localized("Please import certificate and key data in PEM format.")),
                 {ui::ss(ui::localized("OK")), ui::ss(ui::localized("More Info"))}, [](int64_t index) {
                     // Index 1 is the second button, More Info; OK does nothing further.
                     if (index == 1) QDesktopServices::openUrl(TWKMakerWebURL("/tarnwick/pem-file-format"));
                 });
}

// Common path for imported and dropped text. The PEM items are extracted and written out again,
// and that result is stored, not the raw input. Text without a PEM item brings up the alert and
// leaves the service unchanged.
void TWKProxyManagerServiceOpenVPNVC::handleText(const std::string& text, uint64_t tag) {
    const TWKPEMItems items = LXSecurity::extractItemsFromPEMs(text);
    if (items.empty()) {
        alertAboutBadPEMFile();
        return;
    }
    const std::string pem = LXSecurity::PEMFromItems(items);
    if (pem.empty()) {
        QVLog(8, "Internal PEM error");
        return;
    }
    TWKProxyServiceOpenVPN* o = openVPN();
    // Reached with a tag that names no item, or when the current service is not an OpenVPN one.
    if (o == nullptr || !setItemText(*o, tag, pem)) QVLog(8, "Internal sender error");
}

void TWKProxyManagerServiceOpenVPNVC::importAuthFile(uint64_t tag) {
    const std::optional<std::filesystem::path> path =
        TWKFilePanels::open(view()->window(), ui::localized("Import a PEM file (.pem, .key, .crt, etc):"),
                            {ui::localized("PEM files (*.pem *.key *.cert *.crt)"), ui::localized("All files (*)")});
    // No path means that the user closed the panel without choosing a file.
    if (!path) return;
    const TWKPEMFileText::Result file = TWKPEMFileText::read(*path);
    // Handled apart from other read failures so that the log can give the size; the user sees the
    // same alert for both.
    if (file.why == TWKPEMFileText::TooLarge) {
        QVLog(8, "Couldn't handle dropped file {} of {} bytes", QVLogSafe(urlText(*path).toStdString()), file.size);
        alertAboutBadPEMFile();
        return;
    }
    if (!file.text) {
        QVLog(8, "Unable to load string for file {}", QVLogSafe(urlText(*path).toStdString()));
        alertAboutBadPEMFile();
        return;
    }
    handleText(*file.text, tag);
}

// Creates the editor at first use and keeps it for later edits. If it cannot be made the result is
// null, and the next call tries again.
TWKProxyManagerOpenVPNPEMEditorVC* TWKProxyManagerServiceOpenVPNVC::PEMEditorVC() {
    if (PEMEditorVC_ == nullptr) {
        if (ui::Storyboard* board = ui::Storyboard::open("ProxyManagerServices")) {
            PEMEditorVC_ = board->instantiateController<TWKProxyManagerOpenVPNPEMEditorVC>("pemEditorVC");
        }
    }
    return PEMEditorVC_.get();
}

// Opens the shared PEM editor for one item. Since the editor is reused, its tag, text, message,
// editable state and blocks are all set before it is presented; one left out would carry over from
// the previous edit.
void TWKProxyManagerServiceOpenVPNVC::editAuthFile(uint64_t tag) {
    TWKProxyServiceOpenVPN* o = openVPN();
    TWKProxyManagerOpenVPNPEMEditorVC* editor = PEMEditorVC();
    if (o == nullptr || editor == nullptr) return;
    const bool editable = serverCanBeEdited();
    struct Prompt {
        const char* editable;
        const char* readOnly;
    };
    // An unknown tag keeps both prompts empty, and the editor then gets an empty message.
    Prompt prompt{"", ""};
    switch (tag) {
        case TWKPKIItemTagCA:
            prompt = {"Enter your Certificate Authority's certificate in PEM format:",
                      "Your Certificate Authority's certificate in PEM format:"};
            break;
        case TWKPKIItemTagCert:
            prompt = {"Enter your client certificate in PEM format:", "Your client certificate in PEM format:"};
            break;
        case TWKPKIItemTagKey:
            prompt = {"Enter your client private key in PEM format:", "Your client private key in PEM format:"};
            break;
        default: break;
    }
    const char* chosen = editable ? prompt.editable : prompt.readOnly;
    const std::string message = *chosen != '\0' ? ui::ss(ui::localized(chosen)) : std::string();
    editor->setCancelCB([] {});
    // The block is handed to the editor it refers to, so it keeps only a weak pointer to it. The
    // service is held strongly, and a save goes to the one that was being edited even if the pane
    // has moved on.
    QPointer<TWKProxyManagerOpenVPNPEMEditorVC> weakEditor(editor);
    const TWKProxyServicePtr held = proxyService();
    editor->setSaveCB([weakEditor, held, tag] {
        auto* s = dynamic_cast<TWKProxyServiceOpenVPN*>(held.get());
        if (weakEditor == nullptr || s == nullptr) return;
        setItemText(*s, tag, weakEditor->workingCert());
    });
    editor->setTag(tag);
    editor->setWorkingCert(itemText(*o, tag).value_or(""));
    editor->setMessage(message);
    editor->setEditable(editable);
    editor->presentOver(view()->window());
}

void TWKProxyManagerServiceOpenVPNVC::deleteAuthFile(uint64_t tag) {
    if (TWKProxyServiceOpenVPN* o = openVPN()) setItemText(*o, tag, std::nullopt);
}

void TWKProxyManagerServiceOpenVPNVC::scramblerShowPrefs() {
    if (TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate()) delegate->showPrefsVPN();
}

// Tests the service by making it the center's standby spec and flipping to it, then disconnects
// again after a delay. If a connection is up, the user must first agree to drop it.
void TWKProxyManagerServiceOpenVPNVC::testConnectionBtn() {
    TWKCenter* center = sharedCenter();
    TWKProxyServicePtr service = proxyService();
    if (center == nullptr || service == nullptr) return;
    if (!center->isDirect()) {
        const int answer = QVRunAlertPanel(
            ui::ss(ui::localized("Already connected")),
            "{}", ui::ss(ui::localized("Disconnect then test")), ui::ss(ui::localized("Cancel")), std::nullopt,
            ui::ss(ui::localized("To test this server, Tarnwick must first disconnect from the current server.")));
        // Only the answer 1 goes on with the test; with others the current connection is left
        // alone.
        if (answer != 1) return;
    }
    ui::Storyboard* board = ui::Storyboard::open("ProxyManagerServices");
    std::unique_ptr<TWKProxyManagerOpenVPNTestVC> sheet =
        board != nullptr ? board->instantiateController<TWKProxyManagerOpenVPNTestVC>("openVPNTestVC") : nullptr;
    // The sheet is presented before the flip starts, so it can be listening when progress begins.
    // Without a sheet the test still runs and its outcome goes to the log.
    if (sheet != nullptr) {
        sheet->setOvpnService(service);
        presentAsSheet(std::move(sheet));
    }
    auto spec = std::make_shared<TWKMutableNetworkStateDescription>();
    spec->setProxy(service);
    center->setStandbySpec(spec);
    // Captures the center alone, neither the pane nor the sheet, because both may be closed before
    // the attempt ends.
    center->flipWithCB([center](platform::ErrorPtr error) {
        if (error != nullptr) {
            QVLog(4, "Following test connection button, connection failed with error: {}", error);
        } else {
            QVLog(2, "Following test connection button, connection completed successfully.");
        }
        // Runs whether or not the sheet or the manager still exist.
        platform::dispatch::mainQueue()->async([center] {
            // The disconnect is scheduled after a failure too, so that the tested service does not
            // stay as the standby spec.
            ui::singleShot(qApp, dur::TWKOpenVPNTestDisconnectDelay, [center] {
                // An empty standby spec makes the next flip lead to no proxy, which is the
                // disconnect.
                center->setStandbySpec(nullptr);
                QVLog(2, "A half second has passed. Disconnect.");
                center->flipWithCB([](platform::ErrorPtr e) {
                    if (e != nullptr) {
                        QVLog(4, "Disconnection finished with error: {}", e);
                    } else {
                        QVLog(2, "Disconnection finished successfully.");
                    }
                });
            });
        });
    });
}

// Sets bound_ so that later update() calls bind the previews again when the service changes.
void TWKProxyManagerServiceOpenVPNVC::viewWillAppear() {
    TWKProxyManagerServiceVC::viewWillAppear();
    bound_ = true;
    bindPreviews();
}

void TWKProxyManagerServiceOpenVPNVC::viewWillDisappear() {
    TWKProxyManagerServiceVC::viewWillDisappear();
    // Saves native text that is still being typed, as the pane can go away before the view loses
    // the focus.
    commitNativeText();
    unbindPreviews();
    bound_ = false;
}

// Points the previews at the current service. Dropping the old bridge first keeps one observation
// at a time, however often update() calls this, and stops changes of the previous service from
// refreshing the pane.
void TWKProxyManagerServiceOpenVPNVC::bindPreviews() {
    unbindPreviews();
    const bool editable = serverCanBeEdited();
    for (TWKTextFilePreviewView* preview : pkiViews_) {
        if (preview != nullptr) preview->setEnabled(editable);
    }
    // Shows the present values at once; later changes to "confDict" arrive through the bridge.
    fillPreviews();
    if (TWKProxyServicePtr service = proxyService()) {
        bridge_ = new ui::ObservationBridge(this);
        bridge_->observe(*service, "confDict", 0, "TWKProxyManagerServiceOpenVPNVC");
        connect(bridge_, &ui::ObservationBridge::changed, this, [this] { fillPreviews(); });
    }
}

void TWKProxyManagerServiceOpenVPNVC::unbindPreviews() {
    delete bridge_;
    bridge_ = nullptr;
}

// Reads the items again from the service. An unset item, or a missing service, empties its preview
// so that no text of an earlier service remains.
void TWKProxyManagerServiceOpenVPNVC::fillPreviews() {
    TWKProxyServiceOpenVPN* o = openVPN();
    for (uint64_t tag : {TWKPKIItemTagCA, TWKPKIItemTagCert, TWKPKIItemTagKey}) {
        if (pkiViews_[tag] == nullptr) continue;
        pkiViews_[tag]->setValue(o != nullptr ? ui::qs(itemText(*o, tag).value_or("")) : QString());
    }
}

void TWKProxyManagerServiceOpenVPNVC::textFilePreviewViewReceivedDroppedText(TWKTextFilePreviewView* view,
                                                                              const std::string& text) {
    // Finds the item by comparing view pointers. A view that is not in pkiViews_ keeps the none
    // tag, and handleText then logs an error instead of storing anything.
    uint64_t tag = TWKPKIItemTagNone;
    for (uint64_t t : {TWKPKIItemTagCA, TWKPKIItemTagCert, TWKPKIItemTagKey}) {
        if (pkiViews_[t] == view) tag = t;
    }
    handleText(text, tag);
}

// A refused drop gives the same alert as a file without PEM data, and the item keeps its value.
void TWKProxyManagerServiceOpenVPNVC::textFilePreviewViewRefusedDroppedText(TWKTextFilePreviewView*) {
    alertAboutBadPEMFile();
}
