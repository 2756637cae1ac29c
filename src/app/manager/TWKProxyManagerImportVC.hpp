#pragma once

// The manager's right side while no server is selected: a note and a dashed area that collects the
// files dropped on it (importing them is not offered yet).
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ui/ViewController.hpp"

// The corner radius of the drop area's inset rectangle w × h: h / 2 below 40, else 20; w / 2 when w is
// below twice that.
double TWKDropViewCornerRadius(double w, double h);

class TWKImportDropView : public QWidget {
    Q_OBJECT
public:
    explicit TWKImportDropView(QWidget* parent = nullptr);

    bool shaded() const { return shaded_; }
    // A changed value schedules a redraw on the main queue.
    void setShaded(bool shaded);

    // Collects the local files among urls into potentialFiles: hidden names (a leading ".") are
    // skipped, folders are read three levels deep. True when something was collected.
    bool prepareForDragOperation(const QList<QUrl>& urls);
    const std::vector<std::string>& potentialFiles() const { return potentialFiles_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _addItemsFromFolder(const std::filesystem::path& folder, uint64_t* depth);

    bool shaded_ = false;
    std::vector<std::string> potentialFiles_;
};

class TWKProxyManagerImportVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKProxyManagerImportVC(QObject* parent = nullptr);

    TWKImportDropView* dropView() const { return dropView_; }
    void update() {}

protected:
    void loadView() override;

private:
    TWKImportDropView* dropView_ = nullptr;
};
