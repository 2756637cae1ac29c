/*
 * Keeps its items as the actions of one menu and draws itself as a combo box through the platform
 * style. A press opens the menu; a triggered action goes through chosen(), which selects it and
 * then emits activated(). A selection made in code with selectItem() emits nothing. The selection
 * is a plain pointer into the menu's actions, so it must be cleared before those are deleted.
 */
#include "console/TWKPopUpButton.hpp"

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyleOptionComboBox>
#include <QtWidgets/QStylePainter>

#include "ui/Text.hpp"

TWKPopUpButton::TWKPopUpButton(QWidget* parent) : QAbstractButton(parent), menu_(new QMenu(this)) {
    // Lets the menu, a window of its own, inherit the button's font and palette.
    menu_->setAttribute(Qt::WA_WindowPropagation);
    setFocusPolicy(Qt::StrongFocus);
}

TWKPopUpButton::~TWKPopUpButton() = default;

void TWKPopUpButton::removeAllItems() {
    selected_ = nullptr;
    const QList<QAction*> items = menu_->actions();
    for (QAction* item : items) {
        menu_->removeAction(item);
        // An item waiting for deletion can no longer select itself.
        disconnect(item, nullptr, this, nullptr);
        item->deleteLater();
    }
    setText(QString());
    updateGeometry();
    update();
}

void TWKPopUpButton::addItem(QAction* item) {
    if (item == nullptr) return;
    // QMenu::addAction() does not take ownership of an action, so the button becomes its parent.
    // It must be checkable for selectItem() to mark it.
    item->setParent(this);
    item->setCheckable(true);
    menu_->addAction(item);
    QPointer<QAction> guarded(item);
    connect(item, &QAction::triggered, this, [this, guarded] {
        if (guarded) chosen(guarded);
    });
    updateGeometry();
}

QList<QAction*> TWKPopUpButton::itemArray() const { return menu_->actions(); }

void TWKPopUpButton::selectItem(QAction* item) {
    // An item that is not in the menu is ignored and the old selection stays.
    if (item != nullptr && !menu_->actions().contains(item)) return;
    selected_ = item;
    // Triggering a checkable action toggles it, so choosing the row already selected would uncheck
    // it; this pass checks it again.
    for (QAction* each : menu_->actions()) each->setChecked(each == item);
    setText(item != nullptr ? item->text() : QString());
    updateGeometry();
    update();
}

int TWKPopUpButton::indexOfSelectedItem() const {
    return selected_ != nullptr ? static_cast<int>(menu_->actions().indexOf(selected_)) : -1;
}

int TWKPopUpButton::selectedTag() const { return selected_ != nullptr ? itemTag(selected_) : -1; }

QString TWKPopUpButton::titleOfSelectedItem() const { return selected_ != nullptr ? itemTitle(selected_) : QString(); }

void TWKPopUpButton::setItemTitle(QAction* item, const QString& title) {
    item->setProperty("twkTitle", title);
    item->setText(ui::escapeMnemonic(title));
}

QString TWKPopUpButton::itemTitle(const QAction* item) {
    const QVariant title = item->property("twkTitle");
    // An item not titled through setItemTitle() falls back to its text, with any doubled "&" left
    // in.
    return title.isValid() ? title.toString() : item->text();
}

// A missing tag reads as 0, while selectedTag() keeps -1 for no selection.
int TWKPopUpButton::itemTag(const QAction* item) {
    const QVariant tag = item->property("tag");
    return tag.isValid() ? tag.toInt() : 0;
}

void TWKPopUpButton::chosen(QAction* item) {
    selectItem(item);
    emit activated(item);
}

void TWKPopUpButton::popUpMenu() {
    if (menu_->actions().isEmpty()) return;
    // Passing the selected action places that row, not the menu's top, at the button's corner.
    // With no selection the menu's top goes there.
    menu_->popup(mapToGlobal(QPoint(0, 0)), selected_);
}

void TWKPopUpButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractButton::mousePressEvent(event);
        return;
    }
    // A left press does not reach the base class, so the button never goes down through it and no
    // click follows; the release is swallowed to match.
    event->accept();
    popUpMenu();
}

void TWKPopUpButton::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void TWKPopUpButton::initComboOption(QStyleOptionComboBox& option) const {
    option.initFrom(this);
    option.editable = false;
    option.frame = true;
    option.currentText = titleOfSelectedItem();
    option.subControls = QStyle::SC_All;
    // The open menu stands in for the pressed state, which a left press does not set.
    if (isDown() || menu_->isVisible()) option.state |= QStyle::State_Sunken;
}

void TWKPopUpButton::paintPlatform(QPainter& painter, bool withLabel) {
    QStyleOptionComboBox option;
    initComboOption(option);
    if (!withLabel) option.currentText.clear();
    style()->drawComplexControl(QStyle::CC_ComboBox, &option, &painter, this);
    if (withLabel) style()->drawControl(QStyle::CE_ComboBoxLabel, &option, &painter, this);
}

void TWKPopUpButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintPlatform(painter, true);
}

QSize TWKPopUpButton::sizeHint() const {
    QStyleOptionComboBox option;
    initComboOption(option);
    // Measures every title and not just the selected one, so the width stays the same when the
    // selection changes. The floor is the width of four capitals, which also serves an empty menu.
    int textWidth = 0;
    for (const QAction* item : menu_->actions()) {
        textWidth = std::max(textWidth, fontMetrics().horizontalAdvance(itemTitle(item)));
    }
    const QSize contents(std::max(textWidth, fontMetrics().horizontalAdvance(QStringLiteral("XXXX"))),
                         fontMetrics().height());
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, contents, this);
}

QSize TWKPopUpButton::minimumSizeHint() const { return sizeHint(); }
