in vec3 vNormal;
in vec2 vTexCoord;
layout(location = 0) out vec4 colour;

void main() {
    float alpha = texture(earthClouds, vTexCoord).r * u.cloudsAlpha;
    float light = mix(0.12, 1.0, dayAmount(vNormal));
    colour = vec4(vec3(light) * alpha, alpha);
}
