// twk-earth-textures LAND_JSON OUT_DIR: the globe's earth textures from a TopoJSON of land polygons.
// Writes earth-day.png and earth-night.png (2048 × 1024, equirectangular, top row at latitude 90, left
// column at longitude -180) and earth-clouds.png (1024 × 512 grey, seamless). The output depends only on
// the input file. Exit 0 on success, 1 on a failed run, 64 on bad usage.
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 2048, kHeight = 1024;
constexpr int kCloudWidth = 1024, kCloudHeight = 512;
// sphereNoise adds the octave number to its seed, so the five cloud octaves use 2718 to 2722,
// clear of the 101 to 104 used for land.
constexpr uint32_t kCloudSeed = 2718;

using Ring = std::vector<QPointF>;  // (longitude, latitude)

// ---- TopoJSON -----------------------------------------------------------------------------------------

struct Topology {
    std::vector<std::vector<QPointF>> arcs;  // decoded, in degrees
    // Outer rings and holes stand side by side without a mark; landMask tells them apart by its
    // fill rule.
    std::vector<std::vector<Ring>> polygons;
};

// Decodes the shared arcs first, then assembles the named object's rings from copies of them. On
// false, error holds the reason and out may be partly filled, so the caller must drop it.
bool decode(const QJsonObject& root, const char* objectName, Topology& out, std::string& error) {
    const QJsonObject transform = root.value("transform").toObject();
    const QJsonArray scale = transform.value("scale").toArray();
    const QJsonArray translate = transform.value("translate").toArray();
    // With a scale and a translate the points are integer steps from the previous point; without
    // them they are plain degrees.
    const bool quantised = scale.size() == 2 && translate.size() == 2;
    for (const QJsonValue& arcValue : root.value("arcs").toArray()) {
        std::vector<QPointF> arc;
        // The running sum starts again at 0 for each arc. With scale 0.01 and translate -180, the
        // x values 1000 and 5 decode to -170 and then 1005 × 0.01 - 180 = -169.95.
        double x = 0, y = 0;
        for (const QJsonValue& pv : arcValue.toArray()) {
            const QJsonArray p = pv.toArray();
            if (p.size() < 2) {
                error = "an arc has a point with fewer than two numbers";
                return false;
            }
            if (quantised) {
                x += p[0].toDouble();
                y += p[1].toDouble();
                arc.emplace_back(x * scale[0].toDouble() + translate[0].toDouble(),
                                 y * scale[1].toDouble() + translate[1].toDouble());
            } else {
                arc.emplace_back(p[0].toDouble(), p[1].toDouble());
            }
        }
        out.arcs.push_back(std::move(arc));
    }
    const auto ringOf = [&](const QJsonArray& indices, Ring& ring) {
        for (const QJsonValue& iv : indices) {
            const int index = iv.toInt();
            // A negative index means the arc run backwards, stored as the bitwise complement so
            // that arc 0 can be reversed too: -1 is arc 0, -3 is arc 2.
            const int arcIndex = index < 0 ? ~index : index;
            if (arcIndex < 0 || arcIndex >= static_cast<int>(out.arcs.size())) {
                error = "an arc index is out of range";
                return false;
            }
            // A copy, since the reversal must not touch the shared arc: a neighbouring ring may
            // use it in the other direction.
            std::vector<QPointF> arc = out.arcs[static_cast<std::size_t>(arcIndex)];
            if (index < 0) std::reverse(arc.begin(), arc.end());
            // Consecutive arcs share their joining point.
            ring.insert(ring.end(), arc.begin() + (ring.empty() ? 0 : 1), arc.end());
        }
        return true;
    };
    const auto polygonOf = [&](const QJsonArray& rings) {
        std::vector<Ring> polygon;
        for (const QJsonValue& rv : rings) {
            Ring ring;
            if (!ringOf(rv.toArray(), ring)) return false;
            polygon.push_back(std::move(ring));
        }
        out.polygons.push_back(std::move(polygon));
        return true;
    };
    const QJsonObject object = root.value("objects").toObject().value(objectName).toObject();
    if (object.isEmpty()) {
        error = std::string("no object \"") + objectName + "\"";
        return false;
    }
    QJsonArray geometries = object.value("geometries").toArray();
    if (object.value("type").toString() != "GeometryCollection") geometries = QJsonArray{object};
    for (const QJsonValue& gv : geometries) {
        const QJsonObject g = gv.toObject();
        const QString type = g.value("type").toString();
        // A Polygon's arcs are a list of rings, a MultiPolygon's a list of such lists. Other
        // geometry types are passed over without an error.
        if (type == "Polygon") {
            if (!polygonOf(g.value("arcs").toArray())) return false;
        } else if (type == "MultiPolygon") {
            for (const QJsonValue& pv : g.value("arcs").toArray()) {
                if (!polygonOf(pv.toArray())) return false;
            }
        }
    }
    return true;
}

