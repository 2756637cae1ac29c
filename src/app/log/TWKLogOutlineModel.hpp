#pragma once

// The log window's outline: the group "tarnwick" with the application's log, and the group "vpn" with one
// row per connection log of TWKVPNLog, in its order. Group rows cannot be selected.
#include <QtCore/QAbstractItemModel>

#include <optional>
#include <vector>

#include "app/log/TWKLogReference.hpp"

class TWKLogOutlineModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit TWKLogOutlineModel(QObject* parent = nullptr);

    // Reads TWKVPNLog's list again (a model reset).
    void reload();

    // None for a group row or an invalid index.
    std::optional<TWKLogReference> reference(const QModelIndex& index) const;
    // The first row whose reference equals it; invalid when none.
    QModelIndex indexOf(const TWKLogReference& reference) const;
    QModelIndex groupIndex(int group) const;
    bool isGroup(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    static constexpr int kAppGroup = 0;
    static constexpr int kVPNGroup = 1;

private:
    std::vector<platform::UUID> uuids_;
};
