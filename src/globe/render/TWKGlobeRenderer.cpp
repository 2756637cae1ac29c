/*
 * Draws the globe in two passes per frame: a pick pass that writes integer ids to an off-screen
 * target and, given a frame target, the visible pass from background to atmosphere. Uniforms and
 * object records live in mapped buffers of three blocks. beginFrame moves to the next block and
 * waits for its fence, updateGameState fills it from the scene, and drawFrame binds ranges of it
 * and sets the new fence; this order keeps the CPU off blocks the GPU still reads.
 * samplePickBufferAtZeroOneLoc reads the ids of the last pick pass. Drawing and sampling need the
 * creating context current.
 */
#include "globe/render/TWKGlobeRenderer.hpp"

#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtOpenGL/QOpenGLFunctions_4_5_Core>
#include <QtOpenGL/QOpenGLVersionFunctionsFactory>

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "globe/scene/TWKGlobeColor.hpp"
#include "globe/scene/TWKGlobePrefs.hpp"
#include "globe/scene/TWKGlobeSun.hpp"
#include "globe/scene/TWKGlobeZSort.hpp"
#include "platform/defaults.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bundle.hpp"
#include "ui/GLFormat.hpp"
#include "ui/Time.hpp"

namespace {

constexpr std::size_t kRingBytes = 3 * kTWKGlobeMaxRecords * kTWKGlobeRecordBytes;
// Used for both the storage and the mapping, as GL requires the mapping's flags to be allowed by
// the storage. Coherent writes reach the GPU without a flush, but keeping off a block in use is
// the fences' job.
constexpr GLbitfield kMapFlags = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;

// Logged once per process each.
std::atomic<bool> loggedPickPins{false};
std::atomic<bool> loggedMainPins{false};
std::atomic<bool> loggedBeams{false};

// Rz(π) · Ry(π/2): (x, y, z) -> (-z, -y, -x).
constexpr float4x4 kEarthModel{float4{0, 0, -1, 0}, float4{0, -1, 0, 0}, float4{-1, 0, 0, 0}, float4{0, 0, 0, 1}};

QImage bundleTexture(std::string_view name, std::string& error) {
    const std::optional<std::filesystem::path> path = ui::Bundle::pathForResource(name, "png", "textures");
    if (!path) {
        error = fmt::format("{}.png: no such resource", name);
        return {};
    }
    QImage image(QString::fromStdString(path->string()));
    if (image.isNull()) error = fmt::format("{}: cannot be decoded", path->string());
    return image;
}

// Opens a named debug group for its scope. It must be held in a named variable, since a temporary
// would close the group at once, and a copy would close it twice.
class DebugGroup {
public:
    DebugGroup(QOpenGLFunctions_4_5_Core* gl, const char* name) : gl_(gl) {
        gl_->glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, -1, name);
    }
    ~DebugGroup() { gl_->glPopDebugGroup(); }
    DebugGroup(const DebugGroup&) = delete;
    DebugGroup& operator=(const DebugGroup&) = delete;

private:
    QOpenGLFunctions_4_5_Core* gl_;
};

void depthRegular(QOpenGLFunctions_4_5_Core* gl) {
    gl->glEnable(GL_DEPTH_TEST);
    gl->glDepthFunc(GL_LESS);
    gl->glDepthMask(GL_TRUE);
}

// Depth is tested but not written: nearer things already drawn still hide what is drawn this way,
// while it does not itself hide what comes later.
void depthNoWrite(QOpenGLFunctions_4_5_Core* gl) {
    gl->glEnable(GL_DEPTH_TEST);
    gl->glDepthFunc(GL_LESS);
    gl->glDepthMask(GL_FALSE);
}

}  // namespace

// 4.5, 4.6 and 5.0 pass, 4.4 fails, and so does a compatibility profile of whatever version.
bool TWKGlobeRendererSupportsVersion(int major, int minor, bool core) {
    return core && (major > 4 || (major == 4 && minor >= 5));
}

std::shared_ptr<TWKGlobeCamera> TWKGlobeMakeDefaultCamera() {
    auto camera = std::make_shared<TWKGlobeCamera>();
    camera->setLensLength(100);
    camera->setSphereRadius(1);
    camera->setDistanceFromSurface(6);
    camera->setZoom(1);
    camera->setPostShift0({0, -0.15f, 0});
    camera->setCameraOrientation(quaternion_from_axis_angle(float3{1, 0, 0}, -0.8f));
    return camera;
}

bool TWKGlobeRenderer::isSupported(QOpenGLContext* context) {
    if (context == nullptr || !context->isValid()) return false;
    // A created context reports the version and profile it got from the driver, not those asked
    // for.
    const QSurfaceFormat format = context->format();
    if (!TWKGlobeRendererSupportsVersion(format.majorVersion(), format.minorVersion(),
                                         format.profile() == QSurfaceFormat::CoreProfile)) {
        return false;
    }
    return QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_4_5_Core>(context) != nullptr;
}

