/*
 * Loads one-page SVG documents or double-resolution PNG rasters, shares them through a
 * process-wide cache and paints them into widgets or images. A name is resolved to a path, withURL
 * turns the file into a document, and the drawing calls place its page with pageGeometry before
 * drawPage renders it. Tinted pages take a detour: they are rendered into a transparent mask,
 * recolored there and then painted onto the target. One mutex guards the cache and another, one
 * per document, serialises rendering, so a document can be shared between threads. The two widgets
 * at the end hold a document and its colors and call the same drawing path when they paint.
 */
#include "QVPDF.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <utility>

#include "platform/console.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "ui/Bundle.hpp"
#include "ui/YUp.hpp"

namespace {

constexpr char kSvgType[] = "svg";
constexpr char kRasterType[] = "png";
constexpr char kRasterSuffix[] = "@2x";
constexpr char kIconsSubdirectory[] = "icons";
// Larger masks come only from absurd rectangles or factors.
constexpr double kMaxMaskSide = 16384;

struct Cache {
    std::mutex mutex;  // held for look-up, load and insertion
    std::map<std::string, std::shared_ptr<QVPDF>, std::less<>> entries;
};

// Never destroyed: cached documents outlive the application object and any thread.
Cache& sharedCache() {
    static Cache* cache = new Cache;
    return *cache;
}

// The subdirectory is part of the key, so "flag" in the root and "icons/flag" are separate
// entries.
std::string cacheKey(std::string_view name, std::optional<std::string_view> subdirectory) {
    return subdirectory ? fmt::format("{}/{}", *subdirectory, name) : std::string(name);
}

// Render hints belong to one painter, so each newly created one needs this call, those on masks
// included.
void setHints(QPainter& painter) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
}

}  // namespace

// Exactly one of the two is filled: a null svg means the raster is the content, and the
// constructor and drawPage branch on that.
struct QVPDF::Document {
    std::unique_ptr<QSvgRenderer> svg;
    QImage raster;  // 2x: one point is two pixels
};

// ---- Loading and the cache

std::shared_ptr<QVPDF> QVPDF::pdfNamed(std::string_view name, std::optional<std::string_view> subdirectory,
                                       bool cache) {
    if (!ui::Bundle::acceptsRequest(name, subdirectory)) {
        // The bundle logs the refusal; a refused request never reaches the cache's key space.
        (void)ui::Bundle::pathForResource(name, kSvgType, subdirectory);
        return nullptr;
    }
    const std::string key = cacheKey(name, subdirectory);
    Cache& shared = sharedCache();
    // Held across the file load too, so two threads asking for the same new name do not load it
    // twice. The price is that other look-ups wait for the load.
    std::lock_guard guard(shared.mutex);
    // A hit is returned even when `cache` is false, since that flag governs storing only.
    if (const auto it = shared.entries.find(key); it != shared.entries.end()) return it->second;
    auto path = ui::Bundle::pathForResource(name, kSvgType, subdirectory);
    if (!path) path = ui::Bundle::pathForResource(name, kRasterType, subdirectory, kRasterSuffix);
    if (!path) return nullptr;
    auto pdf = withURL(*path);
    if (pdf && cache) shared.entries.emplace(key, pdf);
    return pdf;
}

std::shared_ptr<QVPDF> QVPDF::pdfNamed(std::string_view name, bool cache) {
    // A refused name is passed on once, so the refusal is handled a single time and "icons" is not
    // tried.
    if (!ui::Bundle::acceptsRequest(name)) return pdfNamed(name, std::nullopt, cache);
    if (auto pdf = pdfNamed(name, std::nullopt, cache)) return pdf;
    return pdfNamed(name, kIconsSubdirectory, cache);
}

std::shared_ptr<QVPDF> QVPDF::pdfNamed(std::string_view name) { return pdfNamed(name, true); }

