/*
 * Builds a view with one button at its top left, whose click takes the account address from the
 * shared app delegate and hands it to the desktop to open.
 */
#include "TWKPrefsAccountVC.hpp"

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "app/TWKMAppDelegate.hpp"
#include "ui/Text.hpp"

void TWKPrefsAccountVC::loadView() {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    auto* button = new QPushButton(ui::localized("Open Account Page…"), view);
    button->setObjectName("btn_accountInfo");
    connect(button, &QPushButton::clicked, this, [this] { btn_accountInfo(); });
    layout->addWidget(button, 0, Qt::AlignLeft);
    layout->addStretch(1);
    setView(view);
}

void TWKPrefsAccountVC::btn_accountInfo() {
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    // Without an app delegate there is no address to ask for, so the click does nothing.
    if (delegate == nullptr) return;
    QDesktopServices::openUrl(QUrl(QString::fromStdString(delegate->accountURL())));
}
