#pragma once

// Points, sizes and rectangles of doubles. The UI converts them to its toolkit's types at its edge.

namespace platform {

struct Point {
    double x = 0;
    double y = 0;
    friend constexpr bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend constexpr bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace platform
