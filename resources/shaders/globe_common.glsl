#version 450 core
// The globe's interface: the uniform slot, the object records and the textures, at fixed bindings.

layout(std140, binding = 3) uniform Uniforms {
    float timeFraction1;
    float timeFraction2;
    float timeFraction4;
    mat4 earthModel;
    mat4 view;
    mat4 projection;
    vec4 sunDirection;
    float cloudsAlpha;
    int lightingMode;
    float warpInTime;
    vec3 cameraDirection;
    vec4 bgColorBottom;
    vec4 bgColorTop;
    float backingScale;
} u;

layout(std140, binding = 4) uniform KezlineRecord {
    vec2 lonLat0;
    vec2 lonLat1;
    float lifecycle;
    float pointSizeMultiplier;
    float pointAlphaMultiplier;
    int numPoints;
} kezline;

layout(std140, binding = 5) uniform BeamRecord {
    mat4 transform;
    vec2 lonLat;
    float lifecycle;
    float baseRadius;
    float topRadius;
    float height;
} beam;

layout(std140, binding = 6) uniform PinRecord {
    mat4 transform;
    float lifecycle;
    vec2 lonLat;
    uint pickValue;
} pin;

layout(binding = 0) uniform sampler2D earthDay;
layout(binding = 1) uniform sampler2D earthNight;
layout(binding = 2) uniform sampler2D earthClouds;
layout(binding = 3) uniform sampler2D pinImage;

// How much of the day side a normal of the earth mesh's space faces: 0 night, 1 day.
float dayAmount(vec3 normal) {
    if (u.lightingMode == 1) return 1.0;
    if (u.lightingMode == 2) return 0.0;
    return smoothstep(-0.1, 0.1, dot(normalize(normal), u.sunDirection.xyz));
}
