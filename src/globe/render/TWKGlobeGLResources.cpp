/*
 * Makes and frees the globe renderer's OpenGL objects by direct state access, so that creation
 * leaves the caller's bindings alone. Mesh arrays become immutable buffers tied together by one
 * vertex array, images become mipmapped textures, and a kezline's points become a shared buffer
 * that deletes itself. The name 0 stands for nothing: the makers return it for empty input, and
 * draw and destroy skip it. Callers must have the context of the passed functions current.
 */
#include "globe/render/TWKGlobeGLResources.hpp"

#include <QtOpenGL/QOpenGLFunctions_4_5_Core>
#include <QtOpenGL/QOpenGLVersionFunctionsFactory>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A view, not a copy: the vector must stay alive and unchanged while it is used.
// glNamedBufferStorage copies the bytes before it returns.
template <typename T>
std::span<const std::byte> bytesOf(const std::vector<T>& v) {
    return std::as_bytes(std::span<const T>(v));
}

void label(QOpenGLFunctions_4_5_Core* gl, GLenum kind, GLuint name, const std::string& text) {
    gl->glObjectLabel(kind, name, static_cast<GLsizei>(text.size()), text.c_str());
}

}  // namespace

GLuint TWKGlobeMakeBuffer(QOpenGLFunctions_4_5_Core* gl, std::span<const std::byte> bytes, const char* name) {
    // GL rejects storage of size 0, so empty input makes no object.
    if (bytes.empty()) return 0;
    GLuint buffer = 0;
    gl->glCreateBuffers(1, &buffer);
    // With flags 0 the contents can be neither mapped nor rewritten from the CPU side; new data
    // needs a new buffer.
    gl->glNamedBufferStorage(buffer, static_cast<GLsizeiptr>(bytes.size()), bytes.data(), 0);
    label(gl, GL_BUFFER, buffer, name);
    return buffer;
}

// Overwrites the names without deleting what they held, so a mesh in use must go through destroy
// first.
void TWKGlobeGLMesh::create(QOpenGLFunctions_4_5_Core* gl, const TWKGlobeMesh& mesh, const char* name) {
    vertexCount = static_cast<GLsizei>(mesh.vertexCount());
    indexCount = static_cast<GLsizei>(mesh.indices.size());
    const std::string base = name;
    buffers[0] = TWKGlobeMakeBuffer(gl, bytesOf(mesh.positions), (base + "-positions").c_str());
    buffers[1] = TWKGlobeMakeBuffer(gl, bytesOf(mesh.texCoords), (base + "-texcoords").c_str());
    buffers[2] = TWKGlobeMakeBuffer(gl, bytesOf(mesh.normals), (base + "-normals").c_str());
    buffers[3] = TWKGlobeMakeBuffer(gl, bytesOf(mesh.indices), (base + "-indices").c_str());
    gl->glCreateVertexArrays(1, &vao);
    label(gl, GL_VERTEX_ARRAY, vao, base);
    struct Attribute {
        GLuint index, binding, buffer;
        GLint size;
        GLsizei stride;
    };
    // Columns: attribute, binding, buffer, floats per vertex, bytes per vertex (3 × 4 = 12, 2 × 4
    // = 8). Bindings follow the buffers' order, so attributes 1 and 2 cross over.
    const Attribute attributes[] = {{0, 0, buffers[0], 3, 12}, {1, 2, buffers[2], 3, 12}, {2, 1, buffers[1], 2, 8}};
    for (const Attribute& a : attributes) {
        if (a.buffer == 0) continue;
        gl->glVertexArrayVertexBuffer(vao, a.binding, a.buffer, 0, a.stride);
        gl->glVertexArrayAttribFormat(vao, a.index, a.size, GL_FLOAT, GL_FALSE, 0);
        gl->glVertexArrayAttribBinding(vao, a.index, a.binding);
        gl->glEnableVertexArrayAttrib(vao, a.index);
    }
    // The index buffer is part of the vertex array's state, so draw has only the vertex array to
    // bind.
    if (buffers[3] != 0) gl->glVertexArrayElementBuffer(vao, buffers[3]);
}

void TWKGlobeGLMesh::destroy(QOpenGLFunctions_4_5_Core* gl) {
    if (vao != 0) gl->glDeleteVertexArrays(1, &vao);
    for (GLuint& b : buffers) {
        if (b != 0) gl->glDeleteBuffers(1, &b);
        b = 0;
    }
    vao = 0;
}

void TWKGlobeGLMesh::draw(QOpenGLFunctions_4_5_Core* gl) const {
    if (vao == 0) return;
    gl->glBindVertexArray(vao);
    if (indexCount > 0) {
        // 16-bit indices reach at most 65536 vertices; the null pointer is offset 0 in the bound
        // index buffer.
        gl->glDrawElements(GL_TRIANGLES, indexCount, GL_UNSIGNED_SHORT, nullptr);
    } else {
        gl->glDrawArrays(GL_TRIANGLES, 0, vertexCount);
    }
}

