#pragma once

// The server manager's sheets: the new-server prototypes, the delete confirmation and the question
// before an OpenVPN service goes back to its basic configuration.
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <mutex>

#include "core/TWKProxyServer.hpp"
#include "ui/ViewController.hpp"

class QLabel;
class QPushButton;
class QTableView;
class TWKProxyManagerVC;

// The table of prototypes (object name "newProxyTableIdent") with Cancel, Import… and Create.
class TWKNewProxySheetVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKNewProxySheetVC(QObject* parent = nullptr);

    QTableView* nnewProxiesTable() const { return table_; }
    QPushButton* btnCreate() const { return btnCreate_; }

    void cancel();
    void import();
    // Without a selected row only beeps; either way the sheet then ends.
    void create();
    // Creates when a row is selected, else does nothing.
    void doubleClickTable();

protected:
    void loadView() override;

private:
    TWKProxyManagerVC* manager() const;

    QTableView* table_ = nullptr;
    QPushButton* btnCreate_ = nullptr;
};

// "Delete “<#server#>”?" with the server's name at every placeholder.
class TWKDeleteProxyConfirmSheetVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKDeleteProxyConfirmSheetVC(QObject* parent = nullptr);

    const TWKProxyServerPtr& proxy() const { return proxy_; }
    void setProxy(TWKProxyServerPtr proxy);
    QLabel* msgView() const { return msgView_; }

    void cancel();
    // Ends the sheet, then deletes the manager's selected server; a failure is presented.
    void deleteProxy();

protected:
    void loadView() override;

private:
    void _updateMsg();

    TWKProxyServerPtr proxy_;
    QLabel* msgView_ = nullptr;
    QString template_;
};

// Cancel and Switch to Basic each dismiss the sheet, then run their block when one is set.
class TWKBackToBasicConfirmSheetVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKBackToBasicConfirmSheetVC(QObject* parent = nullptr);

    void setCancelCB(std::function<void()> cb);
    void setProceedCB(std::function<void()> cb);

    void cancel();
    void proceed();

protected:
    void loadView() override;

private:
    void finish(std::function<void()> TWKBackToBasicConfirmSheetVC::*block);

    std::mutex mutex_;
    std::function<void()> cancelCB_;
    std::function<void()> proceedCB_;
};
