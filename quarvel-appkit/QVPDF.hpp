#pragma once

// Vector icons and flags of the bundle: one-page SVG documents (or <name>@2x.png rasters where QtSvg
// cannot draw the picture), opened once through a process-wide cache and drawn fitted, filled or at
// natural size, centred, optionally tinted with one colour.
//
// Page space is y-up, with the integral crop box's origin at (0, 0). Drawn unflipped, a page is upright
// in a y-up painter (ui::YUp); flipped, it is upright in a plain (y-down) Qt painter.
//
// Any thread: the cache is guarded, and each document serialises the use of its renderer, so one
// document may be drawn into images from several threads at once.
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QTransform>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QVGraphics.hpp"
#include "platform/value.hpp"

class QPainter;
class QSvgRenderer;

// Fill modes: 0 fit, 1 fill, any other value natural size.
inline constexpr int32_t kQVPDFFillModeFit = 0;
inline constexpr int32_t kQVPDFFillModeFill = 1;

// Where a page goes in a rectangle: the integral crop box scaled by s and moved by (dx, dy) from the
// rectangle's origin.
struct QVPageGeometry {
    QRectF box;
    double s = 0;
    double dx = 0;
    double dy = 0;
};

struct QVPDFPage {
    uint64_t number = 1;
    QRectF cropBox;
};

class QVPDF {
public:
    // The document "name" (or "subdirectory/name") from the cache, else the bundle's <name>.svg, else its
    // <name>@2x.png, stored when `cache` is set. None when the bundle refuses the request, has no such
    // file or the file does not open; nothing is cached then.
    static std::shared_ptr<QVPDF> pdfNamed(std::string_view name, std::optional<std::string_view> subdirectory,
                                           bool cache);
    // The resources' root first, then "icons".
    static std::shared_ptr<QVPDF> pdfNamed(std::string_view name, bool cache);
    // A subdirectory needs the cache flag too; without this, a text would turn into `cache`.
    static std::shared_ptr<QVPDF> pdfNamed(std::string_view name, const char* subdirectory) = delete;
    static std::shared_ptr<QVPDF> pdfNamed(std::string_view name);
    static bool emptyCache();
    // Removes the first entry holding that very object.
    static bool removeFromCache(const std::shared_ptr<QVPDF>& pdf);
    // Tests: stores a document under any key (one document may then be held under two keys).
    static void insertIntoCacheForTesting(const std::string& key, const std::shared_ptr<QVPDF>& pdf);

    // The document of an SVG file, or of a PNG file holding a 2x raster; none when it does not open.
    static std::shared_ptr<QVPDF> withURL(const std::filesystem::path& url);

    ~QVPDF();
    QVPDF(const QVPDF&) = delete;
    QVPDF& operator=(const QVPDF&) = delete;

    int64_t numberOfPages() const { return 1; }
    std::optional<QVPDFPage> page(uint64_t n) const;
    // The crop box of page 1 (the only page) in its own units; empty for any other page.
    QRectF cropBoxForPage(uint64_t n) const;
    // The file's bytes, read anew; empty when it cannot be read.
    platform::Bytes pdfData() const;
    const std::filesystem::path& url() const { return url_; }
    // "<QVPDF: 0x…> <path>"
    std::string description() const;

    static QVPageGeometry pageGeometry(QRectF cropBox, QSizeF rect, int32_t fillMode);

    // Page 0 means 1. Null context: the current painter. No colour space means sRGB. A tinted page is
    // always fitted.
    void drawPageNumber(int64_t page, QRectF rect, std::optional<QColor> color,
                        std::optional<QVColorSpace> colorSpace, QPainter* context, int32_t fillMode);
    // Pages outside 1..count draw nothing. An untinted page ignores the factor; a tinted one goes through
    // a mask of the rectangle scaled by the factor when above 1, the page scaled by the factor inside it.
    void drawPageNumber(int64_t page, QRectF rect, std::optional<QColor> color, QPainter* context,
                        double scaleFactor, int32_t fillMode, bool flipped = true);

