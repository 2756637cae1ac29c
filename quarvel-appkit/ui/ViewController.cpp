/*
 * Builds a controller's view on first request and turns the widget's own show and hide events into
 * appearance callbacks, through an event filter that setView() installs. Appearance goes to
 * Appearing inside the Show event, to Appeared on a later event-loop turn, and back on Hide.
 * Sheets are owned through presented_, which pairs a child controller with its dialog. Dismissal,
 * whether asked for in code or caused by the dialog finishing, ends in dismissController(), which
 * unlinks the pair and defers its deletion.
 */
#include "ui/ViewController.hpp"

#include <QtCore/QEvent>
#include <QtWidgets/QDialog>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <algorithm>

namespace ui {

ViewController::ViewController(QObject* parent) : QObject(parent) {}

ViewController::~ViewController() {
    // Moving the list out first leaves presented_ empty, so a child's teardown that calls back
    // into dismissController() finds nothing.
    std::vector<Presented> presented = std::move(presented_);
    for (Presented& entry : presented) {
        if (entry.dialog != nullptr) entry.dialog->disconnect(this);
        // The controller goes before the dialog: its view has the dialog as parent, so the
        // controller leaves the view alone and the dialog deletes it.
        entry.controller.reset();
        delete entry.dialog.data();
    }
    if (view_ != nullptr) {
        view_->removeEventFilter(this);
        if (view_->parentWidget() == nullptr) delete view_.data();
    }
}

QWidget* ViewController::view() {
    if (view_ == nullptr) {
        loadView();
        if (view_ == nullptr) setView(new QWidget);
        viewDidLoad();
    }
    return view_;
}

void ViewController::loadView() { setView(new QWidget); }

void ViewController::setView(QWidget* view) {
    if (view_ != nullptr) view_->removeEventFilter(this);
    view_ = view;
    appearance_ = Appearance::Disappeared;
    if (view_ != nullptr) view_->installEventFilter(this);
}

bool ViewController::eventFilter(QObject* watched, QEvent* event) {
    // Spontaneous events, such as the window system minimising the window, do not count as
    // appearing or disappearing.
    if (watched != view_.data() || event->spontaneous()) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Show && appearance_ == Appearance::Disappeared) {
        appearance_ = Appearance::Appearing;
        viewWillAppear();
        didAppearLater();
    } else if (event->type() == QEvent::Hide && appearance_ != Appearance::Disappeared) {
        viewWillDisappear();
        appearance_ = Appearance::Disappeared;
        viewDidDisappear();
    }
    return QObject::eventFilter(watched, event);
}

void ViewController::didAppearLater() {
    // Show arrives just before the view becomes visible; "did appear" follows on the next turn.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Show, hide, show within one turn queues two calls: the first moves Appearing to
            // Appeared, the second finds Appeared and returns, so viewDidAppear() runs once.
            if (appearance_ != Appearance::Appearing) return;
            appearance_ = Appearance::Appeared;
            viewDidAppear();
        },
        Qt::QueuedConnection);
}

ViewController* ViewController::presentAsSheet(std::unique_ptr<ViewController> child) {
    if (child == nullptr) return nullptr;
    ViewController* raw = child.get();
    if (raw->parent() != nullptr) raw->setParent(nullptr);
    auto* dialog = new QDialog(view()->window());
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(raw->view());
    raw->presenter_ = this;
    raw->sheet_ = dialog;
    connect(dialog, &QDialog::finished, this, [this, raw] { dismissController(raw); });
    presented_.push_back(Presented{std::move(child), dialog});
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    return raw;
}

void ViewController::dismissController(ViewController* child) {
    if (child == this && presenter_ != nullptr) {
        presenter_->dismissController(this);
        return;
    }
    auto it = std::find_if(presented_.begin(), presented_.end(),
                           [child](const Presented& entry) { return entry.controller.get() == child; });
    if (it == presented_.end()) return;
    Presented entry = std::move(*it);
    // Erased before hide(), which runs the child's disappearance callbacks; a second request from
    // them for this child then finds nothing.
    presented_.erase(it);
    entry.controller->presenter_ = nullptr;
    entry.controller->sheet_ = nullptr;
    if (entry.dialog != nullptr) {
        entry.dialog->disconnect(this);
        entry.dialog->hide();
        entry.dialog->deleteLater();
    }
    entry.controller.release()->deleteLater();
}

std::vector<ViewController*> ViewController::presentedViewControllers() const {
    std::vector<ViewController*> list;
    for (const Presented& entry : presented_) list.push_back(entry.controller.get());
    return list;
}

}  // namespace ui
