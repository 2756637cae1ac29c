layout(location = 0) in vec3 position;
out float vRise;

void main() {
    vRise = position.y + 0.5;
    gl_Position = u.projection * u.view * beam.transform * vec4(position, 1.0);
}
