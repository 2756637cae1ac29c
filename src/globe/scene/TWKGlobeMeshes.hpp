#pragma once

// The globe's fixed meshes as plain arrays: the pin, the background quad, the unit sphere and the beam
// cylinder. Positions three floats, normals three floats, texture coordinates two floats per vertex.

#include <cstdint>
#include <vector>

struct TWKGlobeMesh {
    std::vector<float> positions;
    std::vector<float> normals;    // empty for meshes without normals
    std::vector<float> texCoords;  // empty for meshes without texture coordinates
    std::vector<uint16_t> indices; // empty for meshes drawn as plain triangle lists

    std::size_t vertexCount() const { return positions.size() / 3; }
};

// 24 segments of 18 vertices: 432 vertices. Logs the two length checks when they fail.
TWKGlobeMesh TWKGlobePinMesh();
// Six vertices covering clip space.
TWKGlobeMesh TWKGlobeQuadMesh();
// A 61 × 61 grid over longitude and latitude, positions M_earth · p(λ, φ), normals equal to the positions,
// texture coordinates ((λ + 180) / 360, (φ + 90) / 180); 7200 triangles counter-clockwise from outside.
TWKGlobeMesh TWKGlobeSphereMesh();
// Radius 0.5, height 1 centred on the origin along y, 12 radial and 8 vertical segments, capped.
TWKGlobeMesh TWKGlobeCylinderMesh();
