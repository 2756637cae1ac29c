#pragma once

// A pop-up button: a button showing its selected item that opens its menu with that item over the button.
// An item is a QAction: its title is the property "twkTitle" (the text drawn; text() holds it with each
// "&" doubled), its tag the int property "tag", its state isChecked(), its represented object data()
// (a TWKProxyServerPtr for a server row), and its custom view a QWidgetAction's default widget.
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtWidgets/QAbstractButton>

class QAction;
class QMenu;
class QStyleOptionComboBox;

// The platform control sizes.
enum class TWKControlSize { Regular, Small, Mini, Large };

class TWKPopUpButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TWKPopUpButton(QWidget* parent = nullptr);
    ~TWKPopUpButton() override;

    QMenu* menu() const { return menu_; }
    // Removes and deletes every item (later, so an item may be removed from its own handler).
    void removeAllItems();
    // Adds the item at the end; the button takes ownership.
    void addItem(QAction* item);
    QList<QAction*> itemArray() const;
    QAction* selectedItem() const { return selected_; }
    // Checks the item and unchecks every other; null clears the selection.
    void selectItem(QAction* item);
    // -1 when none is selected.
    int indexOfSelectedItem() const;
    // The selected item's tag; -1 when none is selected.
    int selectedTag() const;
    // The selected item's title, or "".
    QString titleOfSelectedItem() const;

    // Makes an item with a title (set as "twkTitle" and, escaped, as text()) and a tag.
    static void setItemTitle(QAction* item, const QString& title);
    static QString itemTitle(const QAction* item);
    static int itemTag(const QAction* item);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Opens the menu as a press does.
    void popUpMenu();

signals:
    // After a chosen row became the selection.
    void activated(QAction* item);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void initComboOption(QStyleOptionComboBox& option) const;
    // The platform look: the combo-box frame, then (withLabel) the selected title.
    void paintPlatform(QPainter& painter, bool withLabel);

private:
    void chosen(QAction* item);

    QMenu* menu_;
    QAction* selected_ = nullptr;
};
