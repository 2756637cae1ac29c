#pragma once

// The sheet that shows and edits one PEM item of an OpenVPN service. One per pane, reused for every edit.
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ui/ViewController.hpp"

class QDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;

class TWKProxyManagerOpenVPNPEMEditorVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKProxyManagerOpenVPNPEMEditorVC(QObject* parent = nullptr);
    ~TWKProxyManagerOpenVPNPEMEditorVC() override;

    const std::string& workingCert() const { return workingCert_; }
    // Recomputes workingCertIsValidPEM; shows the text when it differs from the text view's.
    void setWorkingCert(std::string text);
    // At least one PEM block in workingCert.
    bool workingCertIsValidPEM() const { return validPEM_; }
    uint64_t tag() const { return tag_; }
    void setTag(uint64_t tag) { tag_ = tag; }
    std::string message() const;
    void setMessage(std::string message);
    bool editable() const { return editable_; }
    void setEditable(bool editable);
    void setSaveCB(std::function<void()> cb);
    void setCancelCB(std::function<void()> cb);

    QLabel* titleField() const { return titleField_; }
    QPlainTextEdit* textView() const { return textView_; }
    QPushButton* saveButton() const { return saveButton_; }

    // Shows the view in a window-modal dialog over the window (open(), the caller goes on).
    void presentOver(QWidget* window);
    // The dialog while it is shown; null otherwise.
    QDialog* dialog() const { return dialog_; }

    // Dismiss first, then run the block when set.
    void saveEditPEM();
    void cancelEditPEM();

signals:
    void validPEMChanged(bool valid);

protected:
    void loadView() override;

private:
    void end();
    void updateSaveButton();

    std::string workingCert_;
    bool validPEM_ = false;
    uint64_t tag_ = 0;
    mutable std::mutex mutex_;
    std::string message_;
    bool editable_ = false;
    std::function<void()> saveCB_;
    std::function<void()> cancelCB_;
    QLabel* titleField_ = nullptr;
    QPlainTextEdit* textView_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPointer<QDialog> dialog_;
};
