/*
 * Turns a shader name into complete GLSL text: the prefix picks the stage, and the stage's body is
 * joined to a common text that must load as well.
 */
#include "globe/render/TWKGlobeShaderLibrary.hpp"

#include "ui/Bundle.hpp"

namespace {

std::optional<std::string> readShader(std::string_view name, std::string_view type) {
    const std::optional<platform::Bytes> bytes = ui::Bundle::bytes(name, type, "shaders");
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

TWKGlobeShaderLibrary TWKGlobeDefaultShaderLibrary() {
    return [](std::string_view name) -> std::optional<std::string> {
        std::string_view type;
        if (name.starts_with("vertex_")) {
            type = "vert";
        } else if (name.starts_with("fragment_")) {
            type = "frag";
        } else {
            return std::nullopt;
        }
        std::optional<std::string> body = readShader(name, type);
        std::optional<std::string> common = readShader("globe_common", "glsl");
        if (!body || !common) return std::nullopt;
        // The #line directive restarts the count for the body under source string 1, so compiler
        // messages tell it from the common text, which is string 0.
        return *common + "\n#line 1 1\n" + *body;
    };
}
