#pragma once

// GPU objects of the globe's renderer, made with OpenGL 4.5 direct state access: meshes in buffers
// with their vertex-array objects, textures, the pick target and kezline point buffers.
#include <QtGui/QImage>
#include <QtGui/QOpenGLContext>
#include <QtGui/qopengl.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "globe/scene/TWKGlobeMeshes.hpp"
#include "globe/scene/TWKGlobeScene.hpp"

class QOpenGLFunctions_4_5_Core;

// A pin's image. Made on any thread; the renderer uploads it at the first frame that draws its pin and
// then takes the image away, so no copy of it stays in memory beside the texture. A renderer that is
// destroyed with its context current reads the texture back into it for the next renderer. The image
// is used on the GUI thread only once the texture is in a pin.
class TWKGlobeImageTexture : public TWKGlobeTexture {
public:
    explicit TWKGlobeImageTexture(QImage image) : image_(std::move(image)) {}
    // Null while a renderer holds it as a texture.
    const QImage& image() const { return image_; }
    QImage takeImage() { return std::exchange(image_, QImage()); }
    void restoreImage(QImage image) { image_ = std::move(image); }

private:
    QImage image_;
};

// A mesh in immutable buffers, with one vertex-array object: attribute 0 the position (binding 0, stride
// 12), 1 the normal (binding 2, stride 12), 2 the texture coordinate (binding 1, stride 8).
struct TWKGlobeGLMesh {
    GLuint vao = 0;
    GLuint buffers[4] = {};  // positions, texture coordinates, normals, indices
    GLsizei vertexCount = 0;
    GLsizei indexCount = 0;

    void create(QOpenGLFunctions_4_5_Core* gl, const TWKGlobeMesh& mesh, const char* label);
    void destroy(QOpenGLFunctions_4_5_Core* gl);
    void draw(QOpenGLFunctions_4_5_Core* gl) const;
};

// An immutable buffer of the bytes, labelled; 0 for no bytes.
GLuint TWKGlobeMakeBuffer(QOpenGLFunctions_4_5_Core* gl, std::span<const std::byte> bytes, const char* label);

// A texture with the full mip chain from the image, the image's first row as texture row 0. wrapS and
// wrapT are GL wrap modes. A grayscale image becomes one channel read as (g, g, g, 1); RGB32 and ARGB32
// are uploaded as they are; anything else is converted to RGBA8888 first. Shaders read the same values
// in every case.
GLuint TWKGlobeMakeTexture(QOpenGLFunctions_4_5_Core* gl, QImage image, GLenum wrapS, GLenum wrapT,
                           const char* label);

// The 512 × 512 pick target: an R8UI colour texture and a 32-bit float depth texture.
struct TWKGlobePickTarget {
    static constexpr int kSize = 512;
    GLuint framebuffer = 0;
    GLuint colour = 0;
    GLuint depth = 0;

    bool create(QOpenGLFunctions_4_5_Core* gl);
    void destroy(QOpenGLFunctions_4_5_Core* gl);
};

// A kezline's point list in a GL buffer of the context that made it; deleted only with that context
// current (otherwise it goes with the context).
class TWKGlobeGLBuffer : public TWKGlobeGPUBuffer {
public:
    TWKGlobeGLBuffer(QOpenGLContext* context, GLuint name) : context_(context), name_(name) {}
    ~TWKGlobeGLBuffer() override;

    GLuint name() const { return name_; }
    QOpenGLContext* context() const { return context_; }

private:
    QOpenGLContext* context_;
    GLuint name_;
};

class TWKGlobeGLBufferFactory : public TWKGlobeGPUFactory {
public:
    TWKGlobeGLBufferFactory(QOpenGLContext* context, QOpenGLFunctions_4_5_Core* gl) : context_(context), gl_(gl) {}
    std::shared_ptr<TWKGlobeGPUBuffer> makeVertexBuffer(std::span<const std::byte> bytes) override;

private:
    QOpenGLContext* context_;
    QOpenGLFunctions_4_5_Core* gl_;
};
