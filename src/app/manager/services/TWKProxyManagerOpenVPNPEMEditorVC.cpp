/*
 * Runs a PEM text editor in a window-modal dialog and reports the outcome through a save and a
 * cancel callback. Edits flow from the text view into setWorkingCert, which keeps the text and
 * tests whether it holds any PEM items; a change in that result is signalled and switches the Save
 * button. Setters may be called before the view exists, since loadView fills the widgets from the
 * stored values. The mutex covers the message and the callbacks, not the working text or the
 * widgets.
 */
#include "app/manager/services/TWKProxyManagerOpenVPNPEMEditorVC.hpp"

#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "core/LXSecurity.hpp"
#include "ui/Text.hpp"

TWKProxyManagerOpenVPNPEMEditorVC::TWKProxyManagerOpenVPNPEMEditorVC(QObject* parent) : ui::ViewController(parent) {}

TWKProxyManagerOpenVPNPEMEditorVC::~TWKProxyManagerOpenVPNPEMEditorVC() {
    // The dialog owns the view while it exists; the view goes with this controller.
    if (dialog_ != nullptr) {
        // Deleting a dialog deletes its child widgets, so the view has to leave it first. The
        // isViewLoaded test keeps view() from building a view during destruction.
        if (QWidget* v = isViewLoaded() ? view() : nullptr) v->setParent(nullptr);
        delete dialog_.data();
    }
}

void TWKProxyManagerOpenVPNPEMEditorVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("pemEditor"));
    auto* layout = new QVBoxLayout(root);
    titleField_ = new QLabel(root);
    titleField_->setObjectName(QStringLiteral("titleField"));
    titleField_->setTextFormat(Qt::PlainText);
    titleField_->setWordWrap(true);
    layout->addWidget(titleField_);
    textView_ = new QPlainTextEdit(root);
    textView_->setObjectName(QStringLiteral("textView"));
    textView_->setFont(ui::fixedFont(11));
    textView_->setLineWrapMode(QPlainTextEdit::NoWrap);
    textView_->setMinimumSize(560, 320);
    layout->addWidget(textView_, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* cancel = new QPushButton(ui::localized("Cancel"), root);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Push buttons in a dialog are auto-default, so Enter could otherwise trigger one.
    cancel->setAutoDefault(false);
    saveButton_ = new QPushButton(ui::localized("Save"), root);
    saveButton_->setObjectName(QStringLiteral("save"));
    saveButton_->setAutoDefault(false);
    row->addWidget(cancel);
    row->addWidget(saveButton_);
    layout->addLayout(row);
    connect(cancel, &QPushButton::clicked, this, [this] { cancelEditPEM(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { saveEditPEM(); });
    connect(textView_, &QPlainTextEdit::textChanged, this, [this] { setWorkingCert(textView_->toPlainText().toStdString()); });
    connect(this, &TWKProxyManagerOpenVPNPEMEditorVC::validPEMChanged, this, [this] { updateSaveButton(); });
    setView(root);
    textView_->setPlainText(ui::qs(workingCert_));
    ui::setPlainText(titleField_, ui::qs(message()));
    textView_->setReadOnly(!editable_);
    // Needed even with the signal connected: validity may have been settled before the button
    // existed, and the signal fires only on a change.
    updateSaveButton();
}

void TWKProxyManagerOpenVPNPEMEditorVC::setWorkingCert(std::string text) {
    workingCert_ = std::move(text);
    const bool valid = !LXSecurity::extractItemsFromPEMs(workingCert_).empty();
    // The comparison breaks the circle between the view and this method. Typed text arrives equal
    // to the view's, so the view is not reset and keeps its cursor and undo history. Text set from
    // outside differs, and setPlainText then re-enters this method through textChanged.
    if (textView_ != nullptr && textView_->toPlainText().toStdString() != workingCert_) {
        textView_->setPlainText(ui::qs(workingCert_));
    }
    if (valid == validPEM_) return;
    validPEM_ = valid;
    emit validPEMChanged(valid);
}

std::string TWKProxyManagerOpenVPNPEMEditorVC::message() const {
    std::lock_guard g(mutex_);
    return message_;
}

void TWKProxyManagerOpenVPNPEMEditorVC::setMessage(std::string message) {
    {
        // The inner scope releases the lock before message() takes it again below; holding a plain
        // mutex there would deadlock.
        std::lock_guard g(mutex_);
        message_ = std::move(message);
    }
    if (titleField_ != nullptr) ui::setPlainText(titleField_, ui::qs(this->message()));
}

void TWKProxyManagerOpenVPNPEMEditorVC::setEditable(bool editable) {
    editable_ = editable;
    if (textView_ != nullptr) textView_->setReadOnly(!editable);
    updateSaveButton();
}

void TWKProxyManagerOpenVPNPEMEditorVC::updateSaveButton() {
    if (saveButton_ != nullptr) saveButton_->setEnabled(editable_ && validPEM_);
}

void TWKProxyManagerOpenVPNPEMEditorVC::setSaveCB(std::function<void()> cb) {
    std::lock_guard g(mutex_);
    saveCB_ = std::move(cb);
}

void TWKProxyManagerOpenVPNPEMEditorVC::setCancelCB(std::function<void()> cb) {
    std::lock_guard g(mutex_);
    cancelCB_ = std::move(cb);
}

// view() builds the editor on first use. The dialog is kept after hiding and shown again by later
// calls.
void TWKProxyManagerOpenVPNPEMEditorVC::presentOver(QWidget* window) {
    QWidget* v = view();
    if (dialog_ == nullptr) {
        dialog_ = new QDialog(window);
        dialog_->setObjectName(QStringLiteral("pemEditorSheet"));
        dialog_->setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(dialog_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(v);
        // Closing the dialog by the window's own means counts as Cancel.
        connect(dialog_, &QDialog::rejected, this, [this] {
            // While end() has the flag set, a rejection is not a user's cancel and must not run
            // the cancel callback again.
            if (dialog_ != nullptr && dialog_->property("twkEnding").toBool()) return;
            cancelEditPEM();
        });
    }
    // end() left the flag set. Without this reset, pressing Escape the next time the dialog is
    // shown would not count as Cancel.
    dialog_->setProperty("twkEnding", false);
    dialog_->open();
}

// Sets the flag before hiding, so that the rejected handler already sees it. Does nothing if the
// dialog was never shown.
void TWKProxyManagerOpenVPNPEMEditorVC::end() {
    if (dialog_ == nullptr) return;
    dialog_->setProperty("twkEnding", true);
    dialog_->hide();
}

void TWKProxyManagerOpenVPNPEMEditorVC::saveEditPEM() {
    end();
    std::function<void()> cb;
    {
        // Copied under the lock but called after its release, so the callback may itself call
        // setMessage or replace the callbacks without deadlock.
        std::lock_guard g(mutex_);
        cb = saveCB_;
    }
    if (cb) cb();
}

// Reached from the Cancel button and from the dialog's rejected signal. The dialog is hidden
// before the callback runs, as with Save, and a callback that was not set is skipped.
void TWKProxyManagerOpenVPNPEMEditorVC::cancelEditPEM() {
    end();
    std::function<void()> cb;
    {
        std::lock_guard g(mutex_);
        cb = cancelCB_;
    }
    if (cb) cb();
}
