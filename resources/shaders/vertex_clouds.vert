layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 texCoord;
out vec3 vNormal;
out vec2 vTexCoord;

void main() {
    vNormal = normal;
    vTexCoord = texCoord;
    gl_Position = u.projection * u.view * u.earthModel * vec4(position * 1.01, 1.0);
}
