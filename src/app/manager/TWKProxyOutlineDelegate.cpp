/*
 * Draws the rows of the server outline and carries checkbox changes to the server. The delegate
 * tells rows apart by depth: a top-level index is a group heading, anything deeper a server, and
 * height, font and bottom line follow from that. The cell classes each work on one server, one
 * mapping its state to a check state and announcing a toggle, the other showing a checkbox and
 * name that are read back from the server after a change.
 */
#include "app/manager/TWKProxyOutlineDelegate.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include "app/TWKAppNotifications.hpp"
#include "app/manager/TWKProxyOutlineModel.hpp"
#include "console/TWKGraphics.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"

namespace {

// The root index has no valid parent either, so without the first test it would pass for a group.
bool isGroupRow(const QModelIndex& index) { return index.isValid() && !index.parent().isValid(); }

}  // namespace

QSize TWKProxyOutlineDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(isGroupRow(index) ? kGroupRowHeight : kServerRowHeight);
    return size;
}

void TWKProxyOutlineDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    // Must come first: it fills the option from the model and would overwrite the changes below.
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideRight;
    if (isGroupRow(index)) {
        // Two points smaller but never under 7: 13 becomes 11, 8 becomes 7. A font sized in pixels
        // reports -1 and also ends at 7.
        option->font.setPointSizeF(std::max(7.0, option->font.pointSizeF() - 2));
        option->font.setBold(true);
        option->palette.setColor(QPalette::Text, option->palette.color(QPalette::PlaceholderText));
    } else {
        option->decorationSize = QSize(28, 28);
    }
}

void TWKProxyOutlineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    if (isGroupRow(index)) return;
    // The status indicator of style 0 draws nothing; the bottom line closes the row.
    painter->save();
    // Painted after the base so the row's background cannot cover it. QRect's bottom() is the last
    // row of pixels inside, 69 for a top of 40 and a height of 30, so the line stays within the
    // row.
    painter->fillRect(QRect(option.rect.left(), option.rect.bottom(), option.rect.width(), 1),
                      TWKGraphics::sharedGraphics()->platformColorNamed("tertiaryLabel"));
    painter->restore();
}

Qt::CheckState TWKProxyOutlineCellView::checkStateFor(const TWKProxyServer& server) {
    // Disabled wins over down: a server that is both shows unchecked, and the partial state means
    // enabled but down.
    if (!server.enabled()) return Qt::Unchecked;
    return server.isDown() ? Qt::PartiallyChecked : Qt::Checked;
}

void TWKProxyOutlineCellView::toggleEnable(Qt::CheckState state) const {
    if (proxy_ == nullptr) return;
    // PartiallyChecked disables as well. The value is set before the post, so observers read the
    // new state.
    proxy_->setEnabled(state == Qt::Checked);
    platform::NotificationCenter::defaultCenter().post(kTWKProxyParametersChangedNotification, proxy_.get(),
                                                       {{"key", std::string("enabled")}});
}

TWKProxyManagerProxyCellView::TWKProxyManagerProxyCellView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    checkbox_ = new QCheckBox(this);
    checkbox_->setObjectName(QStringLiteral("proxyShowCheckbox"));
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    row->addWidget(checkbox_);
    row->addWidget(text_, 1);
    // clicked, unlike toggled, is not emitted by setChecked, so update() can set the box without
    // calling change() again.
    connect(checkbox_, &QCheckBox::clicked, this, [this] { change(checkbox_); });
}

void TWKProxyManagerProxyCellView::setProxy(TWKProxyServerPtr proxy) {
    proxy_ = std::move(proxy);
    update();
}

// Hides QWidget::update(): called on this class it reloads the name and the box. No server gives
// an empty label and an unchecked box.
void TWKProxyManagerProxyCellView::update() {
    const std::optional<std::string> name = proxy_ != nullptr ? proxy_->displayName() : std::nullopt;
    ui::setPlainText(text_, name ? ui::qs(*name) : QString());
    checkbox_->setChecked(proxy_ != nullptr && proxy_->enabled());
}

void TWKProxyManagerProxyCellView::change(QObject* sender) {
    if (sender != checkbox_) {
        QVLog(8, "unhandled change: sender {}", sender != nullptr ? sender->objectName().toStdString() : std::string("(null)"));
        return;
    }
    if (proxy_ == nullptr) return;
    const bool on = checkbox_->isChecked();
    proxy_->setEnabled(on);
    // Reads the server again, so the box shows the state it really holds.
    update();
    QVLog(2, "changing checkbox to {}", on ? 1 : 0);
}

QAbstractItemView* TWKProxyManagerProxyCellView::_enclosingTableView() const {
    // An item view's cell widgets sit inside its viewport, so the direct parent is not the view
    // and the search climbs on.
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* view = qobject_cast<QAbstractItemView*>(w)) return view;
    }
    return nullptr;
}
