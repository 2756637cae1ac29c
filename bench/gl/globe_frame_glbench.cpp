// A globe frame (800 × 600, 4 samples: 128 pins, 8 beams, 16 kezlines of 300 points, clouds) drawn by the
// renderer, against a bare program that draws the same scene with the same meshes, textures, passes and
// viewports through pass-through shaders, without ring buffers, fences or records. The ratio weighs what
// the renderer adds. Also the median of a pick read.
//   figure globe_frame = … ms   figure bare_scene = … ms   ratio globe_frame/bare_scene = …
//   figure pick_read = … us
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtOpenGL/QOpenGLFunctions_4_5_Core>
#include <QtOpenGL/QOpenGLVersionFunctionsFactory>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "globe/render/TWKGlobeRenderer.hpp"
#include "globe/scene/TWKGlobePrefs.hpp"
#include "platform/defaults.hpp"
#include "ui/GLFormat.hpp"

// Leaks of libraries we do not build (sanitizer builds): Mesa's llvmpipe driver keeps small blocks for
// the process's life.
extern "C" const char* __lsan_default_suppressions() { return "leak:swrast_dri.so\nleak:libdbus-1.so\n"; }

namespace {

// kPoints is used on both sides: makeScene gives it to the kezlines and BareScene::draw passes it
// to glDrawArrays, so the two draw the same number of points.
constexpr int kWidth = 800, kHeight = 600, kPins = 128, kBeams = 8, kKezlines = 16, kPoints = 300;

// The renderer and the bare program read the same pin, beam and kezline objects, so a change to
// one of them reaches both sides of the ratio.
struct Scene {
    std::vector<std::shared_ptr<TWKGlobePin>> pins;
    std::vector<std::shared_ptr<TWKGlobeBeam>> beams;
    std::vector<std::shared_ptr<TWKGlobeKezline>> kezlines;
};

Scene makeScene() {
    Scene s;
    QImage image(64, 64, QImage::Format_RGBA8888);
    image.fill(QColor(255, 0, 255));
    // One texture object is shared by all the pins, so the pin images do not add 128 separate
    // uploads to the scene.
    const auto texture = std::make_shared<TWKGlobeImageTexture>(image);
    for (int i = 0; i < kPins; ++i) {
        auto pin = std::make_shared<TWKGlobePin>();
        // A grid of 16 columns and 8 rows, 10 degrees apart: longitudes -80 to 70, latitudes -30
        // to 40. Pin 17 is column 1, row 1, at (-70, -20).
        pin->setLonLat({static_cast<float>(i % 16) * 10 - 80, static_cast<float>(i / 16) * 10 - 30});
        pin->setLifecycle(1);
        pin->setTexture(texture);
        s.pins.push_back(pin);
    }
    for (int i = 0; i < kBeams; ++i) {
        auto beam = std::make_shared<TWKGlobeBeam>();
        // The beams stand 15 degrees apart along latitude 20, from longitude -60 to 45.
        beam->setLonLat({static_cast<float>(i) * 15 - 60, 20});
        beam->setBaseRadius(0.02f);
        beam->setTopRadius(0.02f);
        beam->setHeight(0.3f);
        beam->setLifecycle(1);
        s.beams.push_back(beam);
    }
    for (int i = 0; i < kKezlines; ++i) {
        // Each line runs from longitude -60 to 60 with its own pair of latitudes: the first from
        // -30 to 0, the last from 30 to 45.
        auto k = std::make_shared<TWKGlobeKezline>(float2{-60, static_cast<float>(i) * 4 - 30},
                                                   float2{60, static_cast<float>(i) * 3});
        k->setNumPoints(kPoints);
        k->setLifecycle(0.0f);
        s.kezlines.push_back(k);
    }
    return s;
}

// Location 0 is the position and location 2 the texture coordinate, as the meshes must supply
// them. The kezline vertex array enables only location 0, so its points all get the same constant
// texture coordinate. gl_PointSize counts only while GL_PROGRAM_POINT_SIZE is enabled.
const char* kBareVertex = R"(#version 450 core
layout(location = 0) in vec3 position;
layout(location = 2) in vec2 texCoord;
uniform mat4 mvp;
out vec2 vTexCoord;
void main() { vTexCoord = texCoord; gl_Position = mvp * vec4(position, 1.0); gl_PointSize = 3.0; }
)";
// The sampler is fixed to unit 0, so draw() changes the image with glBindTextureUnit alone and
// sets no sampler uniform.
const char* kBareFragment = R"(#version 450 core
in vec2 vTexCoord;
layout(binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 colour;
void main() { colour = texture(image, vTexCoord); }
)";
// The output is an unsigned integer, so this program needs an integer colour attachment, where
// blending does not apply.
const char* kBarePickFragment = R"(#version 450 core
uniform uint value;
layout(location = 0) out uint pick;
void main() { pick = value; }
)";

