#pragma once

// The fifteen built-in vector icons, built as paths in a 256 × 256 y-up output space from data authored in a
// 128 × 128 design space (origin top-left, y down).
#include <QtCore/QRectF>
#include <QtGui/QPainterPath>
#include <QtGui/QTransform>

#include <array>
#include <optional>
#include <string_view>

struct TWKVectorIconData {
    std::string_view name;  // the builder's name
    bool lettering;         // drawn with the lettering transform
    std::string_view data;  // absolute path data: M, L, C, Q and Z
};

// What one parse of an icon's data holds: its subpaths and segments, and the extent of its points (control
// points included) in design units.
struct TWKVectorIconStats {
    int subpaths = 0;
    int closed = 0;
    int lines = 0;
    int cubics = 0;
    int quadratics = 0;
    int closingLines = 0;  // the lines a close adds back to a subpath's start
    QRectF designExtent;
};

const std::array<TWKVectorIconData, 15>& TWKVectorIconTable();

// (x, y) -> (2x, 256 - 2y); and (1.4x - 50, 306 - 1.4y) for the lettering.
QTransform TWKVectorIconTransform();
QTransform TWKVectorIconLetteringTransform();

// The path of absolute data, every point sent through the transform. The data is ours: relative commands,
// arcs and malformed numbers assert (and end the parse in a release build).
QPainterPath TWKPathFromDesignData(std::string_view data, const QTransform& transform,
                                   TWKVectorIconStats* stats = nullptr);

// The statistics of the parse that builds the named builder's path; empty for an unknown name.
TWKVectorIconStats TWKVectorIconStatsFor(std::string_view builderName);
// The named builder's path, or none.
std::optional<QPainterPath> TWKVectorIconPathNamed(std::string_view builderName);

QPainterPath TWKCreateBoxRaysPath();
QPainterPath TWKCreateSwitchOffPath();
QPainterPath TWKCreateLetteringPath();
QPainterPath TWKCreateWingsPath();
QPainterPath TWKCreateRocketPath();
QPainterPath TWKCreateDashRowsPath();
QPainterPath TWKCreateCloudArrowPath();
QPainterPath TWKCreateHorizonPath();
QPainterPath TWKCreateDNSArrowPath();
QPainterPath TWKCreateBallPath();
QPainterPath TWKCreateInfinityPath();
QPainterPath TWKCreateBoxWindowPath();
QPainterPath TWKCreateZigZagPath();
QPainterPath TWKCreateCellsPath();
QPainterPath TWKCreateStripsPath();