// ---- noise --------------------------------------------------------------------------------------------

uint32_t hash3(int32_t x, int32_t y, int32_t z, uint32_t seed) {
    // Unsigned arithmetic wraps by definition, so negative coordinates are valid input and a given
    // point and seed hash alike on every platform; the repeatable output rests on this.
    uint32_t h = seed * 0x9E3779B1u;
    h ^= static_cast<uint32_t>(x) * 0x85EBCA77u;
    h = (h << 13) | (h >> 19);
    h ^= static_cast<uint32_t>(y) * 0xC2B2AE3Du;
    h = (h << 13) | (h >> 19);
    h ^= static_cast<uint32_t>(z) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

double lattice(int32_t x, int32_t y, int32_t z, uint32_t seed) { return hash3(x, y, z, seed) / 4294967295.0; }

// Maps 0 to 0 and 1 to 1 with zero slope at both ends, which hides the cell borders in the noise;
// 0.25 becomes 0.0625 × 2.5 = 0.15625.
double smooth(double t) { return t * t * (3 - 2 * t); }

// Value noise in [0, 1] at a point of space.
double valueNoise(double x, double y, double z, uint32_t seed) {
    // floor and not a cast, which would round towards zero: -0.3 must fall in cell -1 with
    // fraction 0.7, not in cell 0 with fraction -0.3.
    const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const auto ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy), iz = static_cast<int32_t>(fz);
    const double tx = smooth(x - fx), ty = smooth(y - fy), tz = smooth(z - fz);
    double c[2][2][2];
    for (int dx = 0; dx < 2; ++dx)
        for (int dy = 0; dy < 2; ++dy)
            for (int dz = 0; dz < 2; ++dz) c[dx][dy][dz] = lattice(ix + dx, iy + dy, iz + dz, seed);
    const auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
    const double x00 = lerp(c[0][0][0], c[1][0][0], tx), x10 = lerp(c[0][1][0], c[1][1][0], tx);
    const double x01 = lerp(c[0][0][1], c[1][0][1], tx), x11 = lerp(c[0][1][1], c[1][1][1], tx);
    return lerp(lerp(x00, x10, ty), lerp(x01, x11, ty), tz);
}

// Octaves of value noise on the unit sphere at (longitude, latitude): seamless at the date line and poles.
double sphereNoise(double lon, double lat, int octaves, double baseFrequency, uint32_t seed) {
    constexpr double kRad = std::numbers::pi / 180.0;
    // Longitudes -180 and 180 land on the same point of the sphere, and at latitude 90 the
    // longitudes collapse into one, so sampling in space leaves no seam.
    const double x = std::cos(lat * kRad) * std::sin(lon * kRad);
    const double y = std::sin(lat * kRad);
    const double z = std::cos(lat * kRad) * std::cos(lon * kRad);
    double sum = 0, amplitude = 0.5, total = 0, frequency = baseFrequency;
    for (int o = 0; o < octaves; ++o) {
        sum += amplitude * valueNoise(x * frequency + 17.0 * o, y * frequency, z * frequency, seed + static_cast<uint32_t>(o));
        total += amplitude;
        amplitude *= 0.5;
        frequency *= 2.0;
    }
    // Four octaves weigh 0.5 + 0.25 + 0.125 + 0.0625 = 0.9375; dividing by that total restores the
    // range [0, 1]. octaves must be at least 1, or this is 0 / 0.
    return sum / total;
}