bool TWKGlobeRenderer::probeSystem() {
    QOffscreenSurface surface;
    surface.setFormat(ui::defaultSurfaceFormat());
    surface.create();
    if (!surface.isValid()) return false;
    QOpenGLContext context;
    context.setFormat(ui::defaultSurfaceFormat());
    if (!context.create()) return false;
    return isSupported(&context);
}

std::unique_ptr<TWKGlobeRenderer> TWKGlobeRenderer::create(QOpenGLContext* context, TWKGlobeShaderLibrary library,
                                                           TWKGlobeRendererOptions options) {
    // load issues GL calls straight away, hence the demand for a current context and not merely a
    // supported one.
    if (context == nullptr || QOpenGLContext::currentContext() != context || !isSupported(context)) return nullptr;
    auto* gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_4_5_Core>(context);
    std::unique_ptr<TWKGlobeRenderer> renderer(new TWKGlobeRenderer(context, gl));
    renderer->options_ = std::move(options);
    renderer->camera_ = renderer->options_.camera ? renderer->options_.camera : TWKGlobeMakeDefaultCamera();
    if (!renderer->options_.textureSource) renderer->options_.textureSource = bundleTexture;
    if (!renderer->options_.wallClock) renderer->options_.wallClock = [] { return std::chrono::system_clock::now(); };
    // Failures in here are logged and not returned: a program that did not build keeps name 0 and
    // drawFrame leaves its step out.
    renderer->load(library);
    return renderer;
}

TWKGlobeRenderer::TWKGlobeRenderer(QOpenGLContext* context, QOpenGLFunctions_4_5_Core* gl)
    : context_(context), gl_(gl) {}

TWKGlobeRenderer::~TWKGlobeRenderer() {
    if (QOpenGLContext::currentContext() != context_) return;  // everything goes with the context
    for (GLsync& fence : fences_) {
        if (fence != nullptr) gl_->glDeleteSync(fence);
    }
    for (GLuint buffer : {uniformBuffer_, kezlineBuffer_, beamBuffer_, pinBuffer_}) {
        if (buffer != 0) {
            gl_->glUnmapNamedBuffer(buffer);
            gl_->glDeleteBuffers(1, &buffer);
        }
    }
    for (Program* p : {&pickEarth_, &pickPin_, &quad_, &pin_, &earth_, &clouds_, &atmos_, &beam_, &kezline_}) {
        if (p->name != 0) gl_->glDeleteProgram(p->name);
    }
    for (TWKGlobeGLMesh* m : {&pinMesh_, &quadMesh_, &sphereMesh_, &beamMesh_}) m->destroy(gl_);
    if (kezlineVao_ != 0) gl_->glDeleteVertexArrays(1, &kezlineVao_);
    for (GLuint t : {earthDay_, earthNight_, earthClouds_}) {
        if (t != 0) gl_->glDeleteTextures(1, &t);
    }
    for (PinTexture& t : pinTextures_) {
        // The next renderer uploads the image again.
        if (const std::shared_ptr<TWKGlobeTexture> handle = t.handle.lock()) {
            if (auto* image = dynamic_cast<TWKGlobeImageTexture*>(handle.get()); image != nullptr && !t.size.isEmpty()) {
                QImage back(t.size, QImage::Format_RGBA8888);
                gl_->glPixelStorei(GL_PACK_ALIGNMENT, 4);
                gl_->glGetTextureImage(t.name, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(back.sizeInBytes()),
                                       back.bits());
                image->restoreImage(std::move(back));
            }
        }
        gl_->glDeleteTextures(1, &t.name);
    }
    pick_.destroy(gl_);
}

// ---- creation -----------------------------------------------------------------------------------------

