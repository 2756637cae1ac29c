#pragma once

// The server manager's outline: three group rows ("tarnwick", "kez", "user"), each with a snapshot of
// the store's ordered servers of its kind, taken at every refresh. Dragging a server between the
// servers of its own group gives it a new order value.
#include <QtCore/QAbstractItemModel>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/TWKProxyCollection.hpp"

// The order value of a server dropped at childIndex of a group whose servers carry groupOrders (in
// list order, as single-precision values): before the first −0.1, after the last +0.1, else halfway
// between its neighbours (their difference in single precision). None for an empty group.
std::optional<double> TWKProxyDropOrder(const std::vector<float>& groupOrders, int64_t childIndex);

class TWKProxyOutlineModel : public QAbstractItemModel {
    Q_OBJECT
public:
    static constexpr int kGroupCount = 3;

    explicit TWKProxyOutlineModel(TWKProxyCollection& store, QObject* parent = nullptr);

    // The group identifier of a root row; the kind (TWKProxyType) of a group; the header title.
    static std::string groupIdentifier(int group);
    static int32_t groupKind(int group);
    static QString groupTitle(int group, size_t count);

    // Takes new snapshots of the store.
    void refresh();

    // The server of a row; none for a group row.
    TWKProxyServerPtr serverAt(const QModelIndex& index) const;
    // The group identifier of a group row; none for a server row or the root.
    std::optional<std::string> groupAt(const QModelIndex& index) const;
    QModelIndex indexOfServer(const TWKProxyServer* server) const;
    QModelIndex groupIndex(int group) const { return index(group, 0); }
    // Announces the row of that server as changed; false when it has none.
    bool reloadServer(const TWKProxyServer* server);
    const TWKProxyArray& groupServers(int group) const { return snapshot_.at(static_cast<size_t>(group)); }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

private:
    // The dragged server and its group's kind when the drop is acceptable.
    TWKProxyServerPtr validatedDrop(const QMimeData* data, int row, const QModelIndex& parent, int32_t* kind) const;

    TWKProxyCollection& store_;
    std::array<TWKProxyArray, kGroupCount> snapshot_;
};
