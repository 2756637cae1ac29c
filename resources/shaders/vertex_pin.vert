layout(location = 0) in vec3 position;
layout(location = 2) in vec2 texCoord;
out vec2 vTexCoord;

void main() {
    vTexCoord = texCoord;
    gl_Position = u.projection * u.view * pin.transform * vec4(position, 1.0);
}