TWKGlobeRenderer::Program TWKGlobeRenderer::makeProgram(const TWKGlobeShaderLibrary& library,
                                                        const std::string& vertexName,
                                                        const std::string& fragmentName, const std::string& label,
                                                        const std::string& failName, bool blending) {
    const std::optional<std::string> vertex = library(vertexName);
    const std::optional<std::string> fragment = library(fragmentName);
    if (!vertex || !fragment) {
        QVLog(8, "Failed to create {} pipeline state, error (null)", failName);
        return {};
    }
    std::string log;
    const auto compile = [&](GLenum kind, const std::string& source) -> GLuint {
        const GLuint shader = gl_->glCreateShader(kind);
        const char* text = source.c_str();
        gl_->glShaderSource(shader, 1, &text, nullptr);
        gl_->glCompileShader(shader);
        GLint ok = 0;
        gl_->glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (ok == GL_FALSE) {
            GLint length = 0;
            gl_->glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
            // The reported length counts the closing null; at least one byte is kept for a driver
            // that reports 0, and c_str then cuts the text at the null.
            std::string info(static_cast<std::size_t>(std::max(length, 1)), '\0');
            gl_->glGetShaderInfoLog(shader, length, nullptr, info.data());
            log += info.c_str();
            gl_->glDeleteShader(shader);
            return 0;
        }
        return shader;
    };
    const GLuint vs = compile(GL_VERTEX_SHADER, *vertex);
    const GLuint fs = compile(GL_FRAGMENT_SHADER, *fragment);
    GLuint program = 0;
    if (vs != 0 && fs != 0) {
        program = gl_->glCreateProgram();
        gl_->glAttachShader(program, vs);
        gl_->glAttachShader(program, fs);
        gl_->glLinkProgram(program);
        GLint ok = 0;
        gl_->glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (ok == GL_FALSE) {
            GLint length = 0;
            gl_->glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
            std::string info(static_cast<std::size_t>(std::max(length, 1)), '\0');
            gl_->glGetProgramInfoLog(program, length, nullptr, info.data());
            log += info.c_str();
            gl_->glDeleteProgram(program);
            program = 0;
        }
    }
    // An attached shader is merely marked here and lives on until its program is deleted.
    if (vs != 0) gl_->glDeleteShader(vs);
    if (fs != 0) gl_->glDeleteShader(fs);
    if (program == 0) {
        while (!log.empty() && (log.back() == '\n' || log.back() == '\0')) log.pop_back();
        QVLog(8, "Failed to create {} pipeline state, error {}", failName, log);
        return {};
    }
    gl_->glObjectLabel(GL_PROGRAM, program, static_cast<GLsizei>(label.size()), label.c_str());
    // The blend flag travels with the program because blending is context state in GL; usePipeline
    // applies the two together.
    return {program, blending};
}

void TWKGlobeRenderer::loadTexture(GLuint& texture, const char* name, GLenum wrapS) {
    std::string error;
    QImage image = options_.textureSource(name, error);
    if (image.isNull()) {
        QVLog(8, "Error creating texture {}", error.empty() ? std::string(name) : error);
        return;
    }
    // Bottom-left origin: v = 0 is the image's bottom row. Mirrored in place: no second copy.
    texture = TWKGlobeMakeTexture(gl_, std::move(image).mirrored(), wrapS, GL_CLAMP_TO_EDGE, name);
}

void TWKGlobeRenderer::load(const TWKGlobeShaderLibrary& library) {
    quadMesh_.create(gl_, TWKGlobeQuadMesh(), "TWKGlobe-quad");
    pinMesh_.create(gl_, TWKGlobePinMesh(), "TWKGlobe-pin");
    if (!pick_.create(gl_)) QVLog(8, "Error creating the pick target");

    pickEarth_ = makeProgram(library, "vertex_earth", "fragment_pick_earth", "TWKGlobe-pick-earth", "earth", false);
    pickPin_ = makeProgram(library, "vertex_pin", "fragment_pick_pin", "TWKGlobe-pick-pin", "earth", false);
    // One name yields the whole set: quad gives vertex_quad, fragment_quad and the label
    // TWKGlobe-quad.
    const auto main = [&](const std::string& n, bool blending) {
        return makeProgram(library, "vertex_" + n, "fragment_" + n, "TWKGlobe-" + n, n, blending);
    };
    quad_ = main("quad", true);
    pin_ = main("pin", true);
    earth_ = main("earth", false);
    clouds_ = main("clouds", true);
    atmos_ = main("atmos", true);
    beam_ = main("beam", true);
    kezline_ = main("kezline", true);

    // The buffer starts zeroed and stays mapped until the destructor, so filling a frame's block
    // is plain memory writing without GL calls.
    const auto ring = [&](GLuint& buffer, std::byte*& map, std::size_t bytes, const char* label) {
        const std::vector<std::byte> zeros(bytes);
        gl_->glCreateBuffers(1, &buffer);
        gl_->glNamedBufferStorage(buffer, static_cast<GLsizeiptr>(bytes), zeros.data(), kMapFlags);
        map = static_cast<std::byte*>(gl_->glMapNamedBufferRange(buffer, 0, static_cast<GLsizeiptr>(bytes), kMapFlags));
        gl_->glObjectLabel(GL_BUFFER, buffer, -1, label);
    };
    ring(uniformBuffer_, uniformMap_, 3 * kTWKGlobeUniformSlotBytes, "UniformBuffer");
    ring(kezlineBuffer_, kezlineMap_, kRingBytes, "KezlineBuffer");
    ring(beamBuffer_, beamMap_, kRingBytes, "BeamBuffer");
    ring(pinBuffer_, pinMap_, kRingBytes, "PinBuffer");

    sphereMesh_.create(gl_, TWKGlobeSphereMesh(), "TWKGlobe-sphere");
    beamMesh_.create(gl_, TWKGlobeCylinderMesh(), "TWKGlobe-beam");
    // Holds the point format alone, three floats from binding 0; drawFrame plugs in each kezline's
    // buffer in turn.
    gl_->glCreateVertexArrays(1, &kezlineVao_);
    gl_->glVertexArrayAttribFormat(kezlineVao_, 0, 3, GL_FLOAT, GL_FALSE, 0);
    gl_->glVertexArrayAttribBinding(kezlineVao_, 0, 0);
    gl_->glEnableVertexArrayAttrib(kezlineVao_, 0);

    // Longitude wraps, so s repeats; loadTexture clamps t so that the poles do not bleed into each
    // other.
    loadTexture(earthDay_, "earth-day", GL_REPEAT);
    loadTexture(earthNight_, "earth-night", GL_REPEAT);
    loadTexture(earthClouds_, "earth-clouds", GL_REPEAT);
    // The decoded images are gone; the driver compiles its shaders at the first frame.
    returnFreedMemoryAfterFrames_ = 2;
}

