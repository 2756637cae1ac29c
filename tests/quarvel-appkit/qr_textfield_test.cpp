// The QR Code generator and view (read back by a real decoder) and the text field.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QPainter>

#include <qrcodegen.hpp>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QVQRCode.hpp"
#include "QVTextField.hpp"
#include "UiTest.hpp"
#include "platform/dispatch.hpp"
#include "platform/task.hpp"
#include "test_files.hpp"
#include "ui/Render.hpp"

namespace {

using twk::test::UiTest;

// The centre of a logical pixel: at(60, 10) is (60.5, 10.5). Probing there keeps clear of the
// edges between pixels at either ratio.
QPointF at(int x, int y) { return {x + 0.5, y + 0.5}; }

class QVQRGeneratorTest : public UiTest {};

// An empty text is still a text and gets the smallest code, 21 modules a side, so 21 * 21 = 441
// bytes with one byte a module. A missing text is refused in the same way as one that is too long.
TEST_F(QVQRGeneratorTest, EncodesTextsAndRefusesWhatDoesNotFit) {
    QVQRCodeGenerator& generator = QVQRCodeGenerator::sharedQRCodeGenerator();
    EXPECT_EQ(&generator, &QVQRCodeGenerator::sharedQRCodeGenerator());

    int64_t size = -1;
    for (const bool onIsBlack : {true, false}) {
        const auto bytes = generator.copyQRBytesFromText(QString(), &size, onIsBlack);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(size, 21);
        ASSERT_EQ(bytes->size(), 441u);
        // The flag picks which byte value stands for a dark module. The first seven modules of the
        // top row are the edge of a finder pattern and dark in any code; the eighth is its light
        // separator and so has the opposite value.
        const uint8_t dark = onIsBlack ? 0x00 : 0xFF;
        for (int x = 0; x < 7; ++x) EXPECT_EQ((*bytes)[x], dark) << x;
        // The operand of ~ is promoted to int, so the result is cast back to a byte: ~0x00 becomes
        // 0xFF and ~0xFF becomes 0x00.
        EXPECT_EQ((*bytes)[7], static_cast<uint8_t>(~dark));
    }

    // Each U+00E9 takes two bytes in UTF-8, so 2400 characters become 4800 bytes, well over the
    // 2331 that fit below.
    const QString tooLong(2400, QChar(0x00e9));
    ASSERT_EQ(tooLong.toUtf8().size(), 4800);
    for (const std::optional<QString>& text : {std::optional<QString>(), std::optional<QString>(tooLong)}) {
        // Reset to -1 before each call, so the 0 checked afterwards must have been written by that
        // call and is not left over from the one before.
        size = -1;
        EXPECT_FALSE(generator.copyQRBitsFromText(text, &size));
        EXPECT_EQ(size, 0);
        size = -1;
        EXPECT_FALSE(generator.copyQRBytesFromText(text, &size, true));
        EXPECT_EQ(size, 0);
        size = -1;
        EXPECT_FALSE(generator.copyQRPathFromText(text, &size));
        EXPECT_EQ(size, 0);
    }

    // The largest byte-mode text of version 40 at level medium still fits.
    EXPECT_TRUE(generator.copyQRBitsFromText(QString(2331, QLatin1Char('a')), &size));
    // A code of version v has 17 + 4 * v modules a side, so version 40 gives 17 + 160 = 177.
    EXPECT_EQ(size, 177);

    // The module path, one pixel a module, is the code's modules.
    const auto code = generator.copyQRBitsFromText(QStringLiteral("HELLO 123"), &size);
    const auto path = generator.copyQRPathFromText(QStringLiteral("HELLO 123"), &size);
    ASSERT_TRUE(code && path);
    // Both calls wrote to size, so this compares the path's size with the code's own before the
    // image is made from it.
    ASSERT_EQ(size, code->getSize());
    QImage image(static_cast<int>(size), static_cast<int>(size), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter, so all drawing has reached the image before its pixels
        // are read.
        QPainter painter(&image);
        painter.fillPath(*path, Qt::black);
    }
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            EXPECT_EQ(qAlpha(image.pixel(x, y)) == 255, code->getModule(x, y)) << x << "," << y;
            EXPECT_TRUE(qAlpha(image.pixel(x, y)) == 255 || qAlpha(image.pixel(x, y)) == 0) << x << "," << y;
        }
    }
    // Text is cut at U+0000, as a C string.
    const auto cut = generator.copyQRBytesFromText(QStringLiteral("AB") + QChar(0) + QStringLiteral("CD"), &size, true);
    const auto plain = generator.copyQRBytesFromText(QStringLiteral("AB"), &size, true);
    EXPECT_EQ(cut, plain);
}

