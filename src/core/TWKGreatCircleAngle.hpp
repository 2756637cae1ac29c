#pragma once

// A point on the globe in degrees: x the longitude, y the latitude.
struct TWKGeoPoint {
    float x;
    float y;
};

// The great-circle angle between two points in radians, 0 to pi (haversine). Pure; any thread.
double TWKGreatCircleAngle(TWKGeoPoint p1, TWKGeoPoint p2);
