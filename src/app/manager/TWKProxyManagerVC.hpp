#pragma once

// The server manager's content: a row of commands, the outline of servers by kind on the left and, on
// the right, the editor of the selected server or the import view. Presents the new-server and delete
// sheets, deletes with undo, saves the store and reorders servers by drag.
#include <QtCore/QPointer>
#include <QtGui/QUndoCommand>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/manager/TWKProxyManagerSheets.hpp"
#include "app/manager/TWKProxyManagerWC.hpp"
#include "core/TWKProxyCollection.hpp"
#include "platform/error.hpp"
#include "platform/notifications.hpp"
#include "ui/ViewController.hpp"

class QAction;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTreeView;
class QUndoStack;
class TWKProxyOutlineModel;
class TWKWorldMapView;

namespace ui {
class NotificationBridge;
class ObservationBridge;
}

// A row of the new-server sheet.
struct TWKProxyPrototype {
    std::string name;
    std::string logo;
    uint32_t type;
};

// Removes a server when pushed; undoing appends the same server at the end of its group and offers
// no redo.
class TWKDeleteServerCommand : public QUndoCommand {
public:
    TWKDeleteServerCommand(TWKProxyCollection& store, TWKProxyServerPtr server);
    void redo() override;
    void undo() override;
    // The removal's error, when it failed.
    const platform::ErrorPtr& error() const { return error_; }

private:
    TWKProxyCollection& store_;
    TWKProxyServerPtr server_;
    bool removed_ = false;
    platform::ErrorPtr error_;
};

class TWKProxyManagerVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKProxyManagerVC(QObject* parent = nullptr);
    ~TWKProxyManagerVC() override;

    // The window controller whose undo stack and compact flag this content uses; may stay unset.
    void setWindowController(TWKProxyManagerWC* wc) { wc_ = wc; }
    TWKProxyManagerWC* windowController() const { return wc_; }

    // The one map of the editors, made on first use and kept for the process.
    static TWKWorldMapView* sharedMapView();
    static TWKWorldMapView* sharedMapViewIfMade();
    static const std::vector<TWKProxyPrototype>& proxyTypes();

    TWKProxyServerPtr selectedProxy() const;
    void selectProxy(const TWKProxyServerPtr& server);

    bool deleteSelectedProxy(platform::ErrorPtr* retErr);
    bool deleteProxy(const TWKProxyServerPtr& server, platform::ErrorPtr* retErr);

    // The commands.
    void newDocument();
    void deleteAction();
    void import();
    void saveDocument();
    void performFindPanelAction();

    void endNewProxySheet();
    void endDeleteProxyConfirmSheet();
    void makeNewProxyOfPrototypeIndex(int64_t row);
    TWKNewProxySheetVC* newProxySheetVC() const { return newProxySheetVC_; }
    TWKDeleteProxyConfirmSheetVC* deleteProxyConfirmSheetVC() const { return deleteProxyConfirmSheetVC_; }

    QTreeView* proxiesOutline() const { return proxiesOutline_; }
    TWKProxyOutlineModel* outlineModel() const { return model_; }
    QWidget* rightHolder() const { return rightHolder_; }
    ui::ViewController* rightVC() const { return rightVC_.get(); }
    int rightViewType() const { return rightViewType_; }
    QLineEdit* findField() const { return findField_; }
    QPushButton* btn_deleteProxy() const { return btnDeleteProxy_; }
    QAction* deleteMenuAction() const { return deleteAction_; }

    void _refresh();
    void _updateUIBasedOnSelectedProxy();

protected:
    void loadView() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;

private:
    void _buildUpObservations();
    void _tearDownObservations();
    void _proxyParamsChanged(const platform::Notification& notification);
    void scheduleRefresh();
    void scheduleRightUpdate();
    void updateDeleteState();
    QUndoStack* undoManager();

    TWKProxyCollection& store_;
    QPointer<TWKProxyManagerWC> wc_;
    std::unique_ptr<QUndoStack> ownUndo_;
    TWKProxyOutlineModel* model_ = nullptr;
    QSplitter* splitView_ = nullptr;
    QTreeView* proxiesOutline_ = nullptr;
    QWidget* rightHolder_ = nullptr;
    QLineEdit* findField_ = nullptr;
    QPushButton* btnDeleteProxy_ = nullptr;
    QAction* deleteAction_ = nullptr;
    std::unique_ptr<ui::ViewController> rightVC_;
    int rightViewType_ = 0;
    QPointer<TWKNewProxySheetVC> newProxySheetVC_;
    QPointer<TWKDeleteProxyConfirmSheetVC> deleteProxyConfirmSheetVC_;
    bool obsBuilt_ = false;
    bool refreshing_ = false;
    ui::ObservationBridge* proxiesBridge_ = nullptr;
    ui::NotificationBridge* paramsBridge_ = nullptr;
};