// The rendered view, flattened on white.
QImage renderFlat(QVQRView& view, QSize logical, double ratio) {
    const QImage rendered = twk::test::renderWidget(view, logical, ratio);
    QImage flat(rendered.size(), QImage::Format_ARGB32_Premultiplied);
    // The view leaves the area around its square transparent. Painting it over white gives the
    // decoder an opaque picture with light surroundings.
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(QPoint(0, 0), rendered);
    return flat;
}

// A status of -1 means that the decoder did not start or gave no exit status. Otherwise it is the
// exit code of zbarimg.
struct Decoded {
    int status = -1;
    std::string output;
};

// Runs the decoder on one PNG and collects its standard output through a handler on a separate
// queue. The result is complete only when the process has exited and the handler has seen the end
// of the stream, so both are waited for, up to 30 seconds each.
Decoded zbarimg(const std::filesystem::path& png) {
    Decoded result;
    platform::TaskSpec spec;
    spec.executable = "/usr/bin/zbarimg";
    // Raw output leaves out the symbol type in front of the text, and the binary option keeps the
    // bytes as they were encoded, so UTF-8 text can be compared directly with the input.
    spec.arguments = {"--nodbus", "--raw", "-q", "-Sbinary", png.string()};
    spec.standardOutput = platform::Stdio::Pipe;
    spec.standardError = platform::Stdio::Null;
    platform::ErrorPtr error;
    auto task = platform::Task::launch(std::move(spec), &error);
    if (!task) {
        ADD_FAILURE() << "cannot start zbarimg";
        return result;
    }
    // The handler runs on its own queue while this thread waits, so the output and the end flag
    // are touched under this lock.
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    task->setOutputHandler(platform::Task::Stream::StandardOutput, platform::dispatch::serialQueue("qr-test.zbar"),
                           [&](std::span<const uint8_t> bytes) {
                               std::lock_guard guard(mutex);
                               // An empty span marks the end of the stream. Other spans are pieces
                               // of the output, which may come in several parts and are therefore
                               // appended.
                               if (bytes.empty()) {
                                   ended = true;
                                   done.notify_all();
                               } else {
                                   result.output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                               }
                           });
    EXPECT_TRUE(task->waitUntilExit(30)) << "zbarimg did not end";
    {
        // The exit of the process does not mean that its last output has been handled, as that may
        // still wait on the queue. The predicate also covers an end that came before this wait
        // began.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return ended; }));
    }
    result.status = task->exitStatus().value_or(-1);
    // zbarimg ends a decoded text with a newline that is not part of the code. Only one is
    // removed, so a newline belonging to the text itself would stay.
    if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result;
}

class QVQRViewTest : public UiTest {};

