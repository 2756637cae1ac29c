#pragma once

// A miniature of a PEM item's text that takes PEM text or a PEM file dropped on it.
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <optional>
#include <string>

class TWKTextFilePreviewView;

class TWKTextFilePreviewViewDelegate {
public:
    virtual ~TWKTextFilePreviewViewDelegate() = default;
    virtual void textFilePreviewViewReceivedDroppedText(TWKTextFilePreviewView* view, const std::string& text) = 0;
    virtual void textFilePreviewViewRefusedDroppedText(TWKTextFilePreviewView* view) = 0;
};

// The frame's corner radius for a frame of w × h: 10, half the height below 20, at most half the width.
double TWKTextFilePreviewCornerRadius(double w, double h);

class TWKTextFilePreviewView : public QWidget {
    Q_OBJECT
public:
    explicit TWKTextFilePreviewView(QWidget* parent = nullptr);

    const QString& value() const { return value_; }
    void setValue(const QString& value);
    bool over() const { return over_; }
    void setOver(bool over);
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    TWKTextFilePreviewViewDelegate* delegate() const { return delegate_; }
    void setDelegate(TWKTextFilePreviewViewDelegate* delegate) { delegate_ = delegate; }

    // The font of the miniature.
    static QFont miniatureFont();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Walks the dragged data: local files first, then text.
    bool takeText(const class QMimeData* data);
    void endDrag();

    QString value_;
    bool over_ = false;
    bool enabled_ = true;
    TWKTextFilePreviewViewDelegate* delegate_ = nullptr;
    std::optional<std::string> holding_;
};
