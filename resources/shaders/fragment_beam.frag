in float vRise;
layout(location = 0) out vec4 colour;

void main() {
    float alpha = (1.0 - vRise) * 0.7 * clamp(beam.lifecycle, 0.0, 1.0);
    colour = vec4(vec3(1.0, 0.85, 0.55) * alpha, alpha);
}
