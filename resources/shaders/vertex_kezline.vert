layout(location = 0) in vec3 position;
out float vAlpha;

void main() {
    int n = max(kezline.numPoints, 2);
    float t = float(gl_VertexID) / float(n - 1);
    float life = kezline.lifecycle;
    float shown = 1.0;
    float bulge = 1.0;
    if (life < -1.0) {
        shown = float(gl_VertexID) < (life + 2.0) * float(n) ? 1.0 : 0.0;
        bulge = 0.0;
    } else if (life < 0.0) {
        bulge = life + 1.0;
    } else {
        shown = t < life ? 0.0 : 1.0;
    }
    float len = length(position);
    vec3 surface = position / max(len, 1e-6);
    vec3 p = surface * (1.0 + (len - 1.0) * bulge);
    vAlpha = 0.9 * kezline.pointAlphaMultiplier * shown;
    gl_PointSize = 3.0 * kezline.pointSizeMultiplier * u.backingScale;
    gl_Position = u.projection * u.view * vec4(p, 1.0);
}
