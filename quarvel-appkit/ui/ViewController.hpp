#pragma once

// A controller of one view: the view is made on first use, appearance is reported from the view's
// own show and hide events, and child controllers can be presented as window-modal sheets.
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include <memory>
#include <vector>

namespace ui {

class ViewController : public QObject {
    Q_OBJECT
public:
    explicit ViewController(QObject* parent = nullptr);
    // Deletes the view when nothing else owns it (no parent widget).
    ~ViewController() override;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // Made by loadView() on first use, then viewDidLoad() runs once.
    QWidget* view();
    bool isViewLoaded() const { return !view_.isNull(); }

    // Presents the child's view in a window-modal dialog on this view's window (open(), so the
    // caller goes on). The child lives until it is dismissed. Returns the child.
    ViewController* presentAsSheet(std::unique_ptr<ViewController> child);
    // Closes a sheet this controller presented; the child and its dialog are released on the next
    // turn of the event loop, so a child may ask from inside its own handlers. A controller asking to
    // dismiss itself is passed to its presenter.
    void dismissController(ViewController* child);

    ViewController* presentingViewController() const { return presenter_; }
    std::vector<ViewController*> presentedViewControllers() const;
    // The dialog a presented controller is shown in; null when it is not presented.
    QDialog* sheetWindow() const { return sheet_; }

protected:
    // Makes the view; the default is an empty QWidget. Must call setView().
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear() {}
    virtual void viewDidAppear() {}
    virtual void viewWillDisappear() {}
    virtual void viewDidDisappear() {}

    // The view this controller manages; the controller owns it while it has no parent widget.
    void setView(QWidget* view);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Appearance { Disappeared, Appearing, Appeared };
    struct Presented {
        std::unique_ptr<ViewController> controller;
        QPointer<QDialog> dialog;
    };

    void didAppearLater();

    QPointer<QWidget> view_;
    Appearance appearance_ = Appearance::Disappeared;
    std::vector<Presented> presented_;
    ViewController* presenter_ = nullptr;
    QPointer<QDialog> sheet_;
};

}  // namespace ui
