// The mini console on a real X server: the float level re-creates the native window without moving or
// unmapping it, a drag of the resize handle through the window resizes the disc, and the window's shape
// follows the accessories.
#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtTest/QTest>

#include <cstdlib>

#include "mini_fixture.hpp"

namespace {

using twk::test::MiniTestBase;
using twk::test::settleMini;

class MiniX11Test : public MiniTestBase {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, so on another platform the base setup does not run
        // and the test body is passed over.
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the xcb platform on an X server";
        MiniTestBase::SetUp();
    }

    // The position may differ by one pixel on each axis, the size by nothing: x 100 against 101
    // passes, 102 fails, and width 200 against 201 fails.
    static bool within1(const QRect& a, const QRect& b) {
        return std::abs(a.x() - b.x()) <= 1 && std::abs(a.y() - b.y()) <= 1 && a.size() == b.size();
    }
};

TEST_F(MiniX11Test, FloatKeepsTheWindowMappedAndInPlace) {
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    // Both rounds compare with this one frame, so a small shift at each switch adds up and shows.
    const QRect frame = window().frame();
    platform::Defaults& defaults = platform::Defaults::standard();
    for (bool floating : {true, false}) {
        defaults.setBool(kTWKPrefsConsoleMiniFloat, floating);
        settleMini();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window())) << floating;
        EXPECT_TRUE(window().isVisible());
        EXPECT_EQ(window().windowFlags().testFlag(Qt::WindowStaysOnTopHint), floating);
        // The result of the wait is dropped; the expectation after it decides and prints the
        // position reached.
        twk::test::waitUntil([&] { return within1(window().frame(), frame); }, 2);
        EXPECT_TRUE(within1(window().frame(), frame)) << window().frame().x() << "," << window().frame().y();
    }
}

TEST_F(MiniX11Test, ResizeDragThroughTheWindow) {
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    vc().setCloseAndResizeFract(1);
    settleMini();
    EXPECT_EQ(window().mask(), discAndAccessories()) << "the shape holds the slid-out accessories";
    QWidget* resize = vc().miniResizeWC()->view();
    // QRect::bottomRight is the last pixel inside, so this point lies three pixels in from the
    // corner. It has to be outside the disc, or the press would not test the accessory's part of
    // the window shape.
    const QPoint grip = resize->geometry().bottomRight() - QPoint(3, 3);
    ASSERT_FALSE(TWKConsoleMiniWindow::discShape(window().discRect()).contains(grip));
    const QRect before = window().frame();
    QWindow* handle = window().windowHandle();
    QTest::mousePress(handle, Qt::LeftButton, {}, grip);
    // Two moves tell offsets from the press apart from summed steps: adding both offsets would
    // grow the window by 36 by 14 instead of 24 by 10.
    QTest::mouseMove(handle, grip + QPoint(12, 4));
    QTest::mouseMove(handle, grip + QPoint(24, 10));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(24, 10));
    settleMini();
    EXPECT_EQ(window().frame().topLeft(), before.topLeft());
    EXPECT_EQ(window().frame().size(), before.size() + QSize(24, 10));
    EXPECT_EQ(window().mask(), discAndAccessories()) << "the shape follows the new frame";
}

}  // namespace
