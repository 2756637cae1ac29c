in float vAlpha;
layout(location = 0) out vec4 colour;

void main() {
    if (vAlpha <= 0.0 || length(gl_PointCoord - vec2(0.5)) > 0.5) discard;
    colour = vec4(vec3(1.0) * vAlpha, vAlpha);
}