bool QVPDF::emptyCache() {
    Cache& shared = sharedCache();
    // Declared outside the locked block, so the documents are destroyed after the mutex is
    // released and a large cache does not stall other threads. Documents still held by callers
    // live on.
    decltype(shared.entries) dropped;
    {
        std::lock_guard guard(shared.mutex);
        dropped.swap(shared.entries);
    }
    return true;
}

bool QVPDF::removeFromCache(const std::shared_ptr<QVPDF>& pdf) {
    if (!pdf) return false;
    Cache& shared = sharedCache();
    // Declared before the guard and therefore destroyed after it, which keeps any release of the
    // document outside the lock. A document stored under two keys needs two calls.
    std::shared_ptr<QVPDF> dropped;
    std::lock_guard guard(shared.mutex);
    for (auto it = shared.entries.begin(); it != shared.entries.end(); ++it) {
        if (it->second == pdf) {
            dropped = std::move(it->second);
            shared.entries.erase(it);
            return true;
        }
    }
    return false;
}

// Replaces an existing entry, unlike the emplace in pdfNamed. For pdfNamed to find it, the key has
// to look like the result of cacheKey, such as "icons/flag".
void QVPDF::insertIntoCacheForTesting(const std::string& key, const std::shared_ptr<QVPDF>& pdf) {
    Cache& shared = sharedCache();
    std::lock_guard guard(shared.mutex);
    shared.entries.insert_or_assign(key, pdf);
}