// ---- images -------------------------------------------------------------------------------------------

// Land coverage (0 to 255) on the equirectangular grid.
QImage landMask(const Topology& topology) {
    QImage mask(kWidth, kHeight, QImage::Format_Grayscale8);
    mask.fill(0);
    QPainterPath path;
    // Odd-even filling cuts a hole wherever a ring lies inside another, whichever way the rings
    // wind.
    path.setFillRule(Qt::OddEvenFill);
    const auto toPixel = [](QPointF p) {
        // Longitude 0, latitude 0 goes to (1024, 512); y is turned over because row 0 is the north
        // edge.
        return QPointF((p.x() + 180.0) / 360.0 * kWidth, (90.0 - p.y()) / 180.0 * kHeight);
    };
    for (const std::vector<Ring>& polygon : topology.polygons) {
        for (const Ring& source : polygon) {
            if (source.size() < 3) continue;
            // Unwrapped across the date line, so that no edge jumps the whole map.
            Ring ring{source.front()};
            double shift = 0, latSum = source.front().y();
            for (std::size_t i = 1; i < source.size(); ++i) {
                // Steps are measured on the source longitudes and the shift is kept apart: from
                // 179 to -179 the step is -358, shift grows by 360 and the point becomes 181.
                const double step = source[i].x() - source[i - 1].x();
                if (step > 180.0) shift -= 360.0;
                if (step < -180.0) shift += 360.0;
                ring.emplace_back(source[i].x() + shift, source[i].y());
                latSum += source[i].y();
            }
            // A closed ring ends where it began unless it went round a pole, when unwrapping
            // leaves its ends 360 degrees apart. The sign of the summed latitudes picks the pole.
            if (std::fabs(ring.back().x() - ring.front().x()) > 180.0) {
                // A ring around a pole: closed along it.
                const double pole = latSum < 0 ? -90.0 : 90.0;
                ring.emplace_back(ring.back().x(), pole);
                ring.emplace_back(ring.front().x(), pole);
            }
            // An unwrapped ring may run past the map's edge, so it is drawn a full turn to either
            // side as well: a point at 181 shows up at -179 through the -360 copy, and the image
            // clips the rest.
            for (const double offset : {-360.0, 0.0, 360.0}) {
                path.moveTo(toPixel(ring.front() + QPointF(offset, 0)));
                for (std::size_t i = 1; i < ring.size(); ++i) path.lineTo(toPixel(ring[i] + QPointF(offset, 0)));
                path.closeSubpath();
            }
        }
    }
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255));
    painter.drawPath(path);
    painter.end();
    return mask;
}