TEST_F(QVQRViewTest, RenderedCodesDecodeToTheirText) {
    // The test fails rather than skips when the decoder is not installed, so a machine without it
    // cannot pass unnoticed.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/zbarimg"))
        << "/usr/bin/zbarimg is missing: install the Debian package zbar-tools (scripts/setup-debian.sh)";
    twk::test::TempDir dir("qr-decode");
    struct Layout {
        QSize size;
        double inset;
        double ratio;
    };
    // A short plain text, a URL with punctuation, and a text whose letters need two and three
    // bytes in UTF-8.
    const std::vector<std::string> texts = {"HELLO 123", "https://example.com/?a=1&b=2", "Grüße, 東京"};
    int n = 0;
    // The first layout leaves 200 - 2 * 20 = 160 points for the code. The second has a square of
    // 180, the shorter side, and leaves 180 - 2 * 12 = 156 points, which are 312 device pixels at
    // ratio 2. With 21 modules neither divides evenly, so the decoder also has to cope with
    // modules that do not fill whole pixels.
    for (const Layout layout : {Layout{QSize(200, 200), 20, 1}, Layout{QSize(300, 180), 12, 2}}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text + " at ratio " + std::to_string(layout.ratio));
            QVQRView view;
            view.setString(QString::fromUtf8(text));
            view.setInset(layout.inset);
            const QImage flat = renderFlat(view, layout.size, layout.ratio);
            // The counter runs over both layouts, so no picture overwrites an earlier one.
            const auto png = dir.path() / ("code-" + std::to_string(n++) + ".png");
            ASSERT_TRUE(flat.save(QString::fromStdString(png.string()), "PNG"));
            const Decoded decoded = zbarimg(png);
            EXPECT_EQ(decoded.status, 0);
            EXPECT_EQ(decoded.output, text);
        }
    }
    // A square without a code reads as none.
    QVQRView empty;
    const auto png = dir.path() / "empty.png";
    ASSERT_TRUE(renderFlat(empty, QSize(200, 200), 1).save(QString::fromStdString(png.string()), "PNG"));
    // zbarimg exits with 4 when it read the image but found no symbol, which tells an empty square
    // from a file that could not be opened.
    EXPECT_EQ(zbarimg(png).status, 4);
}

TEST_F(QVQRViewTest, SquareInsetAndColours) {
    for (const double ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        // In a view of 200 by 100 the square takes the shorter side, 100, and is centred, so it
        // spans x from 50 to 150. Hence x = 49 is still transparent and x = 51 already white.
        QVQRView view;
        EXPECT_FALSE(view.bgColor());
        EXPECT_FALSE(view.fgColor());
        EXPECT_FALSE(view.string());
        const QImage blank = twk::test::renderWidget(view, QSize(200, 100), ratio);
        EXPECT_EQ(twk::test::probe(blank, at(49, 50)).alpha(), 0);
        twk::test::expectColorNear(twk::test::probe(blank, at(51, 50)), QColor(255, 255, 255), 0, "square");

        view.setString(QStringLiteral("HELLO 123"));
        view.setInset(10.7);
        // The inset drops its fraction: 10.7 is kept as 10. The code then covers x from 60 to 140
        // and y from 10 to 90, and the probes below sit just inside and just outside these edges.
        EXPECT_EQ(view.inset(), 10);
        const QImage image = twk::test::renderWidget(view, QSize(200, 100), ratio);
        twk::test::expectColorNear(twk::test::probe(image, at(60, 10)), QColor(0, 0, 0), 0, "finder's corner");
        twk::test::expectColorNear(twk::test::probe(image, at(59, 10)), QColor(255, 255, 255), 0, "inset");
        twk::test::expectColorNear(twk::test::probe(image, at(60, 9)), QColor(255, 255, 255), 0, "inset");
        twk::test::expectColorNear(twk::test::probe(image, at(55, 50)), QColor(255, 255, 255), 0, "inset");
        // The bottom right corner has no finder pattern. For this text its last module is light,
        // so white is right here although the point lies within the code.
        twk::test::expectColorNear(twk::test::probe(image, at(139, 89)), QColor(255, 255, 255), 0, "last module");
        twk::test::expectColorNear(twk::test::probe(image, at(139, 10)), QColor(0, 0, 0), 0, "top-right finder");
        // Nothing but the square is painted; inside it only the two colours and their blend.
        for (const QPointF outside : {at(0, 0), at(49, 99), at(150, 0), at(199, 99)}) {
            EXPECT_EQ(twk::test::probe(image, outside).alpha(), 0);
        }
        // A partly transparent pixel would mean that the square's edge was smoothed or that a
        // module was blended with nothing behind it. Modules may only blend with the background,
        // which is opaque.
        EXPECT_EQ(twk::test::countPixels(image,
                                         [](QColor c) {
                                             return c.alpha() != 0 && c.alpha() != 255;
                                         }),
                  0);

        // Colours are read at the next paint; a code in a tall view sits in the vertical middle.
        view.setBgColor(QColor(0, 0, 255));
        view.setFgColor(QColor(255, 255, 0));
        // The view is now 100 by 200, so the square spans y from 50 to 150. With the inset of 10
        // still set, the code starts at (10, 60), and (5, 55) lies in the margin.
        const QImage tall = twk::test::renderWidget(view, QSize(100, 200), ratio);
        twk::test::expectColorNear(twk::test::probe(tall, at(5, 55)), QColor(0, 0, 255), 0, "background");
        twk::test::expectColorNear(twk::test::probe(tall, at(10, 60)), QColor(255, 255, 0), 0, "foreground");
        EXPECT_EQ(twk::test::probe(tall, at(50, 49)).alpha(), 0);
    }
}

