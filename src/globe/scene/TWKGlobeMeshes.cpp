/*
 * Generates the globe's fixed shapes as vertex arrays: a pin, a flat quad, a unit sphere and a
 * cylinder. The pin and the quad list the corners of their triangles one after another, while the
 * sphere and the cylinder share vertices through 16-bit indices. Positions and normals take three
 * floats per vertex and texture coordinates two, so the arrays a mesh uses must grow together.
 */
#include "globe/scene/TWKGlobeMeshes.hpp"

#include <cmath>
#include <numbers>

#include "quarvel/QVLog.hpp"

namespace {

// Describes a vertex relative to the two edge angles of a segment, so one table serves the whole
// turn. The texture has its own ring because some vertices take their texture angle from the
// opposite edge.
struct PinVertex {
    int ring;         // 0: θ0, 1: θ1, -1: on the axis
    float radius;     // times (cos, sin)
    float y;
    int texRing;      // 0: θ0, 1: θ1, -1: the centre
    float texRadius;
};

// The vertices of one segment, in order.
constexpr PinVertex kPinSegment[18] = {
    {-1, 0, -1, 0, 0.96f},  {0, 0.2f, 0.8f, 0, 0.95f}, {1, 0.2f, 0.8f, 1, 0.95f}, {0, 0.2f, 0.8f, 0, 0.95f},
    {0, 1, 0.9f, 0, 0.94f}, {1, 1, 0.9f, 1, 0.94f},    {1, 1, 0.9f, 1, 0.94f},    {1, 0.2f, 0.8f, 1, 0.95f},
    {0, 0.2f, 0.8f, 0, 0.95f}, {0, 1, 1, 0, 0.94f},    {1, 1, 0.9f, 0, 0.9f},     {0, 1, 0.9f, 1, 0.9f},
    {0, 1, 1, 1, 0.9f},     {1, 1, 1, 1, 0.94f},       {1, 1, 0.9f, 0, 0.94f},    {1, 1, 1, 1, 0.9f},
    {0, 1, 1, 0, 0.9f},     {-1, 0, 1, -1, 0},
};

}  // namespace

// Each segment is six triangles: one for the spike from y = -1, two for the underside, two for the
// rim and one for the flat top. 24 segments of 18 vertices make 432 vertices.
TWKGlobeMesh TWKGlobePinMesh() {
    constexpr int kSegments = 24;
    TWKGlobeMesh mesh;
    mesh.positions.reserve(kSegments * 18 * 3);
    mesh.texCoords.reserve(kSegments * 18 * 2);
    for (int i = 0; i < kSegments; ++i) {
        const float theta0 = static_cast<float>(i) * 2.0f * std::numbers::pi_v<float> / kSegments;
        // The modulo ends the last segment at angle 0 itself, so its edge matches the first one
        // exactly; the sine of a rounded 2π would be slightly off and leave a crack.
        const float theta1 = static_cast<float>((i + 1) % kSegments) * 2.0f * std::numbers::pi_v<float> / kSegments;
        const float c[2] = {std::cos(theta0), std::cos(theta1)};
        const float s[2] = {std::sin(theta0), std::sin(theta1)};
        for (const PinVertex& v : kPinSegment) {
            const float x = v.ring < 0 ? 0.0f : v.radius * c[v.ring];
            const float z = v.ring < 0 ? 0.0f : v.radius * s[v.ring];
            mesh.positions.insert(mesh.positions.end(), {x, v.y, z});
            const float a = v.texRing < 0 ? 0.0f : v.texRadius * c[v.texRing];
            const float b = v.texRing < 0 ? 0.0f : v.texRadius * s[v.texRing];
            // Maps -1..1 to 0..1 and flips the second coordinate: (0, 0) goes to (0.5, 0.5), and b
            // = 1 goes to 0.
            mesh.texCoords.insert(mesh.texCoords.end(), {(a + 1) / 2, 1 - (b + 1) / 2});
        }
    }
    const std::size_t positionBytes = mesh.positions.size() * sizeof(float);
    const std::size_t texBytes = mesh.texCoords.size() * sizeof(float);
    // These checks only log; the mesh is returned either way.
    if (positionBytes % 3 != 0) QVLog(8, "(0 != (pinVertexData.length % 3))");
    if (positionBytes / 3 != texBytes / 2) QVLog(8, "((pinVertexData.length / 3) != (pinTexCoordData.length / 2))");
    return mesh;
}

TWKGlobeMesh TWKGlobeQuadMesh() {
    TWKGlobeMesh mesh;
    // Two counter-clockwise triangles that share the diagonal from (-1, -1) to (1, 1).
    mesh.positions = {-1, -1, 0, 1, 1, 0, -1, 1, 0, 1, 1, 0, -1, -1, 0, 1, -1, 0};
    return mesh;
}