// t must lie in [0, 1], or a channel could leave 0 to 255. Each channel is rounded to nearest;
// alpha comes out opaque.
QRgb mix(QRgb a, QRgb b, double t) {
    const auto ch = [&](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return qRgb(ch(qRed(a), qRed(b)), ch(qGreen(a), qGreen(b)), ch(qBlue(a), qBlue(b)));
}

bool save(const QImage& image, const std::string& dir, const char* name) {
    const QString path = QString::fromStdString(dir) + "/" + name;
    if (!image.save(path, "PNG", 9)) {
        std::fprintf(stderr, "twk-earth-textures: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: twk-earth-textures LAND_JSON OUT_DIR\n");
        return 64;
    }
    // Must come before the QGuiApplication, whose constructor picks the platform plugin; offscreen
    // lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "twk-earth-textures: cannot read %s\n", argv[1]);
        return 1;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        std::fprintf(stderr, "twk-earth-textures: %s: %s\n", argv[1], qPrintable(parseError.errorString()));
        return 1;
    }
    Topology topology;
    std::string error;
    if (!decode(document.object(), "land", topology, error)) {
        std::fprintf(stderr, "twk-earth-textures: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const QImage mask = landMask(topology);

    const QRgb ocean = qRgb(0x0c, 0x2a, 0x5c), green = qRgb(0x3d, 0x6b, 0x34), sand = qRgb(0xc2, 0xb2, 0x80),
               ice = qRgb(0xe8, 0xee, 0xf2), nightOcean = qRgb(0x02, 0x04, 0x0a), nightLand = qRgb(0x0b, 0x0c, 0x10),
               light = qRgb(0xff, 0xc8, 0x6e);
    QImage day(kWidth, kHeight, QImage::Format_RGB32);
    QImage night(kWidth, kHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHeight; ++y) {
        const double lat = 90.0 - (y + 0.5) * 180.0 / kHeight;
        const uchar* m = mask.constScanLine(y);
        auto* d = reinterpret_cast<QRgb*>(day.scanLine(y));
        auto* n = reinterpret_cast<QRgb*>(night.scanLine(y));
        for (int x = 0; x < kWidth; ++x) {
            const double lon = -180.0 + (x + 0.5) * 360.0 / kWidth;
            const double coverage = m[x] / 255.0;
            QRgb land = ice;
            double noise = 0;
            // Open ocean skips the four octaves of noise; with coverage 0 the mix below gives
            // plain ocean anyway.
            if (coverage > 0) {
                noise = sphereNoise(lon, lat, 4, 6.0, 101);
                // Beyond 66 degrees land stays ice. Elsewhere noise up to 0.35 is green, from 0.75
                // up sand, and 0.55 halfway.
                if (std::fabs(lat) <= 66.0) land = mix(green, sand, std::clamp((noise - 0.35) * 2.5, 0.0, 1.0));
            }
            d[x] = mix(ocean, land, coverage);
            QRgb nightLandHere = nightLand;
            if (coverage > 0) {
                // A sparse speckle of lights.
                const double speckle = lattice(x, y, 7, 303);
                // About 1.5 % of land pixels pass the speckle test, and the noise test gathers
                // them in patches. Brightness climbs from 0 at 0.985 to full at 1, so 0.9925 is
                // half lit.
                if (speckle > 0.985 && noise > 0.45) nightLandHere = mix(nightLand, light, (speckle - 0.985) / 0.015);
            }
            n[x] = mix(nightOcean, nightLandHere, coverage);
        }
    }
    QImage clouds(kCloudWidth, kCloudHeight, QImage::Format_Grayscale8);
    for (int y = 0; y < kCloudHeight; ++y) {
        const double lat = 90.0 - (y + 0.5) * 180.0 / kCloudHeight;
        uchar* c = clouds.scanLine(y);
        for (int x = 0; x < kCloudWidth; ++x) {
            // The column centres of the first and last columns meet at the date line.
            const double lon = -180.0 + x * 360.0 / (kCloudWidth - 1);
            const double v = sphereNoise(lon, lat, 5, 4.0, kCloudSeed);
            // Noise up to 0.45 is clear sky and from about 0.783 full white; 0.6 gives 0.45 × 255
            // = 114.75, stored as 115.
            c[x] = static_cast<uchar>(std::lround(std::clamp((v - 0.45) * 3.0, 0.0, 1.0) * 255.0));
        }
    }
    const std::string dir = argv[2];
    // The chain stops at the first failed write; files saved before it stay on disk.
    if (!save(day.convertToFormat(QImage::Format_RGB888), dir, "earth-day.png") ||
        !save(night.convertToFormat(QImage::Format_RGB888), dir, "earth-night.png") ||
        !save(clouds, dir, "earth-clouds.png")) {
        return 1;
    }
    return 0;
}
