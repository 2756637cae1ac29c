#pragma once

// The server rows of the manager's outline: the painter, the row logic and a spare server cell.
#include <QtCore/QPointer>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QWidget>

#include "core/TWKProxyServer.hpp"

class QAbstractItemView;
class QCheckBox;
class QLabel;

// Group rows 20 px high with their title; server rows 32 px with the check box, the server's icon in
// 28 × 28, its name elided on the right and a 1 px line in "tertiaryLabel" at the bottom.
class TWKProxyOutlineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kGroupRowHeight = 20;
    static constexpr int kServerRowHeight = 32;

    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The server a row shows and what its check box does.
class TWKProxyOutlineCellView {
public:
    explicit TWKProxyOutlineCellView(TWKProxyServerPtr proxy) : proxy_(std::move(proxy)) {}
    const TWKProxyServerPtr& proxy() const { return proxy_; }

    // Off when disabled, mixed when enabled and down, else on.
    static Qt::CheckState checkStateFor(const TWKProxyServer& server);
    // Stores enabled = the box is on and posts the parameters notification with {"key": "enabled"}.
    void toggleEnable(Qt::CheckState state) const;

private:
    TWKProxyServerPtr proxy_;
};

// A server cell with a show check box, offered for layouts that list servers plainly.
class TWKProxyManagerProxyCellView : public QWidget {
    Q_OBJECT
public:
    explicit TWKProxyManagerProxyCellView(QWidget* parent = nullptr);

    const TWKProxyServerPtr& proxy() const { return proxy_; }
    void setProxy(TWKProxyServerPtr proxy);
    void update();
    // The check box's action; any other sender is logged.
    void change(QObject* sender);

    QLabel* textField() const { return text_; }
    QCheckBox* proxyShowCheckbox() const { return checkbox_; }
    QAbstractItemView* _enclosingTableView() const;

private:
    TWKProxyServerPtr proxy_;
    QLabel* text_;
    QCheckBox* checkbox_;
};
