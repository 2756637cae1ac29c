#pragma once

// The Kez pane: links the user's account to a Kez account, typed in or imported from the sibling
// application's stored login and keyring password, and removes the link.
#include <optional>
#include <string>

#include "ui/ViewController.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class TWKMultiStatusView;

namespace platform {
class Defaults;
}
namespace ui {
class NotificationBridge;
}

class TWKPrefsKezVC : public ui::ViewController {
    Q_OBJECT
public:
    using ui::ViewController::ViewController;
    ~TWKPrefsKezVC() override;

    void btn_getLoginFromKez();
    void btn_login();
    void btn_unlink();
    void btn_learnAboutKez();
    // The face from the account record: the form, or the linked account.
    void update();

    // The sibling's stored login when it is one: a string of 1 to 256 bytes of valid UTF-8 without
    // control characters, not only spaces. Anything else reads as absent.
    static std::optional<std::string> storedKezLogin(const platform::Defaults& siblingDefaults);

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;

private:
    void setGlyph(int state);

    QStackedWidget* kezTabView_ = nullptr;
    TWKMultiStatusView* spinner_ = nullptr;
    QLineEdit* fieldUsername_ = nullptr;
    QLineEdit* fieldPW_ = nullptr;
    QPushButton* btnLogin_ = nullptr;
    QLabel* fieldLoggedInUsername_ = nullptr;
    QPushButton* btnUnlink_ = nullptr;
    ui::NotificationBridge* regBridge_ = nullptr;
};