TEST_F(QVQRViewTest, OversizedInsetDrawsOnlyTheBackground) {
    // In a square of 100 an inset of 50 leaves 100 - 2 * 50 = 0 for the code, and 60 would leave
    // -20. The huge value checks that the sum still ends in a plain background and not in a
    // mirrored or scaled code.
    for (const double inset : {50.0, 60.0, 1e9}) {
        QVQRView view;
        view.setString(QStringLiteral("HELLO"));
        view.setInset(inset);
        view.setBgColor(QColor(255, 0, 0));
        const QImage image = twk::test::renderWidget(view, QSize(100, 100), 2);
        EXPECT_EQ(twk::test::countPixels(image, [](QColor c) { return c != QColor(255, 0, 0); }), 0) << inset;
    }
    // Without a string, or with one too long: the square alone.
    for (const std::optional<QString>& text : {std::optional<QString>(), std::optional<QString>(QString(3000, 'x'))}) {
        QVQRView view;
        view.setString(text);
        const QImage image = twk::test::renderWidget(view, QSize(100, 100));
        EXPECT_EQ(twk::test::countPixels(image, [](QColor c) { return c != QColor(255, 255, 255); }), 0);
    }
}

// Counts the paints of a shown widget.
class PaintCounter : public QObject {
public:
    // The filter sees the widget's events before the widget does. The widget must exist first, so
    // tests declare the counter after it.
    explicit PaintCounter(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    // Delivers pending update requests, then returns the number of paints so far.
    int settle() {
        // Delivering one event can post another, such as a paint after an update request, so a
        // single round might return too early.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        return count_;
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == widget_ && event->type() == QEvent::Paint) ++count_;
        // Never consumes the event, so the widget still paints as usual.
        return false;
    }

private:
    QWidget* widget_;
    int count_ = 0;
};

