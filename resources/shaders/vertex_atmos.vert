layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
out vec3 vViewNormal;

void main() {
    vViewNormal = mat3(u.view) * mat3(u.earthModel) * normal;
    gl_Position = u.projection * u.view * u.earthModel * vec4(position * 1.06, 1.0);
}
