/*
 * Paints a small dashed-frame rendering of a text and takes drops while enabled_ is set. A drag
 * that enters turns the highlight on. A drop is resolved into holding_ by takeText, then the drag
 * state is cleared, and last the delegate gets the text or a refusal. The dropped text does not go
 * into value_ here; that changes only through setValue.
 */
#include "app/manager/services/TWKTextFilePreviewView.hpp"

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "app/manager/services/TWKPEMFileText.hpp"
#include "console/TWKGraphics.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"

// A 100 × 16 frame gives 8, half its height. A 12 × 40 frame starts at 10 and falls to 6, because
// 12 is less than 2 × 10.
double TWKTextFilePreviewCornerRadius(double w, double h) {
    double r = h < 20 ? h / 2 : 10;
    if (w < 2 * r) r = w / 2;
    return r;
}

TWKTextFilePreviewView::TWKTextFilePreviewView(QWidget* parent) : QWidget(parent) {
    setAcceptDrops(true);
    setMinimumSize(120, 56);
}

QFont TWKTextFilePreviewView::miniatureFont() { return ui::fixedFont(5); }

void TWKTextFilePreviewView::setValue(const QString& value) {
    value_ = value;
    update();
}

void TWKTextFilePreviewView::setOver(bool over) {
    if (over_ == over) return;
    over_ = over;
    update();
}

void TWKTextFilePreviewView::dragEnterEvent(QDragEnterEvent* event) {
    setOver(enabled_);
    if (enabled_) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void TWKTextFilePreviewView::dragLeaveEvent(QDragLeaveEvent*) { endDrag(); }

void TWKTextFilePreviewView::endDrag() {
    holding_.reset();
    setOver(false);
}

// The first file that yields a text wins. One that is too large or can't be loaded is logged and
// skipped, so a later url or the plain text can still serve. On false holding_ is empty.
bool TWKTextFilePreviewView::takeText(const QMimeData* data) {
    holding_.reset();
    if (data == nullptr) return false;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const std::string path = url.toLocalFile().toStdString();
        const TWKPEMFileText::Result file = TWKPEMFileText::read(path);
        if (file.why == TWKPEMFileText::TooLarge) {
            QVLog(8, "Couldn't handle dropped file {} of {} bytes", QVLogSafe(url.toString().toStdString()), file.size);
            continue;
        }
        if (!file.text) {
            QVLog(8, "Unable to load string for file {}", QVLogSafe(url.toString().toStdString()));
            continue;
        }
        holding_ = file.text;
        return true;
    }
    if (data->hasText()) {
        holding_ = data->text().toStdString();
        return true;
    }
    return false;
}

void TWKTextFilePreviewView::dropEvent(QDropEvent* event) {
    // Checked again here because setEnabled may have changed the flag since the drag entered.
    if (!enabled_) {
        event->ignore();
        endDrag();
        return;
    }
    if (!takeText(event->mimeData())) {
        event->ignore();
        endDrag();
        if (delegate_ != nullptr) delegate_->textFilePreviewViewRefusedDroppedText(this);
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Copied first, since endDrag empties holding_. The delegate is called last, when the
    // highlight is already off.
    const std::string text = *holding_;
    endDrag();
    if (delegate_ != nullptr) delegate_->textFilePreviewViewReceivedDroppedText(this, text);
}

void TWKTextFilePreviewView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset keeps the stroke, which is centred on the path, inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(2, 2, -2, -2);
    const double r = TWKTextFilePreviewCornerRadius(frame.width(), frame.height());
    QPainterPath path;
    path.addRoundedRect(frame, r, r);
    if (over_) painter.fillPath(path, palette().color(QPalette::Highlight));
    QPen pen(TWKGraphics::sharedGraphics()->platformColorNamed("tertiaryLabel"), 1);
    // Dash lengths count in pen widths, so width 1 gives 4 on and 4 off. Flat caps keep the dashes
    // from growing into the gaps.
    pen.setDashPattern({4, 4});
    pen.setDashOffset(0);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.drawPath(path);
    if (value_.isEmpty()) return;
    const QRectF textRect = QRectF(rect()).adjusted(10, 10, -10, -10);
    painter.setClipRect(textRect);
    painter.setFont(miniatureFont());
    painter.setPen(TWKGraphics::sharedGraphics()->platformColorNamed("label"));
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere, value_);
}