TEST_F(QVQRViewTest, SettersRepaintOnlyOnChange) {
    QVQRView view;
    view.resize(100, 100);
    PaintCounter counter(&view);
    view.show();
    // Showing a widget does not paint it at once. The baseline is taken only after the first
    // paint, or that paint would be charged to the first step.
    ASSERT_TRUE(twk::test::waitUntil([&] { return counter.settle() > 0; }));
    int paints = counter.settle();

    // One setter call, whether it must cause a paint, and the inset expected afterwards.
    struct Step {
        std::string name;
        std::function<void()> act;
        bool repaints;
        double inset;
    };
    // The steps build on one another, so their order matters. After 10.7 the stored inset is 10,
    // so 10.0 is no change, while 10.2 differs from 10 and repaints although it is again cut to
    // 10. NaN and infinity leave the inset alone. -3.9 is cut towards zero, to -3 and not -4. An
    // empty string differs from no string, so that step repaints, whereas a new colour alone does
    // not.
    const std::vector<Step> steps = {
        {"inset 10.7", [&] { view.setInset(10.7); }, true, 10},
        {"inset 10.0", [&] { view.setInset(10.0); }, false, 10},
        {"inset 10.2", [&] { view.setInset(10.2); }, true, 10},
        {"inset NaN", [&] { view.setInset(std::nan("")); }, false, 10},
        {"inset infinity", [&] { view.setInset(INFINITY); }, false, 10},
        {"inset -3.9", [&] { view.setInset(-3.9); }, true, -3},
        {"string", [&] { view.setString(QStringLiteral("HELLO")); }, true, -3},
        {"equal string", [&] { view.setString(QStringLiteral("HELLO")); }, false, -3},
        {"no string", [&] { view.setString(std::nullopt); }, true, -3},
        {"no string again", [&] { view.setString(std::nullopt); }, false, -3},
        {"empty string", [&] { view.setString(QString()); }, true, -3},
        {"colour", [&] { view.setFgColor(QColor(1, 2, 3)); }, false, -3},
    };
    for (const Step& step : steps) {
        step.act();
        // A repaint that came would be delivered by now; the next step's positive control shows it would.
        if (step.repaints) {
            EXPECT_TRUE(twk::test::waitUntil([&] { return counter.settle() > paints; })) << step.name;
        } else {
            EXPECT_EQ(counter.settle(), paints) << step.name;
        }
        // Takes a fresh baseline, so each step is measured only against the paints before it.
        paints = counter.settle();
        EXPECT_EQ(view.inset(), step.inset) << step.name;
    }
}

// 10 points a UTF-16 unit, glyphs 12 high, lines 15 high; remembers what it measured.
class FakeMeasurer : public QVTextMeasurer {
public:
    double opticalWidth(const QString& line) const override {
        // The record lets tests see each candidate the layout tried, not just the line it settled
        // on.
        measured.push_back(line);
        return 10.0 * static_cast<double>(line.size());
    }
    double opticalHeight(const QString&) const override { return 15; }
    double glyphHeight(const QString&) const override { return 12; }
    // Mutable because the measuring methods are const, and the layout accepts a temporary
    // measurer.
    mutable std::vector<QString> measured;
};

class QVTextFieldTest : public UiTest {};

