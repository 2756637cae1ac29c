in float vHeight;
layout(location = 0) out vec4 colour;

void main() {
    colour = mix(u.bgColorBottom, u.bgColorTop, vHeight);
}