// Looks up by the label without its TWKGlobe- prefix. 0 means an unknown name or a program that
// did not build.
GLuint TWKGlobeRenderer::program(std::string_view name) const {
    const std::pair<std::string_view, const Program*> table[] = {
        {"pick-earth", &pickEarth_}, {"pick-pin", &pickPin_}, {"quad", &quad_},   {"pin", &pin_},
        {"earth", &earth_},          {"clouds", &clouds_},    {"atmos", &atmos_}, {"beam", &beam_},
        {"kezline", &kezline_}};
    for (const auto& [n, p] : table) {
        if (n == name) return p->name;
    }
    return 0;
}

// Refers into the mapped block of the latest frame, so the values change when the ring comes back
// to it three frames later.
const TWKGlobeUniforms& TWKGlobeRenderer::currentUniforms() const {
    return *reinterpret_cast<const TWKGlobeUniforms*>(uniformMap_ +
                                                      static_cast<std::size_t>(uniformBufferIndex_) * kTWKGlobeUniformSlotBytes);
}

// ---- the frame ----------------------------------------------------------------------------------------

void TWKGlobeRenderer::beginFrame() {
    // The four rings advance in step, which is why the one fence looked up by uniformBufferIndex_
    // covers them.
    uniformBufferIndex_ = (uniformBufferIndex_ + 1) % 3;
    kezlineBufferIndex_ = (kezlineBufferIndex_ + 1) % 3;
    beamBufferIndex_ = (beamBufferIndex_ + 1) % 3;
    pinBufferIndex_ = (pinBufferIndex_ + 1) % 3;
    // The slot's fence: the GPU has finished the frame that last used it.
    GLsync& fence = fences_[static_cast<std::size_t>(uniformBufferIndex_)];
    if (fence != nullptr) {
        // Waits in turns of one second (10^9 ns) until the fence is reached or the wait fails. The
        // flush bit sends the fence to the GPU; an unsent one would never be signalled.
        while (gl_->glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000) == GL_TIMEOUT_EXPIRED) {
        }
        gl_->glDeleteSync(fence);
        fence = nullptr;
    }
    // Read after the wait, so that time spent blocked does not make the frame's time stale.
    frameTime_ = ui::now();
}