GLuint link(QOpenGLFunctions_4_5_Core* gl, const char* vs, const char* fs) {
    const auto compile = [&](GLenum kind, const char* src) {
        const GLuint s = gl->glCreateShader(kind);
        gl->glShaderSource(s, 1, &src, nullptr);
        gl->glCompileShader(s);
        return s;
    };
    const GLuint v = compile(GL_VERTEX_SHADER, vs), f = compile(GL_FRAGMENT_SHADER, fs);
    const GLuint p = gl->glCreateProgram();
    gl->glAttachShader(p, v);
    gl->glAttachShader(p, f);
    gl->glLinkProgram(p);
    // A shader attached to a program is only marked for deletion here and lives as long as the
    // program needs it.
    gl->glDeleteShader(v);
    gl->glDeleteShader(f);
    return p;
}

// The same scene, one straight-line function.
class BareScene {
public:
    // Needs the context current. The scene is kept by reference and must outlive this object,
    // while the matrices are copied out of the uniforms, so the bare side keeps one fixed view for
    // all its frames.
    BareScene(QOpenGLFunctions_4_5_Core* gl, const Scene& scene, const TWKGlobeUniforms& u) : gl_(gl), scene_(scene) {
        program_ = link(gl, kBareVertex, kBareFragment);
        pickProgram_ = link(gl, kBareVertex, kBarePickFragment);
        sphere_.create(gl, TWKGlobeSphereMesh(), "bare-sphere");
        beam_.create(gl, TWKGlobeCylinderMesh(), "bare-beam");
        pin_.create(gl, TWKGlobePinMesh(), "bare-pin");
        quad_.create(gl, TWKGlobeQuadMesh(), "bare-quad");
        pick_.create(gl);
        // The order matters, because draw() picks by index: 0 for the background and the earth, 2
        // for the clouds. The images are flipped because QImage starts at the top row and OpenGL
        // at the bottom one.
        for (const char* name : {"earth-day", "earth-night", "earth-clouds"}) {
            const QImage image(QString(TWK_SOURCE_RESOURCES "/textures/") + name + ".png");
            textures_.push_back(TWKGlobeMakeTexture(gl, image.mirrored(), GL_REPEAT, GL_CLAMP_TO_EDGE, name));
        }
        QImage pinImage(64, 64, QImage::Format_RGBA8888);
        pinImage.fill(QColor(255, 0, 255));
        pinTexture_ = TWKGlobeMakeTexture(gl, pinImage, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE, "bare-pin-image");
        // One vertex array serves every kezline: it fixes the format (three floats at location 0),
        // and draw() only swaps the buffer behind binding 0.
        gl->glCreateVertexArrays(1, &pointsVao_);
        gl->glVertexArrayAttribFormat(pointsVao_, 0, 3, GL_FLOAT, GL_FALSE, 0);
        gl->glVertexArrayAttribBinding(pointsVao_, 0, 0);
        gl->glEnableVertexArrayAttrib(pointsVao_, 0);
        for (const auto& k : scene.kezlines) {
            const std::vector<float> points = k->pointPositions();
            points_.push_back(TWKGlobeMakeBuffer(gl, std::as_bytes(std::span(points)), "bare-points"));
        }
        // Matrices apply from right to left: model, then view, then projection. Both products are
        // made once here, and a frame multiplies only the transforms of the pins and beams and the
        // two shell scales.
        vp_ = u.projection * u.view;
        earth_ = vp_ * u.earthModel;
        mvpLocation_ = gl->glGetUniformLocation(program_, "mvp");
        pickMvpLocation_ = gl->glGetUniformLocation(pickProgram_, "mvp");
        valueLocation_ = gl->glGetUniformLocation(pickProgram_, "value");
    }

    // Draws the pick pass first, then the colour pass into `target`, which must be kWidth by
    // kHeight. Depth testing, blending, the program and the vertex array are reset at the end, but
    // the framebuffer and viewport stay as the colour pass set them.
    void draw(GLuint target) {
        auto* gl = gl_;
        gl->glEnable(GL_DEPTH_TEST);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, pick_.framebuffer);
        gl->glViewport(0, 0, 512, 512);
        const GLuint zero[4] = {};
        // An integer attachment has to be cleared with the unsigned call, since a glClear with a
        // floating-point clear colour gives undefined values there. The depth is cleared to 1, the
        // far end, so the first surface drawn passes.
        gl->glClearNamedFramebufferuiv(pick_.framebuffer, GL_COLOR, 0, zero);
        const GLfloat one = 1;
        gl->glClearNamedFramebufferfv(pick_.framebuffer, GL_DEPTH, 0, &one);
        gl->glUseProgram(pickProgram_);
        gl->glUniformMatrix4fv(pickMvpLocation_, 1, GL_FALSE, &earth_.columns[0].x);
        gl->glUniform1ui(valueLocation_, 10);
        sphere_.draw(gl);
        for (std::size_t i = 0; i < scene_.pins.size(); ++i) {
            const float4x4 m = vp_ * scene_.pins[i]->transform();
            gl->glUniformMatrix4fv(pickMvpLocation_, 1, GL_FALSE, &m.columns[0].x);
            // Pin values run from 128 to 255, clear of the earth's 10 and of the 0 left where
            // nothing is drawn.
            gl->glUniform1ui(valueLocation_, static_cast<GLuint>(128 + i));
            pin_.draw(gl);
        }