TWKGlobeMesh TWKGlobeSphereMesh() {
    // 61 columns bound 60 steps of 6 degrees. The first and last columns lie at the same place but
    // have u = 0 and u = 1, so the texture does not run backwards across the seam. The 3721
    // vertices fit 16-bit indices.
    constexpr int kCols = 61, kRows = 61;
    constexpr double kRad = std::numbers::pi / 180.0;
    TWKGlobeMesh mesh;
    for (int i = 0; i < kRows; ++i) {
        const double lat = -90.0 + 3.0 * i;
        for (int j = 0; j < kCols; ++j) {
            const double lon = -180.0 + 6.0 * j;
            const double px = std::cos(lat * kRad) * std::sin(lon * kRad);
            const double py = std::sin(lat * kRad);
            const double pz = std::cos(lat * kRad) * std::cos(lon * kRad);
            // M_earth: (x, y, z) -> (-z, -y, -x).
            const float pos[3] = {static_cast<float>(-pz), static_cast<float>(-py), static_cast<float>(-px)};
            mesh.positions.insert(mesh.positions.end(), pos, pos + 3);
            // The sphere has radius 1, so a position is also its outward normal.
            mesh.normals.insert(mesh.normals.end(), pos, pos + 3);
            mesh.texCoords.push_back(static_cast<float>((lon + 180.0) / 360.0));
            mesh.texCoords.push_back(static_cast<float>((lat + 90.0) / 180.0));
        }
    }
    for (int i = 0; i + 1 < kRows; ++i) {
        for (int j = 0; j + 1 < kCols; ++j) {
            const auto at = [&](int r, int c) { return static_cast<uint16_t>(r * kCols + c); };
            // East then north is counter-clockwise seen from outside.
            mesh.indices.insert(mesh.indices.end(), {at(i, j), at(i, j + 1), at(i + 1, j + 1)});
            // In the rows that touch a pole, one triangle of each pair shrinks to practically no
            // area, because the whole pole row falls on one point.
            mesh.indices.insert(mesh.indices.end(), {at(i, j), at(i + 1, j + 1), at(i + 1, j)});
        }
    }
    return mesh;
}

TWKGlobeMesh TWKGlobeCylinderMesh() {
    constexpr int kRadial = 12, kVertical = 8;
    constexpr float kRadius = 0.5f;
    TWKGlobeMesh mesh;
    // Appends one vertex to all three arrays and returns its index.
    const auto add = [&](float x, float y, float z, float nx, float ny, float nz, float u, float v) {
        mesh.positions.insert(mesh.positions.end(), {x, y, z});
        mesh.normals.insert(mesh.normals.end(), {nx, ny, nz});
        mesh.texCoords.insert(mesh.texCoords.end(), {u, v});
        return static_cast<uint16_t>(mesh.positions.size() / 3 - 1);
    };
    // Sides: (sin θ, cos θ) around, so that increasing θ then rising y is counter-clockwise from outside.
    for (int r = 0; r <= kVertical; ++r) {
        const float y = -0.5f + static_cast<float>(r) / kVertical;
        for (int k = 0; k <= kRadial; ++k) {
            // Column 12 repeats the angle of column 0 exactly but gets u = 1, which closes the
            // side without a gap.
            const float theta = static_cast<float>(k % kRadial) * 2.0f * std::numbers::pi_v<float> / kRadial;
            const float sx = std::sin(theta), cz = std::cos(theta);
            add(kRadius * sx, y, kRadius * cz, sx, 0, cz, static_cast<float>(k) / kRadial,
                static_cast<float>(r) / kVertical);
        }
    }
    for (int r = 0; r < kVertical; ++r) {
        for (int k = 0; k < kRadial; ++k) {
            // A row holds 13 vertices, not 12, because of the repeated seam column.
            const auto at = [&](int rr, int kk) { return static_cast<uint16_t>(rr * (kRadial + 1) + kk); };
            mesh.indices.insert(mesh.indices.end(), {at(r, k), at(r, k + 1), at(r + 1, k + 1)});
            mesh.indices.insert(mesh.indices.end(), {at(r, k), at(r + 1, k + 1), at(r + 1, k)});
        }
    }
    // Caps: fans around a centre, facing up at the top and down at the bottom.
    for (const float y : {0.5f, -0.5f}) {
        const float ny = y > 0 ? 1.0f : -1.0f;
        // The caps have their own vertices: the side's rim normals point outwards, while these
        // point straight up or down.
        const uint16_t centre = add(0, y, 0, 0, ny, 0, 0.5f, 0.5f);
        // Must be read after the centre is added and before the rim, so that it is the index of
        // the first rim vertex.
        const uint16_t first = static_cast<uint16_t>(mesh.positions.size() / 3);
        for (int k = 0; k < kRadial; ++k) {
            const float theta = static_cast<float>(k) * 2.0f * std::numbers::pi_v<float> / kRadial;
            const float sx = std::sin(theta), cz = std::cos(theta);
            add(kRadius * sx, y, kRadius * cz, 0, ny, 0, 0.5f + sx / 2, 0.5f + cz / 2);
        }
        for (int k = 0; k < kRadial; ++k) {
            const auto a = static_cast<uint16_t>(first + k);
            // The modulo joins the last rim vertex back to the first: k = 11 pairs with k = 0.
            const auto b = static_cast<uint16_t>(first + (k + 1) % kRadial);
            if (y > 0) {
                mesh.indices.insert(mesh.indices.end(), {centre, a, b});
            } else {
                // Seen from below, increasing θ runs the other way round, so the bottom swaps two
                // corners to stay counter-clockwise from outside.
                mesh.indices.insert(mesh.indices.end(), {centre, b, a});
            }
        }
    }
    return mesh;
}
