#pragma once

// Globe coordinates and the geometry on the unit globe. Model space: the unit sphere at the origin, y
// towards the north pole; the point of (longitude, latitude) is (cos φ sin λ, sin φ, cos φ cos λ), so
// (0, 0) lies on +z and (90, 0) on +x. Pure functions; any thread.

#include "core/TWKGreatCircleAngle.hpp"
#include "quarvel/QVSimd.hpp"

// x the longitude, y the latitude, in degrees, east and north positive.
using TWKGlobeCoord = float2;

// Degrees to radians, as the globe's transforms use it.
inline constexpr float kTWKGlobeRadiansPerDegree = 0.0174532925199433f;

inline TWKGeoPoint TWKGeoPointFromCoord(float2 coord) { return {coord.x, coord.y}; }

// The great-circle angle in radians (0 to π) between two globe coordinates.
double TWKGreatCircleAngle(float2 a, float2 b);

// The point of the coordinate on the unit globe, computed in double.
float3 TWKGlobeModelPoint(float2 coord);

// Whether the ray (direction of unit length) meets the sphere at a non-negative distance: the nearer
// such point, or the far one when the origin lies inside. Only x, y and z take part. hitPoint, when
// given, receives the point, or the zero vector when there is no hit. A radius of 0 never hits.
bool TWKRaySphereHit(float3 centre, float radius, float3 origin, float3 direction, float3* hitPoint = nullptr);

// The camera's inner orientation that turns the globe so that shownCoord faces the camera (+z).
float4 TWKGlobeInnerOrientationForCoord(float2 shownCoord);
