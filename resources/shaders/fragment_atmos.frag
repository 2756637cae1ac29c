in vec3 vViewNormal;
layout(location = 0) out vec4 colour;

void main() {
    // Strongest where the surface turns away from the camera: the rim.
    float facing = abs(normalize(vViewNormal).z);
    float alpha = pow(1.0 - facing, 3.0) * 0.8;
    colour = vec4(vec3(0.35, 0.6, 1.0) * alpha, alpha);
}