    // The page in an upright ARGB32 premultiplied image of its aspect covering fitToSize; null on failure.
    QImage createCGImageForPage(uint64_t page, QSizeF fitToSize, QSizeF* actualSize = nullptr);
    QImage rasterizedNSImageForPage(uint64_t page, QSizeF fitToSize);

private:
    struct Document;

    QVPDF(std::filesystem::path url, std::unique_ptr<Document> document);
    // Draws the page into (0, 0, box width, box height) of the painter's y-up space.
    void drawPage(QPainter& painter, const QRectF& integralBox);
    // Fills `mask` with the tint where it has paint and draws it over (0, 0, w, h) of rect's origin.
    static void drawMask(QPainter& painter, QImage& mask, const QRectF& rect, const QColor& tint);
    // A transparent mask of W × H pixels, or null (logging when too large).
    static QImage makeMask(int64_t width, int64_t height);

    std::filesystem::path url_;
    std::mutex mutex_;  // every use of the renderer
    std::unique_ptr<Document> document_;
    QRectF cropBox_;
};

// Shows one page of a document, tinted by pdfColorPlatform, else pdfColor.
class QVPDFView : public QWidget {
public:
    explicit QVPDFView(QWidget* parent = nullptr);

    const std::shared_ptr<QVPDF>& pdf() const { return pdf_; }
    void setPdf(std::shared_ptr<QVPDF> pdf);  // page number 1
    const std::optional<QColor>& pdfColor() const { return pdfColor_; }
    void setPdfColor(std::optional<QColor> color);
    const std::optional<QColor>& pdfColorPlatform() const { return pdfColorPlatform_; }
    void setPdfColorPlatform(std::optional<QColor> color);
    int64_t pdfPageNum() const { return pdfPageNum_; }
    void setPdfPageNum(int64_t page);  // repaints only on change
    int32_t fillMode() const { return fillMode_; }
    void setFillMode(int32_t mode) { fillMode_ = mode; }
    QTransform trans() const;
    void setTrans(const QTransform& transform);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<QVPDF> pdf_;
    std::optional<QColor> pdfColor_;
    std::optional<QColor> pdfColorPlatform_;
    int64_t pdfPageNum_ = 0;
    int32_t fillMode_ = kQVPDFFillModeFit;
    mutable std::mutex transMutex_;
    QTransform trans_;
};

// A button that draws only one page of a document: pdfHighlightColor (else pdfColor) while down or
// checked, else pdfColor.
class QVPDFButtonCell : public QAbstractButton {
public:
    explicit QVPDFButtonCell(QWidget* parent = nullptr);

    const std::shared_ptr<QVPDF>& pdf() const { return pdf_; }
    void setPdf(std::shared_ptr<QVPDF> pdf);  // page number 1
    const std::optional<QColor>& pdfColor() const { return pdfColor_; }
    void setPdfColor(std::optional<QColor> color);
    const std::optional<QColor>& pdfHighlightColor() const { return pdfHighlightColor_; }
    void setPdfHighlightColor(std::optional<QColor> color);
    int64_t pdfPageNum() const { return pdfPageNum_; }
    void setPdfPageNum(int64_t page);
    double pdfInset() const { return pdfInset_; }
    void setPdfInset(double inset);
    int32_t fillMode() const { return fillMode_; }
    void setFillMode(int32_t mode) { fillMode_ = mode; }

    // "<QVPDFButtonCell: 0x…>"
    std::string description() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<QVPDF> pdf_;
    std::optional<QColor> pdfColor_;
    std::optional<QColor> pdfHighlightColor_;
    int64_t pdfPageNum_ = 1;
    double pdfInset_ = 0;
    int32_t fillMode_ = kQVPDFFillModeFit;
};