TEST_F(QVTextFieldTest, LayoutTable) {
    struct Row {
        std::string name;
        // Input and expected positions for one layout. An empty list of lines means that nothing
        // is laid out.
        QVTextFieldInput input;
        std::vector<QPointF> lines;  // x, baseline
    };
    const auto input = [](QString text, double width, double height, int64_t vertical, double multiplier,
                          Qt::Alignment alignment) {
        QVTextFieldInput in;
        in.text = std::move(text);
        in.width = width;
        in.height = height;
        in.verticalAlignment = vertical;
        in.lineHeightMultiplier = multiplier;
        in.alignment = alignment;
        return in;
    };
    const QString four = QStringLiteral("abcd");
    const QString twelve = QStringLiteral("abcdefghijkl");
    // "abcd" is 40 wide, so in 100 it starts at (100 - 40) / 2 = 30 when centred and at 60 when
    // right-aligned. "abc" in 95 gives 32.5, which rounds to 33. Twelve letters are 120 wide and
    // start at 0 in any alignment, never at a negative x. With multiplier 1.5 the second baseline
    // is 12 plus 22.5 rounded to 23, so 35. Two centred lines fill 30 of 40, and 5 + 1.5 + 12
    // gives 18.5. With multiplier 0 lines do not advance and share one baseline.
    const std::vector<Row> rows = {
        {"centred", input(four, 100, 30, 4, 0, Qt::AlignHCenter), {{30, 12}}},
        {"right", input(four, 100, 30, 4, 0, Qt::AlignRight), {{60, 12}}},
        {"left", input(four, 100, 30, 4, 0, Qt::AlignLeft), {{0, 12}}},
        {"justified counts as left", input(four, 100, 30, 4, 0, Qt::AlignJustify), {{0, 12}}},
        {"odd centring rounds", input(QStringLiteral("abc"), 95, 30, 4, 0, Qt::AlignHCenter), {{33, 12}}},
        {"wide centred", input(twelve, 100, 30, 4, 0, Qt::AlignHCenter), {{0, 12}}},
        {"wide right", input(twelve, 100, 30, 4, 0, Qt::AlignRight), {{0, 12}}},
        {"wide left", input(twelve, 100, 30, 4, 0, Qt::AlignLeft), {{0, 12}}},
        {"multiplier 1.5", input(QStringLiteral("ab\ncd"), 100, 60, 4, 1.5, Qt::AlignLeft), {{0, 12}, {0, 35}}},
        {"centred vertically", input(QStringLiteral("ab\ncd"), 100, 40, 2, 1, Qt::AlignLeft), {{0, 18.5}, {0, 33.5}}},
        {"protocol defaults", input(QStringLiteral("ab\nc\nd"), 100, 40, 4, 0, Qt::AlignLeft),
         {{0, 12}, {0, 12}, {0, 12}}},
        {"empty", input(QString(), 100, 40, 2, 1, Qt::AlignHCenter), {}},
    };
    for (const Row& row : rows) {
        const QVTextFieldLayout layout = layoutTextField(row.input, FakeMeasurer());
        // Asserted before the loop, because the loop indexes both lists up to the expected length.
        ASSERT_EQ(layout.lines.size(), row.lines.size()) << row.name;
        for (size_t i = 0; i < row.lines.size(); ++i) {
            EXPECT_EQ(layout.lines[i].x, row.lines[i].x()) << row.name << " line " << i;
            EXPECT_EQ(layout.lines[i].baseline, row.lines[i].y()) << row.name << " line " << i;
        }
        EXPECT_FALSE(layout.truncated) << row.name;
    }
}

// Sets only what truncation needs; the other fields keep their defaults.
QVTextFieldInput truncating(const QString& text, double width) {
    QVTextFieldInput in;
    in.text = text;
    in.width = width;
    in.height = 30;
    in.lineBreakMode = QVLineBreakMode::TruncateMiddle;
    return in;
}

TEST_F(QVTextFieldTest, TruncatesInTheMiddle) {
    FakeMeasurer measurer;
    QVTextFieldLayout layout = layoutTextField(truncating(QStringLiteral("abcdefghij"), 85), measurer);
    ASSERT_EQ(layout.lines.size(), 1u);
    // Ten letters are 100 wide and do not fit in 85. With five letters before the ellipsis and
    // three after it the line has 9 units, so 90, still too wide. One letter fewer in front gives
    // 80, which fits.
    EXPECT_EQ(layout.lines[0].text, QStringLiteral("abcd\u2026hij"));
    EXPECT_TRUE(layout.truncated);
    const std::vector<QString> steps(measurer.measured.begin(), measurer.measured.end());
    // The line one step wider must have been measured too, which shows that the text shrinks a
    // cluster at a time and stops at the first fit.
    EXPECT_NE(std::find(steps.begin(), steps.end(), QStringLiteral("abcde\u2026hij")), steps.end());

    layout = layoutTextField(truncating(QStringLiteral("abc"), 85), FakeMeasurer());
    EXPECT_FALSE(layout.truncated);
    EXPECT_EQ(layout.lines[0].text, QStringLiteral("abc"));

    // Down to two clusters, then it stops even though it does not fit.
    layout = layoutTextField(truncating(QStringLiteral("abcdef"), 5), FakeMeasurer());
    EXPECT_TRUE(layout.truncated);
    // "a" with the ellipsis is 20 wide in a field of 5, so the flag says truncated and the line
    // still overruns.
    EXPECT_EQ(layout.lines[0].text, QStringLiteral("a\u2026"));
    layout = layoutTextField(truncating(QStringLiteral("a"), 5), FakeMeasurer());
    EXPECT_TRUE(layout.truncated);
    // A single cluster has no middle to cut. The text stays as it is, but the flag is set because
    // 10 is wider than 5.
    EXPECT_EQ(layout.lines[0].text, QStringLiteral("a"));

    layout = layoutTextField(truncating(QStringLiteral("first\nsecond"), 85), FakeMeasurer());
    // Lines after the first are dropped in this mode, and a flag of their own reports it. "first"
    // is 50 wide and needs no ellipsis.
    EXPECT_TRUE(layout.droppedLines);
    ASSERT_EQ(layout.lines.size(), 1u);
    EXPECT_EQ(layout.lines[0].text, QStringLiteral("first"));
}

