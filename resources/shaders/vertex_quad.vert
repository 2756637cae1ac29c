layout(location = 0) in vec3 position;
out float vHeight;

void main() {
    vHeight = (position.y + 1.0) * 0.5;
    gl_Position = vec4(position.xy, 0.0, 1.0);
}
