in vec3 vNormal;
in vec2 vTexCoord;
layout(location = 0) out vec4 colour;

void main() {
    vec3 day = texture(earthDay, vTexCoord).rgb;
    vec3 night = texture(earthNight, vTexCoord).rgb;
    colour = vec4(mix(night, day, dayAmount(vNormal)), 1.0);
}