// True for the three mark categories of Unicode, characters that attach to the one before them.
bool isCombiningMark(char32_t c) {
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing;
}

TEST_F(QVTextFieldTest, TruncationKeepsGraphemeClustersWhole) {
    const QString grin = QStringLiteral("\U0001F600");
    const QString accented = QStringLiteral("e\u0301");
    // Four emoji of two UTF-16 units each and three joiners make 11 units, so one family measures
    // 110 and does not fit even alone in a width of 95.
    const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    const std::vector<QString> texts = {
        grin + accented + family + grin + accented + family + grin,
        accented + accented + family + family + grin + grin + accented,
        family + accented + grin + family + accented + grin + family + accented,
    };
    for (const QString& text : texts) {
        for (const double width : {10.0, 95.0, 150.0}) {
            FakeMeasurer measurer;
            const QVTextFieldLayout layout = layoutTextField(truncating(text, width), measurer);
            ASSERT_EQ(layout.lines.size(), 1u);
            // Checks each line that was measured and not just the result, so a cluster split
            // halfway through the shrinking is caught even if later steps removed its remains.
            for (const QString& step : measurer.measured) {
                const std::string where = step.toStdString();
                // Fails when a cut falls between the two halves of a surrogate pair, as every
                // emoji here is one.
                EXPECT_TRUE(step.isValidUtf16()) << where;
                const qsizetype ellipsis = step.indexOf(QChar(0x2026));
                if (ellipsis >= 0 && ellipsis + 1 < step.size()) {
                    // A mark directly after the ellipsis would be an accent whose letter was cut
                    // away.
                    EXPECT_FALSE(isCombiningMark(step.at(ellipsis + 1).unicode())) << where;
                }
                // The family is whole or gone: no piece of it outside a whole one.
                QString rest = step;
                // With the whole families taken out, a joiner or a member that remains must come
                // from a broken one, since the other clusters contain neither.
                rest.remove(family);
                EXPECT_FALSE(rest.contains(QChar(0x200D))) << where;
                EXPECT_FALSE(rest.contains(QStringLiteral("\U0001F469"))) << where;
                EXPECT_FALSE(rest.contains(QStringLiteral("\U0001F466"))) << where;
            }
        }
    }
}