        gl->glBindFramebuffer(GL_FRAMEBUFFER, target);
        gl->glViewport(0, 0, kWidth, kHeight);
        gl->glClearColor(0, 0, 0, 0);
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        gl->glUseProgram(program_);
        gl->glEnable(GL_BLEND);
        // Blending for premultiplied colours: the source is added whole and the destination is
        // weakened by the source's alpha.
        gl->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        const float4x4 identity = matrix4x4_scale(1, 1, 1);
        gl->glUniformMatrix4fv(mvpLocation_, 1, GL_FALSE, &identity.columns[0].x);
        gl->glBindTextureUnit(0, textures_[0]);
        // The background is drawn with the identity matrix and leaves no depth behind, so it
        // cannot hide the globe. Depth writes must be on again before the next frame, because
        // glClear obeys the depth mask too.
        gl->glDepthMask(GL_FALSE);
        quad_.draw(gl);
        gl->glDepthMask(GL_TRUE);
        gl->glUniformMatrix4fv(mvpLocation_, 1, GL_FALSE, &earth_.columns[0].x);
        sphere_.draw(gl);
        for (const auto& b : scene_.beams) {
            const float4x4 m = vp_ * b->transform();
            gl->glUniformMatrix4fv(mvpLocation_, 1, GL_FALSE, &m.columns[0].x);
            beam_.draw(gl);
        }
        gl->glBindTextureUnit(0, pinTexture_);
        for (const auto& p : scene_.pins) {
            const float4x4 m = vp_ * p->transform();
            gl->glUniformMatrix4fv(mvpLocation_, 1, GL_FALSE, &m.columns[0].x);
            pin_.draw(gl);
        }
        gl->glEnable(GL_PROGRAM_POINT_SIZE);
        // The points take only view and projection, without the earth's model matrix, so their
        // positions count as world coordinates.
        gl->glUniformMatrix4fv(mvpLocation_, 1, GL_FALSE, &vp_.columns[0].x);
        gl->glBindVertexArray(pointsVao_);
        for (GLuint buffer : points_) {
            // Twelve bytes is one point of three floats, so each draw reads 300 × 12 = 3,600 bytes
            // from its buffer.
            gl->glVertexArrayVertexBuffer(pointsVao_, 0, buffer, 0, 12);
            gl->glDrawArrays(GL_POINTS, 0, kPoints);
        }
        gl->glDisable(GL_PROGRAM_POINT_SIZE);
        // The two shells reuse the sphere mesh, scaled by 1.01 and then 1.06. They go last and
        // from the inside out, so that each near side passes the depth test and blends over what
        // lies beneath it.
        const float4x4 clouds = earth_ * matrix4x4_scale(1.01f, 1.01f, 1.01f);
        gl->glUniformMatrix4fv(mvpLocation_, 1, GL_FALSE, &clouds.columns[0].x);
        gl->glBindTextureUnit(0, textures_[2]);
        sphere_.draw(gl);
        const float4x4 atmos = earth_ * matrix4x4_scale(1.06f, 1.06f, 1.06f);
        gl->glUniformMatrix4fv(mvpLocation_, 1, GL_FALSE, &atmos.columns[0].x);
        sphere_.draw(gl);
        gl->glDisable(GL_BLEND);
        gl->glDisable(GL_DEPTH_TEST);
        gl->glUseProgram(0);
        gl->glBindVertexArray(0);
    }

private:
    QOpenGLFunctions_4_5_Core* gl_;
    const Scene& scene_;
    GLuint program_ = 0, pickProgram_ = 0, pinTexture_ = 0, pointsVao_ = 0;
    // OpenGL silently ignores a uniform set at location -1, so these defaults do nothing until the
    // constructor looks the names up.
    GLint mvpLocation_ = -1, pickMvpLocation_ = -1, valueLocation_ = -1;
    TWKGlobeGLMesh sphere_, beam_, pin_, quad_;
    TWKGlobePickTarget pick_;
    std::vector<GLuint> textures_, points_;
    float4x4 vp_, earth_;
};