std::shared_ptr<QVPDF> QVPDF::withURL(const std::filesystem::path& url) {
    const auto bytes = platform::fs::readFile(url);
    if (!bytes) return nullptr;
    const QByteArray data(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    auto document = std::make_unique<Document>();
    // The comparison is exact and case-sensitive; every other extension is handed to the SVG
    // loader.
    if (url.extension() == ".png") {
        if (!document->raster.loadFromData(data, "PNG") || document->raster.isNull()) return nullptr;
        // Premultiplied ARGB is also the format of the masks and the output images, so drawing
        // needs no conversion each time.
        document->raster = document->raster.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    } else {
        document->svg = std::make_unique<QSvgRenderer>();
        if (!document->svg->load(data) || !document->svg->isValid()) return nullptr;
        // Owned by the GUI thread, not by a worker that may end.
        QCoreApplication* app = QCoreApplication::instance();
        // A QObject can be moved only from the thread it lives in, so this has to happen here, on
        // the thread that has just created the renderer.
        if (app != nullptr && QThread::currentThread() != app->thread()) document->svg->moveToThread(app->thread());
    }
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<QVPDF>(new QVPDF(url, std::move(document)));
}

QVPDF::QVPDF(std::filesystem::path url, std::unique_ptr<Document> document)
    : url_(std::move(url)), document_(std::move(document)) {
    if (document_->svg) {
        cropBox_ = document_->svg->viewBoxF();
    } else {
        // Two pixels make one point: 65 by 48 pixels become 32.5 by 24. Dividing by 2.0 keeps the
        // half point of odd sizes.
        cropBox_ = QRectF(0, 0, document_->raster.width() / 2.0, document_->raster.height() / 2.0);
    }
}

QVPDF::~QVPDF() = default;

// ---- Pages

std::optional<QVPDFPage> QVPDF::page(uint64_t n) const {
    if (n != 1) return std::nullopt;
    return QVPDFPage{1, cropBox_};
}

QRectF QVPDF::cropBoxForPage(uint64_t n) const { return n == 1 ? cropBox_ : QRectF(); }

// Comes from the file as it is now, so it can differ from the loaded document if the file has
// changed since.
platform::Bytes QVPDF::pdfData() const { return platform::fs::readFile(url_).value_or(platform::Bytes{}); }

std::string QVPDF::description() const {
    return fmt::format("{} {}", platform::baseDescription("QVPDF", this), url_.string());
}

// Rounds the crop box outwards to whole units, scales it and centers it. A box of 24 by 24 in a
// rectangle of 48 by 36 has ratios 2 and 1.5: fit gives s = 1.5, dx = 6, dy = 0; fill gives s = 2,
// dx = 0, dy = -6, so it overhangs; natural size gives s = 1, dx = 12, dy = 6.
QVPageGeometry QVPDF::pageGeometry(QRectF cropBox, QSizeF rect, int32_t fillMode) {
    QVPageGeometry g;
    const double left = std::floor(cropBox.left()), top = std::floor(cropBox.top());
    const double right = std::ceil(cropBox.left() + cropBox.width());
    const double bottom = std::ceil(cropBox.top() + cropBox.height());
    g.box = QRectF(left, top, right - left, bottom - top);
    // An empty box leaves s at 0, which the drawing methods take as nothing to draw.
    if (g.box.width() > 0 && g.box.height() > 0) {
        const double sx = rect.width() / g.box.width(), sy = rect.height() / g.box.height();
        g.s = fillMode == kQVPDFFillModeFit ? std::min(sx, sy) : fillMode == kQVPDFFillModeFill ? std::max(sx, sy) : 1.0;
    }
    g.dx = (rect.width() - g.box.width() * g.s) / 2;
    g.dy = (rect.height() - g.box.height() * g.s) / 2;
    return g;
}

void QVPDF::drawPage(QPainter& painter, const QRectF& integralBox) {
    // Painting changes the renderer's state, so two threads drawing the same document take turns
    // here, even with separate painters.
    std::lock_guard guard(mutex_);
    painter.save();
    // The document's own content runs y-down from the box's top-left.
    painter.translate(0, integralBox.height());
    painter.scale(1, -1);
    painter.translate(-integralBox.x(), -integralBox.y());
    if (document_->svg) {
        // The bounds are the unrounded view box, so fractional content keeps its place inside the
        // integral box and is not stretched to fill it.
        document_->svg->render(&painter, document_->svg->viewBoxF());
    } else {
        // cropBox_ is half the pixel size, so the raster is drawn at two pixels per unit.
        painter.drawImage(cropBox_, document_->raster);
    }
    painter.restore();
}

QImage QVPDF::makeMask(int64_t width, int64_t height) {
    if (width < 1 || height < 1) return {};
    // Checked before the narrowing to int below, which values as large as those from pixels()
    // would overflow. A size under one pixel returned earlier without a log entry.
    if (static_cast<double>(width) > kMaxMaskSide || static_cast<double>(height) > kMaxMaskSide) {
        platform::console::log(fmt::format("QVPDF mask too large: {}×{}", width, height));
        return {};
    }
    QImage mask(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and drawMask tints wherever alpha is not 0, so the mask
    // has to start out fully transparent.
    mask.fill(Qt::transparent);
    return mask;
}

namespace {

// A pixel count from a non-negative size, clamped so that an absurd one still reads as too large.
int64_t pixels(double value) {
    // Written as a negation so that NaN is caught along with zero and negative sizes. Converting
    // NaN to an integer would be undefined.
    if (!(value > 0)) return 0;
    // The conversion truncates, so 60.8 becomes 60; a caller that wants the nearest pixel rounds
    // first. Infinity is cut to 1e12, which makeMask then rejects.
    return static_cast<int64_t>(std::min(value, 1e12));
}

}  // namespace

void QVPDF::drawMask(QPainter& painter, QImage& mask, const QRectF& rect, const QColor& tint) {
    {
        // The block ends this painter before the mask is used as a source image below.
        QPainter tinter(&mask);
        // SourceIn keeps the tint's color and multiplies its alpha by the mask's: a half-covered
        // edge pixel under a tint of alpha 0.5 ends at 0.25. The page's own colors are lost, only
        // its coverage counts.
        tinter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tinter.fillRect(mask.rect(), tint);
    }
    painter.save();
    painter.translate(rect.topLeft());
    // The mask is stretched to the rectangle whatever its pixel size, so mask resolution affects
    // sharpness, not placement.
    painter.drawImage(QRectF(0, 0, rect.width(), rect.height()), mask);
    painter.restore();
}

void QVPDF::drawPageNumber(int64_t page, QRectF rect, std::optional<QColor> color,
                           std::optional<QVColorSpace> /*colorSpace*/, QPainter* context, int32_t fillMode) {
    QPainter* painter = context != nullptr ? context : ui::CurrentPainter::get();
    if (painter == nullptr) {
        platform::console::log("Tried to draw QVPDF page with no context");
        return;
    }
    // Done before the range checks, so 0 draws the first page here, while the overload with a
    // scale factor rejects it. Negative numbers return silently, too large ones are logged.
    if (page == 0) page = 1;
    if (page > numberOfPages()) {
        platform::console::log(fmt::format("PDF error for {}", description()));
        return;
    }
    if (page < 1) return;
    painter->save();
    if (!color) {
        const QVPageGeometry g = pageGeometry(cropBox_, rect.size(), fillMode);
        // Also stops an empty crop box or rectangle, whose scale is 0, and a scale that is not
        // finite, before it reaches the painter.
        if (g.s > 0 && std::isfinite(g.s)) {
            painter->translate(rect.topLeft());
            painter->translate(g.dx, g.dy);
            painter->scale(g.s, g.s);
            drawPage(*painter, g.box);
        }
    } else {
        // The mask's pixel grid is the rectangle's own coordinate system at the device's resolution.
        const QTransform device = painter->deviceTransform();
        // Length of one horizontal unit in device pixels. Using both terms keeps it right under
        // rotation: a quarter turn at double resolution has m11 = 0 and m12 = 2, so k is still 2.
        const double k = std::hypot(device.m11(), device.m12());
        QImage mask = makeMask(pixels(std::round(rect.width() * k)), pixels(std::round(rect.height() * k)));
        if (!mask.isNull()) {
            // Always fitted: the fillMode argument has no effect on a tinted page.
            const QVPageGeometry g = pageGeometry(cropBox_, rect.size(), kQVPDFFillModeFit);
            if (g.s > 0 && std::isfinite(g.s)) {
                QPainter masker(&mask);
                setHints(masker);
                // Taken from the rounded mask size and not from k, so the page spans the mask
                // exactly: 24.3 units at k = 2 become 49 pixels, a scale of about 2.016. A mask
                // that is not null implies a rectangle with positive sides, so neither division is
                // by zero.
                masker.scale(mask.width() / rect.width(), mask.height() / rect.height());
                masker.translate(g.dx, g.dy);
                masker.scale(g.s, g.s);
                drawPage(masker, g.box);
            }
            // The masker's scope has closed by now, which matters because drawMask opens its own
            // painter on the same image and an image takes one active painter at a time.
            drawMask(*painter, mask, rect, *color);
        }
    }
    painter->restore();
}

void QVPDF::drawPageNumber(int64_t page, QRectF rect, std::optional<QColor> color, QPainter* context,
                           double scaleFactor, int32_t fillMode, bool flipped) {
    QPainter* painter = context != nullptr ? context : ui::CurrentPainter::get();
    if (painter == nullptr) {
        platform::console::log(fmt::format("ERR: null cxt in {}", description()));
        return;
    }
    if (numberOfPages() < 1) {
        platform::console::log(fmt::format("PDF error for {}", description()));
        return;
    }
    if (page < 1 || page > numberOfPages()) return;
    const QVPageGeometry g = pageGeometry(cropBox_, rect.size(), fillMode);
    const bool drawable = g.s > 0 && std::isfinite(g.s);
    painter->save();
    if (!color) {
        if (drawable) {
            painter->translate(rect.topLeft());
            // Maps y to height - y within the rectangle, which cancels the flip in drawPage and
            // leaves the page upright in a y-down painter.
            if (flipped) {
                painter->translate(0, rect.height());
                painter->scale(1, -1);
            }
            painter->translate(g.dx, g.dy);
            painter->scale(g.s, g.s);
            drawPage(*painter, g.box);
        }
    } else {
        // The mask never gets fewer pixels than the rectangle has units, and a NaN factor counts
        // as 1 here. A 24 by 24 rectangle at factor 2 gets a 48 by 48 mask, which drawMask puts
        // back into 24 units.
        const double factor = scaleFactor > 1 ? scaleFactor : 1.0;
        QImage mask = makeMask(pixels(rect.width() * factor), pixels(rect.height() * factor));
        if (!mask.isNull()) {
            // A zero, negative or NaN factor leaves the mask blank, so the tinting below paints
            // nothing.
            if (drawable && scaleFactor > 0 && std::isfinite(scaleFactor)) {
                QPainter masker(&mask);
                setHints(masker);
                if (flipped) {
                    // Comes before the scaling, so the offset is in mask pixels, unlike the
                    // untinted branch, where it is in rectangle units.
                    masker.translate(0, mask.height());
                    masker.scale(1, -1);
                }
                masker.scale(scaleFactor, scaleFactor);
                // dx and dy are in rectangle units, hence applied after the factor and before the
                // page's own scale.
                masker.translate(g.dx, g.dy);
                masker.scale(g.s, g.s);
                drawPage(masker, g.box);
            }
            drawMask(*painter, mask, rect, *color);
        }
    }
    painter->restore();
}

// ---- Rasterising

QImage QVPDF::createCGImageForPage(uint64_t n, QSizeF fitToSize, QSizeF* actualSize) {
    const auto pg = page(n);
    if (!pg) return {};
    if (fitToSize.width() <= 0 || fitToSize.height() <= 0) {
        platform::console::log("Bailing on CG image creation to avert divide-by-zero");
        return {};
    }
    if (pg->cropBox.width() <= 0 || pg->cropBox.height() <= 0) {
        platform::console::log("Bailing on CG image creation to avert cropbox divide-by-zero");
        return {};
    }
    const double aspect = pg->cropBox.width() / pg->cropBox.height();
    double width = 0, height = 0;
    // Picks the size that covers fitToSize at the page's aspect. For aspect 2, a request of 100 by
    // 100 gives 200 by 100, and 300 by 100 gives 300 by 150, so one side matches and the other may
    // exceed the request.
    if (fitToSize.width() / fitToSize.height() > aspect) {
        width = fitToSize.width();
        height = fitToSize.width() / aspect;
    } else {
        width = fitToSize.height() * aspect;
        height = fitToSize.height();
    }
    width = std::round(width);
    height = std::round(height);
    // Written before the limit check, so the caller learns the computed size even when the image
    // comes back null for being too small or too large. The earlier exits leave it untouched.
    if (actualSize != nullptr) *actualSize = QSizeF(width, height);
    if (width < 1 || height < 1 || width > kMaxMaskSide || height > kMaxMaskSide) return {};
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    setHints(painter);
    {
        // The page is drawn unflipped, which is upright only in y-up space. The block destroys
        // this helper while the painter is still active.
        ui::YUp up(painter, height);
        drawPageNumber(static_cast<int64_t>(n), QRectF(0, 0, width, height), std::nullopt, &painter, 1.0,
                       kQVPDFFillModeFit, false);
    }
    painter.end();
    return image;
}

QImage QVPDF::rasterizedNSImageForPage(uint64_t n, QSizeF fitToSize) {
    QImage image = createCGImageForPage(n, fitToSize, nullptr);
    if (!image.isNull()) image.setDevicePixelRatio(1);
    return image;
}

// ---- QVPDFView

QVPDFView::QVPDFView(QWidget* parent) : QWidget(parent) {}

// The explicit update is needed because setPdfPageNum returns early when the page is already 1,
// and the new document would then not show.
void QVPDFView::setPdf(std::shared_ptr<QVPDF> pdf) {
    pdf_ = std::move(pdf);
    setPdfPageNum(1);
    update();
}

void QVPDFView::setPdfColor(std::optional<QColor> color) {
    pdfColor_ = std::move(color);
    update();
}

void QVPDFView::setPdfColorPlatform(std::optional<QColor> color) {
    pdfColorPlatform_ = std::move(color);
    update();
}

void QVPDFView::setPdfPageNum(int64_t page) {
    if (page == pdfPageNum_) return;
    pdfPageNum_ = page;
    update();
}

QTransform QVPDFView::trans() const {
    std::lock_guard guard(transMutex_);
    return trans_;
}

// Only stores the value under the lock, without asking for a repaint, so the new transform shows
// at the next paint.
void QVPDFView::setTrans(const QTransform& transform) {
    std::lock_guard guard(transMutex_);
    trans_ = transform;
}

void QVPDFView::paintEvent(QPaintEvent* /*event*/) {
    if (pdfPageNum_ < 0 || !pdf_) return;
    QPainter painter(this);
    setHints(painter);
    // A Qt widget is already y-down: the flipped page is upright here.
    painter.setWorldTransform(trans(), true);
    // What counts is whether the platform color is set, not what it holds: a fully transparent one
    // still hides pdfColor_.
    const std::optional<QColor>& tint = pdfColorPlatform_ ? pdfColorPlatform_ : pdfColor_;
    // Factor 2.0 gives a tinted page two mask pixels per unit on any screen. Page 0, the initial
    // value, draws nothing in this overload.
    pdf_->drawPageNumber(pdfPageNum_, QRectF(rect()), tint, &painter, 2.0, fillMode_, true);
}

// ---- QVPDFButtonCell

QVPDFButtonCell::QVPDFButtonCell(QWidget* parent) : QAbstractButton(parent) {}

// As in the view, the page number resets to 1, and the update covers the case where it was 1
// already.
void QVPDFButtonCell::setPdf(std::shared_ptr<QVPDF> pdf) {
    pdf_ = std::move(pdf);
    setPdfPageNum(1);
    update();
}

void QVPDFButtonCell::setPdfColor(std::optional<QColor> color) {
    pdfColor_ = std::move(color);
    update();
}

void QVPDFButtonCell::setPdfHighlightColor(std::optional<QColor> color) {
    pdfHighlightColor_ = std::move(color);
    update();
}

void QVPDFButtonCell::setPdfPageNum(int64_t page) {
    if (page == pdfPageNum_) return;
    pdfPageNum_ = page;
    update();
}

void QVPDFButtonCell::setPdfInset(double inset) {
    if (inset == pdfInset_) return;
    pdfInset_ = inset;
    update();
}

std::string QVPDFButtonCell::description() const { return platform::baseDescription("QVPDFButtonCell", this); }

void QVPDFButtonCell::paintEvent(QPaintEvent* /*event*/) {
    if (!pdf_) {
        platform::console::log(fmt::format("{} missing PDF resource", description()));
        return;
    }
    QRectF frame(rect());
    // The inset comes off all four sides: 4 turns 24 by 24 into 16 by 16, and 12 leaves nothing,
    // which the next check catches. A negative inset enlarges the frame.
    if (pdfInset_ != 0) frame.adjust(pdfInset_, pdfInset_, -pdfInset_, -pdfInset_);
    if (!(frame.width() > 0) || !(frame.height() > 0)) {
        platform::console::log("WTF");
        return;
    }
    const bool highlighted = isDown() || isChecked();
    // With no highlight color the normal one stays in use, and with neither set the page keeps its
    // own colors.
    const std::optional<QColor>& tint =
        highlighted ? (pdfHighlightColor_ ? pdfHighlightColor_ : pdfColor_) : pdfColor_;
    QPainter painter(this);
    setHints(painter);
    // The mask factor comes from the painter here, not from a fixed 2.0 as in the view.
    pdf_->drawPageNumber(pdfPageNum_, frame, tint, &painter, ui::backingScale(painter), fillMode_, true);
}