void TWKGlobeRenderer::updateGameState(const TWKGlobeFrameTarget* main) {
    const auto wall = options_.wallClock();
    // The sun is worked out afresh when more than 100 seconds of wall time have passed;
    // fixedSunCoord overrides the result below.
    if (!sunLastUpdated_ || wall - *sunLastUpdated_ > std::chrono::seconds(100)) {
        sunCoord_ = TWKGlobeSunCoordForDate(wall);
        sunLastUpdated_ = wall;
    }
    if (options_.fixedSunCoord) sunCoord_ = *options_.fixedSunCoord;
    // At warpInTime_ 0 the shift is -0.7, at 0.5 it is -0.35 and at 1 it is 0.
    camera_->setPostShift2({0, static_cast<float>(0.7 * warpInTime_ - 0.7), 0});

    const QSizeF points = main != nullptr ? main->points : QSizeF();
    float4x4 view, projection;
    if (!camera_->matricesForRect(platform::Rect{{0, 0}, {points.width(), points.height()}}, &view, &projection)) {
        QVLog(8, "FAILED TO GET CAMERA QUATS AND MATRICES");
        return;
    }
    auto* u = reinterpret_cast<TWKGlobeUniforms*>(uniformMap_ +
                                                  static_cast<std::size_t>(uniformBufferIndex_) * kTWKGlobeUniformSlotBytes);
    // Ramps from 0 to 1 over 1, 2 and 4 seconds: a frame time of 5.5 gives 0.5, 0.75 and 0.375.
    // fmod runs in double before the cast, since a float of a large time would lose the fraction.
    u->timeFraction1 = static_cast<float>(std::fmod(frameTime_, 1.0));
    u->timeFraction2 = static_cast<float>(std::fmod(frameTime_, 2.0) * 0.5);
    u->timeFraction4 = static_cast<float>(std::fmod(frameTime_, 4.0) * 0.25);
    u->earthModel = kEarthModel;
    u->view = view;
    u->projection = projection;
    u->sunDirection = TWKGlobeSunDirection(sunCoord_);
    u->cloudsAlpha = static_cast<float>(cloudsAlpha_);
    u->lightingMode = lightingMode_;
    u->warpInTime = static_cast<float>(warpInTime_);

    // Read on each frame, so a changed preference shows at the next one; the colours are rebuilt
    // only when hue or saturation differs.
    platform::Defaults& defaults = options_.defaults != nullptr ? *options_.defaults : platform::Defaults::standard();
    const float2 hueSat{static_cast<float>(defaults.doubleForKey(kTWKPrefsGlobeBGHue)),
                        static_cast<float>(defaults.doubleForKey(kTWKPrefsGlobeBGSat))};
    if (hueSat.x != bgColorsGeneratedFromHueSat_.x || hueSat.y != bgColorsGeneratedFromHueSat_.y) {
        bgBottom_ = TWKGlobeHSV(hueSat.x, hueSat.y, 0.02);
        bgTop_ = TWKGlobeHSV(hueSat.x, hueSat.y, 0.17);
        bgColorsGeneratedFromHueSat_ = hueSat;
    }
    const float warp = static_cast<float>(warpInTime_);
    u->bgColorBottom = bgBottom_ * warp;
    u->bgColorTop = bgTop_ * warp;

    // The order belongs to the view it was made for, so a still camera skips the sort. It must
    // come before the records are written: record i and the i-th draw both follow beams_.
    if (!beams_.empty() && !(view == zSortedForViewMatrix_)) {
        beams_ = TWKGlobeZSort(beams_, view);
        zSortedForViewMatrix_ = view;
    }
    const float4 loc = camera_->loc();
    const float3 dir{loc.x, loc.y, loc.z};
    const float len = length(dir);
    // A camera at the origin has no direction; zero is sent instead of dividing by 0.
    u->cameraDirection = len > 0 ? dir * (1.0f / len) : float3{};
    u->backingScale = main != nullptr ? static_cast<float>(main->devicePixelRatio) : 0.0f;

    const auto record = [](std::byte* map, int block, std::size_t i) {
        // Must match the offset bindRecord computes: block 2, record 3 starts at (2 ×
        // kTWKGlobeMaxRecords + 3) × kTWKGlobeRecordBytes.
        return map + (static_cast<std::size_t>(block) * kTWKGlobeMaxRecords + i) * kTWKGlobeRecordBytes;
    };
    // The bound keeps writes inside this frame's block; going past it would overwrite one the GPU
    // may still be reading.
    for (std::size_t i = 0; i < beams_.size() && i < kTWKGlobeMaxRecords; ++i) {
        auto* r = reinterpret_cast<TWKGlobeBeamRecord*>(record(beamMap_, beamBufferIndex_, i));
        const TWKGlobeBeam& b = *beams_[i];
        r->lifecycle = b.lifecycle();
        r->lonLat = b.lonLat();
        r->baseRadius = b.baseRadius();
        r->topRadius = b.topRadius();
        r->height = b.height();
        r->transform = b.transform();
    }
    TWKGlobeGLBufferFactory factory(context_, gl_);
    for (std::size_t i = 0; i < kezlines_.size() && i < kTWKGlobeMaxRecords; ++i) {
        auto* r = reinterpret_cast<TWKGlobeKezlineRecord*>(record(kezlineMap_, kezlineBufferIndex_, i));
        TWKGlobeKezline& k = *kezlines_[i];
        r->lonLat0 = k.lonLat0();
        r->lonLat1 = k.lonLat1();
        r->lifecycle = k.lifecycle();
        r->pointSizeMultiplier = static_cast<float>(k.pointSizeMultiplier());
        r->pointAlphaMultiplier = static_cast<float>(k.pointAlphaMultiplier());
        r->numPoints = k.numPoints();
        // Buffers are made lazily, on the first frame that meets the kezline, because here the
        // context is current.
        if (!k.vertexBuffer()) k.makeVertexBuffer(factory);
    }
    for (std::size_t i = 0; i < pins_.size() && i < kTWKGlobeMaxRecords; ++i) {
        auto* r = reinterpret_cast<TWKGlobePinRecord*>(record(pinMap_, pinBufferIndex_, i));
        TWKGlobePin& p = *pins_[i];
        // Pin 0 gets 128, pin 5 gets 133. A uint8_t runs out after index 127 (255), so
        // kTWKGlobeMaxRecords must not exceed 128. The pin gets the same number as its record, so
        // that a sampled value leads back to it.
        const auto pick = static_cast<uint8_t>(128 + i);
        r->transform = p.transform();
        r->lifecycle = p.lifecycle();
        r->lonLat = p.lonLat();
        r->pickValue = pick;
        p.setPickIdx(pick);
    }
}