GLuint TWKGlobeMakeTexture(QOpenGLFunctions_4_5_Core* gl, QImage image, GLenum wrapS, GLenum wrapT,
                           const char* name) {
    if (image.isNull()) return 0;
    GLenum internalFormat = GL_RGBA8, format = GL_RGBA, type = GL_UNSIGNED_BYTE;
    int bytesPerPixel = 4;
    switch (image.format()) {
        case QImage::Format_Grayscale8:
            internalFormat = GL_R8;
            format = GL_RED;
            bytesPerPixel = 1;
            break;
        case QImage::Format_RGB32:   // 0xffRRGGBB
        case QImage::Format_ARGB32:  // 0xAARRGGBB
            // Read as whole 32-bit words, the pixels match QRgb on either byte order without a
            // converted copy.
            format = GL_BGRA;
            type = GL_UNSIGNED_INT_8_8_8_8_REV;
            break;
        default:
            image = std::move(image).convertToFormat(QImage::Format_RGBA8888);
            if (image.isNull()) return 0;
            break;
    }
    const int w = image.width(), h = image.height();
    // 2048 × 1024 gives 1 + 11 = 12 levels, down to 1 × 1; immutable storage must be sized for
    // them up front.
    const int levels = 1 + static_cast<int>(std::floor(std::log2(std::max(w, h))));
    GLuint texture = 0;
    gl->glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    gl->glTextureStorage2D(texture, levels, internalFormat, w, h);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // QImage pads rows to 4 bytes: a grey image 5 wide has 8-byte rows, so GL must step 8 pixels
    // per row. The setting is context-wide and is put back after the upload.
    gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(image.bytesPerLine() / bytesPerPixel));
    gl->glTextureSubImage2D(texture, 0, 0, 0, w, h, format, type, image.constBits());
    gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (internalFormat == GL_R8) {
        const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_ONE};
        gl->glTextureParameteriv(texture, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    }
    gl->glGenerateTextureMipmap(texture);
    gl->glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    gl->glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTextureParameteri(texture, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrapS));
    gl->glTextureParameteri(texture, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrapT));
    label(gl, GL_TEXTURE, texture, name);
    return texture;
}

bool TWKGlobePickTarget::create(QOpenGLFunctions_4_5_Core* gl) {
    gl->glCreateTextures(GL_TEXTURE_2D, 1, &colour);
    gl->glTextureStorage2D(colour, 1, GL_R8UI, kSize, kSize);
    // Integer textures cannot be filtered; with a linear filter this one would be incomplete.
    gl->glTextureParameteri(colour, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTextureParameteri(colour, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    label(gl, GL_TEXTURE, colour, "TWKGlobe-pick");
    gl->glCreateTextures(GL_TEXTURE_2D, 1, &depth);
    gl->glTextureStorage2D(depth, 1, GL_DEPTH_COMPONENT32F, kSize, kSize);
    gl->glTextureParameteri(depth, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTextureParameteri(depth, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    label(gl, GL_TEXTURE, depth, "TWKGlobe-pick-depth");
    gl->glCreateFramebuffers(1, &framebuffer);
    gl->glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, colour, 0);
    gl->glNamedFramebufferTexture(framebuffer, GL_DEPTH_ATTACHMENT, depth, 0);
    gl->glNamedFramebufferDrawBuffer(framebuffer, GL_COLOR_ATTACHMENT0);
    gl->glNamedFramebufferReadBuffer(framebuffer, GL_COLOR_ATTACHMENT0);
    label(gl, GL_FRAMEBUFFER, framebuffer, "TWKGlobe-pick-target");
    const GLuint zero = 0;
    // Until the first pick pass, a sample then reads 0, meaning nothing is there.
    gl->glClearTexImage(colour, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, &zero);
    return gl->glCheckNamedFramebufferStatus(framebuffer, GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

void TWKGlobePickTarget::destroy(QOpenGLFunctions_4_5_Core* gl) {
    if (framebuffer != 0) gl->glDeleteFramebuffers(1, &framebuffer);
    if (colour != 0) gl->glDeleteTextures(1, &colour);
    if (depth != 0) gl->glDeleteTextures(1, &depth);
    framebuffer = colour = depth = 0;
}

TWKGlobeGLBuffer::~TWKGlobeGLBuffer() {
    QOpenGLContext* current = QOpenGLContext::currentContext();
    // Names are per context: under another context the same number could be someone else's buffer.
    if (current == nullptr || current != context_ || name_ == 0) return;
    auto* gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_4_5_Core>(current);
    if (gl != nullptr) gl->glDeleteBuffers(1, &name_);
}

std::shared_ptr<TWKGlobeGPUBuffer> TWKGlobeGLBufferFactory::makeVertexBuffer(std::span<const std::byte> bytes) {
    const GLuint name = TWKGlobeMakeBuffer(gl_, bytes, "KezlinePoints");
    if (name == 0) return nullptr;
    return std::make_shared<TWKGlobeGLBuffer>(context_, name);
}
