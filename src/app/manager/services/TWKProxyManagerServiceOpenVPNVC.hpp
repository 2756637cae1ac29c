#pragma once

// The OpenVPN service pane: basic settings or the user's own configuration text, the three PEM items
// with their previews, and the connection test.
#include <QtCore/QPointer>

#include <cstdint>
#include <string>

#include "app/manager/TWKProxyManagerSheets.hpp"
#include "app/manager/services/TWKProxyManagerOpenVPNPEMEditorVC.hpp"
#include "app/manager/services/TWKProxyManagerServiceVC.hpp"
#include "app/manager/services/TWKTextFilePreviewView.hpp"

class QComboBox;
class QPlainTextEdit;
class QStackedWidget;
class TWKProxyServiceOpenVPN;
namespace ui {
class ObservationBridge;
}

// The PEM items by the tag their buttons carry.
enum TWKPKIItemTag : uint64_t {
    TWKPKIItemTagCA = 0,
    TWKPKIItemTagCert = 1,
    TWKPKIItemTagKey = 2,
    TWKPKIItemTagNone = 99,
};

// A cipher name that may go into a configuration line: 1–64 characters of [A-Za-z0-9_:-].
bool TWKOpenVPNCipherIsAcceptable(const QString& text);

class TWKProxyManagerServiceOpenVPNVC : public TWKProxyManagerServiceVC, public TWKTextFilePreviewViewDelegate {
    Q_OBJECT
public:
    explicit TWKProxyManagerServiceOpenVPNVC(QObject* parent = nullptr);
    ~TWKProxyManagerServiceOpenVPNVC() override;

    uint32_t serviceType() const override { return TWKServiceTypeOpenVPN; }
    // Selects the mode of the service and fills the controls.
    void update() override;

    // Made on first use from "pemEditorVC", then reused.
    TWKProxyManagerOpenVPNPEMEditorVC* PEMEditorVC();
    // The confirmation of the last switch back to basic while it is shown.
    TWKBackToBasicConfirmSheetVC* backToBasicSheet() const { return backToBasicSheet_; }

    // Actions.
    void configModePopup();
    void importAuthFile(uint64_t tag);
    void editAuthFile(uint64_t tag);
    void deleteAuthFile(uint64_t tag);
    void testConnectionBtn();
    void scramblerShowPrefs();

    void textFilePreviewViewReceivedDroppedText(TWKTextFilePreviewView* view, const std::string& text) override;
    void textFilePreviewViewRefusedDroppedText(TWKTextFilePreviewView* view) override;

    TWKTextFilePreviewView* pkiCACertView() const { return pkiViews_[0]; }
    TWKTextFilePreviewView* pkiClientCertView() const { return pkiViews_[1]; }
    TWKTextFilePreviewView* pkiClientKeyView() const { return pkiViews_[2]; }

protected:
    void buildControls(QVBoxLayout* layout, QWidget* parent) override;
    void viewWillAppear() override;
    void viewWillDisappear() override;

private:
    TWKProxyServiceOpenVPN* openVPN() const;
    void alertAboutBadPEMFile();
    void handleText(const std::string& text, uint64_t tag);
    void selectModeItem(int tag);
    void showModePage();
    void commitNativeText();
    void bindPreviews();
    void unbindPreviews();
    void fillPreviews();
    void fillBasicControls();
    QWidget* buildBasicPage(QWidget* parent);
    QWidget* buildItemRows(QWidget* parent);

    QPointer<QComboBox> popup_configMode_;
    QPointer<QStackedWidget> tabView_;
    QPointer<QComboBox> popupProto_;
    QPointer<QComboBox> popup_stunnel_;
    QPointer<QPlainTextEdit> nativeConfTextView_;
    QPointer<QWidget> btnTest_;
    std::vector<QWidget*> itemControls_;
    TWKTextFilePreviewView* pkiViews_[3] = {nullptr, nullptr, nullptr};
    std::unique_ptr<TWKProxyManagerOpenVPNPEMEditorVC> PEMEditorVC_;
    QPointer<TWKBackToBasicConfirmSheetVC> backToBasicSheet_;
    ui::ObservationBridge* bridge_ = nullptr;
    bool bound_ = false;
};