void TWKGlobeRenderer::usePipeline(const Program& program) {
    gl_->glUseProgram(program.name);
    if (program.blending) {
        gl_->glEnable(GL_BLEND);
        gl_->glBlendEquation(GL_FUNC_ADD);
        // Premultiplied alpha: colour is added as it is, and the target is weakened by 1 - alpha.
        // Fragment shaders must therefore put out half-transparent white as (0.5, 0.5, 0.5, 0.5);
        // (1, 1, 1, 0.5) would come out too bright.
        gl_->glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
        gl_->glDisable(GL_BLEND);
    }
}

void TWKGlobeRenderer::bindRecord(GLuint index, GLuint buffer, int block, int i) {
    // GL demands offsets that are multiples of its uniform buffer offset alignment, so
    // kTWKGlobeRecordBytes has to be one.
    const auto offset = static_cast<GLintptr>((static_cast<std::size_t>(block) * kTWKGlobeMaxRecords +
                                               static_cast<std::size_t>(i)) * kTWKGlobeRecordBytes);
    gl_->glBindBufferRange(GL_UNIFORM_BUFFER, index, buffer, offset, kTWKGlobeRecordBytes);
}

GLuint TWKGlobeRenderer::pinTexture(const std::shared_ptr<TWKGlobeTexture>& texture) {
    if (!texture) return 0;
    for (const PinTexture& t : pinTextures_) {
        // Two handles that are not before one another share an owner. This works on expired
        // handles without locking, and a new texture at a reused address does not match an old
        // entry.
        if (!t.handle.owner_before(texture) && !texture.owner_before(t.handle)) return t.name;
    }
    auto* image = dynamic_cast<TWKGlobeImageTexture*>(texture.get());
    if (image == nullptr || image->image().isNull()) return 0;
    // Noted before takeImage empties the image; the destructor needs it to size the read-back.
    const QSize size = image->image().size();
    const GLuint name =
        TWKGlobeMakeTexture(gl_, image->takeImage(), GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE, "TWKGlobe-pin-image");
    // Stored even if name is 0, so that a failed upload is not tried again on each frame.
    pinTextures_.push_back({texture, name, size});
    returnFreedMemoryAfterFrames_ = 2;
    return name;
}

void TWKGlobeRenderer::returnFreedMemory() {
    // A countdown with 0 as idle: set to 2, the first call lowers it to 1, the second to 0 and
    // goes on to the trim. The test for 0 comes first so that the counter does not wrap.
    if (returnFreedMemoryAfterFrames_ == 0 || --returnFreedMemoryAfterFrames_ > 0) return;
#ifdef __GLIBC__
    // Large images freed after the first ones raise the C library's mmap threshold, so the later ones
    // came from the heap and their pages stay with the process unless handed back.
    ::malloc_trim(0);
#endif
}