TEST_F(QVTextFieldTest, FieldSetsToolTipAndLogsDroppedLines) {
    QVTextField field;
    // The defaults are checked on a fresh field, before any setter runs.
    EXPECT_EQ(field.verticalAlignment(), 4);
    EXPECT_EQ(field.lineHeightMultiplier(), 0);
    EXPECT_EQ(field.kernMultiplier(), 0);
    EXPECT_EQ(field.alignment(), Qt::AlignLeft);
    EXPECT_EQ(field.lineBreakMode(), QVLineBreakMode::Clip);

    field.setLineBreakMode(QVLineBreakMode::TruncateMiddle);
    field.setText(QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
    (void)twk::test::renderWidget(field, QSize(60, 30));
    // Drawing a line that had to be cut puts the full text into the tool tip, so the render has to
    // come before this check.
    EXPECT_EQ(field.toolTip(), QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
    EXPECT_TRUE(field.drawnText().contains(QChar(0x2026)));
    EXPECT_TRUE(field.drawnText().startsWith(QLatin1Char('a')));
    EXPECT_TRUE(field.drawnText().endsWith(QLatin1Char('z')));
    EXPECT_LT(field.drawnText().size(), 26);

    field.setText(QStringLiteral("abc"));
    (void)twk::test::renderWidget(field, QSize(60, 30));
    // A text that fits clears the tool tip left by the previous one.
    EXPECT_TRUE(field.toolTip().isEmpty());
    EXPECT_EQ(field.drawnText(), QStringLiteral("abc"));

    const std::string message =
        "QVTextFieldCell had multiple lines when NSLineBreakByTruncatingMiddle was set. Drawing only first line.";
    // Cutting a single line does not log; the message is kept for lines that are dropped whole.
    EXPECT_EQ(console().count(message), 0u);
    field.setText(QStringLiteral("one\ntwo"));
    (void)twk::test::renderWidget(field, QSize(60, 30));
    EXPECT_EQ(console().count(message), 1u);
    EXPECT_EQ(field.drawnText(), QStringLiteral("one"));

    // In clip mode the tool tip is the field's own.
    field.setLineBreakMode(QVLineBreakMode::Clip);
    field.setToolTip(QStringLiteral("mine"));
    field.setText(QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
    (void)twk::test::renderWidget(field, QSize(60, 30));
    // The text overruns the field here too, but clip mode neither replaces the tool tip nor logs,
    // so the count below stays at 1.
    EXPECT_EQ(field.toolTip(), QStringLiteral("mine"));
    EXPECT_EQ(console().count(message), 1u);

    field.setText(QString());
    const QImage empty = twk::test::renderWidget(field, QSize(60, 30));
    // An empty text must leave every pixel transparent, so the field paints no background of its
    // own.
    EXPECT_EQ(twk::test::countPixels(empty, [](QColor c) { return c.alpha() != 0; }), 0);
}

TEST_F(QVTextFieldTest, CentredTextIsCentredInTheRealFont) {
    for (const double ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        QVTextField field;
        field.setAlignment(Qt::AlignHCenter);
        field.setVerticalAlignment(2);
        field.setColor(QColor(0, 0, 0));
        field.setText(QStringLiteral("Tunnel ready"));
        const QImage image = twk::test::renderWidget(field, QSize(200, 30), ratio);
        const QRect bounds = twk::test::opaqueBounds(image, 1);
        ASSERT_FALSE(bounds.isEmpty());
        // The right edge is the last pixel inside the bounds, hence the + 1: pixels 60 to 139 give
        // 200 / 2 = 100, the middle of the field. One point of slack allows for the blank space at
        // the sides of the real glyphs.
        EXPECT_NEAR((bounds.left() + bounds.right() + 1) / 2.0, 100, 1);
        // Vertically centred lines stay inside the field.
        EXPECT_GT(bounds.top(), 3);
        EXPECT_LT(bounds.bottom(), 27);

        // A kern widens the line around the same centre.
        field.setKernMultiplier(0.2);
        const QImage kerned = twk::test::renderWidget(field, QSize(200, 30), ratio);
        const QRect wide = twk::test::opaqueBounds(kerned, 1);
        // Twelve characters leave eleven gaps, and the kern applied to them must widen the text by
        // more than 10 points in all.
        EXPECT_GT(wide.width(), bounds.width() + 10);
    }
}

}  // namespace