// `draw` has to wait for the GPU itself, otherwise only the queuing of commands is timed. The
// warm-up frames are left out of the median, and a few slow frames hardly move it.
double medianFrame(int warmup, int frames, const std::function<void()>& draw) {
    for (int i = 0; i < warmup; ++i) draw();
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        draw();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return twk::bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
    twk::bench::printLinesAtOnce();
    // Kept loaded to the end, so a leak check can still name the driver's module.
    ::dlopen(TWK_MESA_SWRAST_DRIVER, RTLD_LAZY | RTLD_NODELETE);
    ::setenv("TARNWICK_RESOURCES", TWK_SOURCE_RESOURCES, 0);
    // Qt needs the application object before any surface or context is made.
    QGuiApplication app(argc, argv);
    QOffscreenSurface surface;
    surface.setFormat(ui::defaultSurfaceFormat());
    surface.create();
    QOpenGLContext context;
    context.setFormat(ui::defaultSurfaceFormat());
    // Without a context the program records a skipped line and still returns 0, so a machine
    // without OpenGL does not count as a failure.
    if (!context.create() || !context.makeCurrent(&surface)) {
        twk::bench::recordSkipped("globe_frame/bare_scene", "no OpenGL context");
        return 0;
    }
    auto* gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_4_5_Core>(&context);
    platform::Defaults::standard().registerDefaults(TWKGlobeDefaultDefaults());
    std::unique_ptr<TWKGlobeRenderer> renderer = TWKGlobeRenderer::create(&context, TWKGlobeDefaultShaderLibrary());
    if (!renderer || gl == nullptr) {
        twk::bench::recordSkipped("globe_frame/bare_scene", "OpenGL 4.5 core is not available");
        return 0;
    }
    const Scene scene = makeScene();
    renderer->setPins(scene.pins);
    renderer->setBeams(scene.beams);
    renderer->setKezlines(scene.kezlines);
    renderer->setCloudsAlpha(0.8);
    renderer->setWarpInTime(1);

    // Both sides draw into the 4-sample framebuffer `ms`; `plain` has one sample per pixel and
    // only receives the resolved colour.
    GLuint ms = 0, msColour = 0, msDepth = 0, plain = 0, plainColour = 0;
    gl->glCreateRenderbuffers(1, &msColour);
    gl->glNamedRenderbufferStorageMultisample(msColour, 4, GL_RGBA8, kWidth, kHeight);
    gl->glCreateRenderbuffers(1, &msDepth);
    gl->glNamedRenderbufferStorageMultisample(msDepth, 4, GL_DEPTH_COMPONENT32F, kWidth, kHeight);
    gl->glCreateFramebuffers(1, &ms);
    gl->glNamedFramebufferRenderbuffer(ms, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, msColour);
    gl->glNamedFramebufferRenderbuffer(ms, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, msDepth);
    gl->glCreateRenderbuffers(1, &plainColour);
    gl->glNamedRenderbufferStorage(plainColour, GL_RGBA8, kWidth, kHeight);
    gl->glCreateFramebuffers(1, &plain);
    gl->glNamedFramebufferRenderbuffer(plain, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, plainColour);
    // The blit merges the samples, which needs rectangles of equal size, and glFinish blocks until
    // the GPU is done. Both sides run it inside the timed part, so it adds the same work to each.
    const auto resolve = [&] {
        gl->glBlitNamedFramebuffer(ms, plain, 0, 0, kWidth, kHeight, 0, 0, kWidth, kHeight, GL_COLOR_BUFFER_BIT,
                                   GL_NEAREST);
        gl->glFinish();
    };

    const TWKGlobeFrameTarget target{ms, QSize(kWidth, kHeight), QSizeF(kWidth, kHeight), 1.0};
    renderer->drawFrame(&target);  // makes the kezline buffers and the uniforms the bare side copies
    BareScene bare(gl, scene, renderer->currentUniforms());

    const int frames = twk::bench::quick() ? 50 : 200;
    const double ours = medianFrame(20, frames, [&] {
        renderer->drawFrame(&target);
        resolve();
    });
    const double theirs = medianFrame(20, frames, [&] {
        bare.draw(ms);
        resolve();
    });
    twk::bench::recordRatio("globe_frame", ours, "bare_scene", theirs, "ms");

    std::vector<double> reads;
    // The reads move over the picture in steps of 0.01: x changes with every read and y with every
    // tenth. Read 257 is at (0.57, 0.25).
    for (int i = 0; i < 1000; ++i) {
        const auto start = std::chrono::steady_clock::now();
        (void)renderer->samplePickBufferAtZeroOneLoc((i % 100) / 100.0, (i / 10 % 100) / 100.0);
        reads.push_back(twk::bench::microsecondsSince(start));
    }
    twk::bench::recordFigure("pick_read", twk::bench::median(reads), "us");
    // The renderer goes while the context is still current, because OpenGL objects can only be
    // released with one.
    renderer.reset();
    context.doneCurrent();
    return 0;
}
