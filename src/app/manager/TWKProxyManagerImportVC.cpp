/*
 * Shows a note above a drop area and gathers the paths of the files dropped there. A drag that
 * carries local files shades the area; the drop then runs prepareForDragOperation, which fills
 * potentialFiles_ and walks into folders, and its result decides whether the drop is accepted. The
 * collected list is logged and kept until the next drop replaces it.
 */
#include "app/manager/TWKProxyManagerImportVC.hpp"

#include <QtCore/QMimeData>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <system_error>

#include "console/TWKGraphics.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"

namespace fs = std::filesystem;

// For 300 × 30 the radius is 15, half the height. For 20 × 100 it starts at 20, but the width is
// below 40, so it becomes 10 and the two corners of a side just meet.
double TWKDropViewCornerRadius(double w, double h) {
    double r = h < 40 ? h / 2 : 20;
    if (w < 2 * r) r = w / 2;
    return r;
}

namespace {

bool isHiddenName(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

bool hasLocalFiles(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return false;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) return true;
    }
    return false;
}

}  // namespace

TWKImportDropView::TWKImportDropView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dropView"));
    setAcceptDrops(true);
    setMinimumSize(160, 60);
}

void TWKImportDropView::setShaded(bool shaded) {
    if (shaded == shaded_) return;
    shaded_ = shaded;
    // The view may be deleted before the main queue gets to the block; the QPointer is null by
    // then and the redraw is skipped.
    QPointer<TWKImportDropView> self(this);
    platform::dispatch::mainQueue()->async([self] {
        if (self) self->update();
    });
}

void TWKImportDropView::dragEnterEvent(QDragEnterEvent* event) {
    if (!hasLocalFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    setShaded(true);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TWKImportDropView::dragMoveEvent(QDragMoveEvent* event) {
    if (!hasLocalFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TWKImportDropView::dragLeaveEvent(QDragLeaveEvent*) { setShaded(false); }

void TWKImportDropView::dropEvent(QDropEvent* event) {
    const bool collected = hasLocalFiles(event->mimeData()) && prepareForDragOperation(event->mimeData()->urls());
    // No leave event follows a drop, so the shading has to end here, whether or not something was
    // collected.
    setShaded(false);
    if (!collected) {
        event->ignore();
        return;
    }
    std::string list;
    for (const std::string& file : potentialFiles_) list += (list.empty() ? "" : ", ") + file;
    QVLog(1, "Performing for: {}", QVLogSafe(list));
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

bool TWKImportDropView::prepareForDragOperation(const QList<QUrl>& urls) {
    std::string listed;
    for (const QUrl& url : urls) listed += (listed.empty() ? "" : ", ") + url.toString().toStdString();
    QVLog(1, "{}", QVLogSafe(listed));
    potentialFiles_.clear();
    uint64_t depth = 0;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        const fs::path path = url.toLocalFile().toStdString();
        if (isHiddenName(path)) continue;
        // The error_code overloads report failure instead of throwing, so a path that cannot be
        // examined is just left out.
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            _addItemsFromFolder(path, &depth);
        } else if (fs::exists(path, ec)) {
            potentialFiles_.push_back(path.string());
        }
    }
    return !potentialFiles_.empty();
}

void TWKImportDropView::_addItemsFromFolder(const fs::path& folder, uint64_t* depth) {
    // The depth counts the open folders. A dropped folder is read at 1, its subfolder at 2 and the
    // next one at 3; there the test for more than 2 skips further folders while plain files are
    // still taken. Since is_directory follows symbolic links, this limit also ends a walk through
    // links that form a loop.
    ++*depth;
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // A read that fails part of the way drops the whole folder, so no partial listing is
    // collected.
    if (ec) entries.clear();
    // One message per folder, however many subfolders it skips.
    bool reported = false;
    for (const fs::path& entry : entries) {
        if (isHiddenName(entry)) continue;
        std::error_code entryError;
        if (fs::is_directory(entry, entryError)) {
            if (*depth > 2) {
                if (!reported) {
                    QVLog(8, "Folder recursion depth exceeded for {}", QVLogSafe(folder.string()));
                    reported = true;
                }
                continue;
            }
            _addItemsFromFolder(entry, depth);
        } else if (fs::exists(entry, entryError)) {
            potentialFiles_.push_back(entry.string());
        }
    }
    // Gives the level back, so that sibling folders start from the same depth.
    --*depth;
}

void TWKImportDropView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half of the 2 px pen falls outside the path; the inset of 1 px keeps the outline within the
    // widget.
    const QRectF inset = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double r = TWKDropViewCornerRadius(inset.width(), inset.height());
    QPainterPath path;
    path.addRoundedRect(inset, r, r);
    if (shaded_) painter.fillPath(path, palette().color(QPalette::Inactive, QPalette::Highlight));
    QPen pen(TWKGraphics::sharedGraphics()->platformColorNamed("tertiaryLabel"), 2);
    // Dashes are in units of the pen width: 4 px on, 4 px off.
    pen.setDashPattern({2, 2});
    pen.setDashOffset(0);
    // Square caps would lengthen each dash by half the pen width at both ends and shrink the 4 px
    // gaps to 2.
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.drawPath(path);
}

TWKProxyManagerImportVC::TWKProxyManagerImportVC(QObject* parent) : ui::ViewController(parent) {}

void TWKProxyManagerImportVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("importView"));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* note = new QLabel(root);
    note->setObjectName(QStringLiteral("importNote"));
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    ui::setPlainText(note, ui::localized("Select a server on the left to edit it. Importing server configuration files "
                                         "is not available yet."));
    dropView_ = new TWKImportDropView(root);
    layout->addStretch(1);
    layout->addWidget(note);
    layout->addSpacing(12);
    layout->addWidget(dropView_, 2);
    layout->addStretch(1);
    setView(root);
}