void TWKGlobeRenderer::drawFrame(const TWKGlobeFrameTarget* main) {
    GLint previousDrawFramebuffer = 0;
    gl_->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousDrawFramebuffer);
    beginFrame();
    // Runs before updateGameState, so what the delegate changes in the scene reaches this very
    // frame.
    if (delegate_ != nullptr) delegate_->runForTime(frameTime_);
    updateGameState(main);

    // Pin images whose handles are gone.
    std::erase_if(pinTextures_, [&](PinTexture& t) {
        if (!t.handle.expired()) return false;
        gl_->glDeleteTextures(1, &t.name);
        return true;
    });

    // Clip depth runs from 0 to 1 here instead of GL's default -1 to 1, and the projection has to
    // fit; the default is restored at the end for Qt.
    gl_->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    gl_->glFrontFace(GL_CCW);
    gl_->glCullFace(GL_BACK);
    // Binding 3 serves both passes; the per-object records go to 4 for kezlines, 5 for beams and 6
    // for pins.
    gl_->glBindBufferRange(GL_UNIFORM_BUFFER, 3, uniformBuffer_,
                           static_cast<GLintptr>(uniformBufferIndex_) * kTWKGlobeUniformSlotBytes,
                           kTWKGlobeUniformSlotBytes);

    // Pick pass.
    {
        DebugGroup pass(gl_, "TWKGlobe-pick-encoder");
        gl_->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, pick_.framebuffer);
        gl_->glViewport(0, 0, TWKGlobePickTarget::kSize, TWKGlobePickTarget::kSize);
        gl_->glDisable(GL_BLEND);
        // A scissor or a closed depth mask left by earlier drawing would also limit the clears
        // below.
        gl_->glDisable(GL_SCISSOR_TEST);
        gl_->glDepthMask(GL_TRUE);
        const GLuint zero[4] = {};
        // An integer colour buffer needs the integer clear. 0 is the value for nothing.
        gl_->glClearNamedFramebufferuiv(pick_.framebuffer, GL_COLOR, 0, zero);
        const GLfloat one = 1.0f;
        gl_->glClearNamedFramebufferfv(pick_.framebuffer, GL_DEPTH, 0, &one);
        {
            DebugGroup setup(gl_, "setup");
            gl_->glEnable(GL_CULL_FACE);
        }
        depthRegular(gl_);
        // The earth's depth hides the pins on its far side, so they cannot be picked through it.
        if (pickEarth_.name != 0) {
            DebugGroup group(gl_, "earth");
            usePipeline(pickEarth_);
            sphereMesh_.draw(gl_);
        }
        if (!pins_.empty() && pickPin_.name != 0) {
            DebugGroup group(gl_, "pins");
            gl_->glDisable(GL_CULL_FACE);
            usePipeline(pickPin_);
            for (std::size_t i = 0; i < pins_.size(); ++i) {
                if (i == kTWKGlobeMaxRecords) {
                    if (!loggedPickPins.exchange(true)) QVLog(8, "Tried to draw more than {} pins. Bailing.", kTWKGlobeMaxRecords);
                    break;
                }
                bindRecord(6, pinBuffer_, pinBufferIndex_, static_cast<int>(i));
                pinMesh_.draw(gl_);
            }
            gl_->glEnable(GL_CULL_FACE);
        }
    }

    if (main != nullptr) {
        DebugGroup pass(gl_, "TWKGlobe-encoder");
        gl_->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, main->framebuffer);
        gl_->glViewport(0, 0, main->pixels.width(), main->pixels.height());
        gl_->glDepthMask(GL_TRUE);
        gl_->glClearColor(0, 0, 0, 0);
        gl_->glClearDepthf(1.0f);
        gl_->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        {
            DebugGroup setup(gl_, "setup");
            gl_->glEnable(GL_CULL_FACE);
        }
        if (quad_.name != 0) {
            DebugGroup group(gl_, "background");
            depthNoWrite(gl_);
            usePipeline(quad_);
            quadMesh_.draw(gl_);
        }
        depthRegular(gl_);
        const GLuint earthTextures[3] = {earthDay_, earthNight_, earthClouds_};
        // Units 0 to 2 stay bound for the whole pass; unit 3 is left for pin images.
        gl_->glBindTextures(0, 3, earthTextures);
        if (earth_.name != 0) {
            DebugGroup group(gl_, "earth");
            usePipeline(earth_);
            sphereMesh_.draw(gl_);
        }
        if (!beams_.empty() && beam_.name != 0) {
            DebugGroup group(gl_, "beams");
            gl_->glDisable(GL_CULL_FACE);
            // Blended beams depend on the order from the z sort; without depth writes an earlier
            // beam cannot blot out a later one.
            depthNoWrite(gl_);
            usePipeline(beam_);
            for (std::size_t i = 0; i < beams_.size(); ++i) {
                if (i == kTWKGlobeMaxRecords) {
                    if (!loggedBeams.exchange(true)) QVLog(8, "Tried to draw more than {} beams. Bailing.", kTWKGlobeMaxRecords);
                    break;
                }
                bindRecord(5, beamBuffer_, beamBufferIndex_, static_cast<int>(i));
                beamMesh_.draw(gl_);
            }
            gl_->glEnable(GL_CULL_FACE);
            depthRegular(gl_);
        }
        if (!pins_.empty() && pin_.name != 0) {
            DebugGroup group(gl_, "pins");
            gl_->glDisable(GL_CULL_FACE);
            // Pins do write depth, so kezlines drawn after them are hidden where a pin is in
            // front.
            depthRegular(gl_);
            usePipeline(pin_);
            for (std::size_t i = 0; i < pins_.size(); ++i) {
                if (i == kTWKGlobeMaxRecords) {
                    if (!loggedMainPins.exchange(true)) QVLog(8, "Tried to draw more than {} pins. Bailing.", kTWKGlobeMaxRecords);
                    break;
                }
                bindRecord(6, pinBuffer_, pinBufferIndex_, static_cast<int>(i));
                // May upload the image at this point, on the pin's first draw; later frames find
                // it in pinTextures_.
                gl_->glBindTextureUnit(3, pinTexture(pins_[i]->texture()));
                pinMesh_.draw(gl_);
            }
            gl_->glBindTextureUnit(3, 0);
            gl_->glEnable(GL_CULL_FACE);
        }
        if (!kezlines_.empty() && kezline_.name != 0) {
            DebugGroup group(gl_, "kezlines");
            gl_->glDisable(GL_CULL_FACE);
            depthNoWrite(gl_);
            // Lets the vertex shader set the point size; without it GL uses the fixed size of
            // glPointSize.
            gl_->glEnable(GL_PROGRAM_POINT_SIZE);
            usePipeline(kezline_);
            gl_->glBindVertexArray(kezlineVao_);
            for (std::size_t i = 0; i < kezlines_.size() && i < kTWKGlobeMaxRecords; ++i) {
                const auto* buffer = dynamic_cast<const TWKGlobeGLBuffer*>(kezlines_[i]->vertexBuffer().get());
                // A buffer from another context is a meaningless number here, so its kezline is
                // skipped.
                if (buffer == nullptr || buffer->context() != context_) continue;
                gl_->glVertexArrayVertexBuffer(kezlineVao_, 0, buffer->name(), 0, 12);
                bindRecord(4, kezlineBuffer_, kezlineBufferIndex_, static_cast<int>(i));
                gl_->glDrawArrays(GL_POINTS, 0, kezlines_[i]->numPoints());
            }
            gl_->glDisable(GL_PROGRAM_POINT_SIZE);
            gl_->glEnable(GL_CULL_FACE);
            depthRegular(gl_);
        }
        if (cloudsAlpha_ > 0.0001 && clouds_.name != 0) {
            DebugGroup group(gl_, "clouds");
            usePipeline(clouds_);
            sphereMesh_.draw(gl_);
        }
        if (atmos_.name != 0) {
            DebugGroup group(gl_, "atmos");
            usePipeline(atmos_);
            sphereMesh_.draw(gl_);
        }
        const GLuint none[4] = {};
        gl_->glBindTextures(0, 4, none);
    }
    // Placed after both passes, so that passing it means the GPU has finished with this block in
    // both.
    fences_[static_cast<std::size_t>(uniformBufferIndex_)] = gl_->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    returnFreedMemory();

    // What Qt expects of the context.
    gl_->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    gl_->glDisable(GL_DEPTH_TEST);
    gl_->glDepthMask(GL_TRUE);
    gl_->glDisable(GL_CULL_FACE);
    gl_->glDisable(GL_BLEND);
    gl_->glUseProgram(0);
    gl_->glBindVertexArray(0);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, main != nullptr ? main->framebuffer
                                                           : static_cast<GLuint>(previousDrawFramebuffer));
}

