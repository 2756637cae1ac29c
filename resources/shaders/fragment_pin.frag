in vec2 vTexCoord;
layout(location = 0) out vec4 colour;

void main() {
    vec4 image = texture(pinImage, vTexCoord);
    colour = image * clamp(pin.lifecycle, 0.0, 1.0);
}
