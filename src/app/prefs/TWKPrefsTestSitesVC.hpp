#pragma once

// The Test Sites pane: the preset, the time-out, and the user's own HTTPS test hosts, kept in step with
// kTWKPrefsCustomSites.
#include <QtCore/QAbstractListModel>
#include <QtCore/QStringList>

#include "ui/ViewController.hpp"

class QTableView;

// Host names, one a row, editable in place.
class TWKTestSitesModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool insertRows(int row, int count, const QModelIndex& parent = {}) override;
    bool removeRows(int row, int count, const QModelIndex& parent = {}) override;

    const QStringList& hosts() const { return hosts_; }
    void resetHosts(QStringList hosts);

private:
    QStringList hosts_;
};

class TWKPrefsTestSitesVC : public ui::ViewController {
    Q_OBJECT
public:
    static constexpr int kMaxRowsForAdd = 1001;

    using ui::ViewController::ViewController;

    void addHost();
    void removeHost();
    // The setting into the table (selection cleared), and the table into the setting.
    void SUDToAC();
    void ACToSUD();

    TWKTestSitesModel* model() const { return model_; }
    QTableView* table() const { return table_; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TWKTestSitesModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    bool loading_ = false;
};