uint8_t TWKGlobeRenderer::samplePickBufferAtZeroOneLoc(double u, double v) {
    // Casting NaN to an integer is undefined, so such input stops here with 0, nothing.
    if (!std::isfinite(u) || !std::isfinite(v) || pick_.framebuffer == 0) return 0;
    const auto clampIndex = [](double value) {
        const double f = std::floor(value);
        return static_cast<GLint>(std::clamp(f, 0.0, 511.0));
    };
    const GLint x = clampIndex(512.0 * u);
    // v runs upwards while y counts downwards; 511 - y below turns it back to GL's order, where
    // row 0 is the bottom. v = 0.25 gives y = 384 and row 127.
    const GLint y = clampIndex(512.0 * (1.0 - v));  // rows from the top
    GLint previousRead = 0;
    // Sampling may fall between other drawing in this context, so the read framebuffer and pack
    // alignment are put back as found.
    gl_->glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previousRead);
    GLint previousPack = 4;
    gl_->glGetIntegerv(GL_PACK_ALIGNMENT, &previousPack);
    gl_->glBindFramebuffer(GL_READ_FRAMEBUFFER, pick_.framebuffer);
    gl_->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    uint8_t value = 0;
    // glReadPixels waits for the GPU, so the value is from the latest pick pass; the integer
    // format is required for an R8UI target.
    gl_->glReadPixels(x, 511 - y, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_BYTE, &value);
    gl_->glPixelStorei(GL_PACK_ALIGNMENT, previousPack);
    gl_->glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previousRead));
    return value;
}
