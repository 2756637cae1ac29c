#pragma once

// The globe drawn through OpenGL 4.5 core: the background, the earth, beams, pins, kezlines, clouds and
// the atmosphere into a target framebuffer, and alongside a 512 × 512 pick image whose pixels say what
// lies under them (0 nothing, 10 the globe, 128 + i pin i). Made, used and destroyed on the GUI thread
// with its context current.
#include <QtCore/QSize>
#include <QtCore/QSizeF>
#include <QtGui/QImage>
#include <QtGui/qopengl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "globe/render/TWKGlobeGLResources.hpp"
#include "globe/render/TWKGlobeShaderLibrary.hpp"
#include "globe/scene/TWKGlobeCamera.hpp"
#include "globe/scene/TWKGlobeGPULayout.hpp"
#include "globe/scene/TWKGlobeScene.hpp"

class QOpenGLContext;
class QOpenGLFunctions_4_5_Core;
namespace platform {
class Defaults;
}

// True from OpenGL 4.5 core.
bool TWKGlobeRendererSupportsVersion(int major, int minor, bool core);

// The camera as the renderer makes it: lens 100, sphere radius 1, 6 from the surface, zoom 1, first
// post-shift (0, -0.15, 0), first camera orientation -0.8 rad about x.
std::shared_ptr<TWKGlobeCamera> TWKGlobeMakeDefaultCamera();

class TWKGlobeRendererDelegate {
public:
    virtual ~TWKGlobeRendererDelegate() = default;
    // Called at the start of every frame with the frame's time.
    virtual void runForTime(double time) = 0;
};

struct TWKGlobeRendererOptions {
    std::shared_ptr<TWKGlobeCamera> camera;  // null: a new default camera
    platform::Defaults* defaults = nullptr;   // null: platform::Defaults::standard()
    std::function<std::chrono::system_clock::time_point()> wallClock;  // null: the system clock
    // A texture by name ("earth-day", ...): null image with the reason in error when there is none. Null:
    // textures/<name>.png through ui::Bundle.
    std::function<QImage(std::string_view name, std::string& error)> textureSource;
    // Put the sun over this coordinate instead of where the wall clock has it.
    std::optional<float2> fixedSunCoord;
};

// The frame's main target; a null target draws only the pick pass.
struct TWKGlobeFrameTarget {
    GLuint framebuffer = 0;
    QSize pixels;
    QSizeF points;
    double devicePixelRatio = 1;
};

class TWKGlobeRenderer {
public:
    // Whether the context is OpenGL 4.5 core with its functions resolvable.
    static bool isSupported(QOpenGLContext* context);
    // Whether this system makes an OpenGL 4.5 core context (tries one on an offscreen surface).
    static bool probeSystem();
    // Null when the context is missing or not supported. The context must be current.
    static std::unique_ptr<TWKGlobeRenderer> create(QOpenGLContext* context, TWKGlobeShaderLibrary library,
                                                    TWKGlobeRendererOptions options = {});
    ~TWKGlobeRenderer();
    TWKGlobeRenderer(const TWKGlobeRenderer&) = delete;
    TWKGlobeRenderer& operator=(const TWKGlobeRenderer&) = delete;

    const std::shared_ptr<TWKGlobeCamera>& camera() const { return camera_; }

    const std::vector<std::shared_ptr<TWKGlobeBeam>>& beams() const { return beams_; }
    void setBeams(std::vector<std::shared_ptr<TWKGlobeBeam>> v) { beams_ = std::move(v); }
    const std::vector<std::shared_ptr<TWKGlobeKezline>>& kezlines() const { return kezlines_; }
    void setKezlines(std::vector<std::shared_ptr<TWKGlobeKezline>> v) { kezlines_ = std::move(v); }
    const std::vector<std::shared_ptr<TWKGlobePin>>& pins() const { return pins_; }
    void setPins(std::vector<std::shared_ptr<TWKGlobePin>> v) { pins_ = std::move(v); }

    TWKGlobeRendererDelegate* delegate() const { return delegate_; }
    void setDelegate(TWKGlobeRendererDelegate* d) { delegate_ = d; }
    double cloudsAlpha() const { return cloudsAlpha_; }
    void setCloudsAlpha(double v) { cloudsAlpha_ = v; }
    int32_t globeLightingMode() const { return lightingMode_; }
    void setGlobeLightingMode(int32_t v) { lightingMode_ = v; }
    double warpInTime() const { return warpInTime_; }
    void setWarpInTime(double v) { warpInTime_ = v; }
    float4 bgColorBottomRGBA() const { return bgBottom_; }
    void setBgColorBottomRGBA(float4 v) { bgBottom_ = v; }
    float4 bgColorTopRGBA() const { return bgTop_; }
    void setBgColorTopRGBA(float4 v) { bgTop_ = v; }

    // One frame: the pick pass, then (with a target) the main pass. Leaves clip control, depth test,
    // culling, blending, program and vertex array as Qt expects them, and the target bound.
    void drawFrame(const TWKGlobeFrameTarget* main);
    // The pick value under (u, v), origin at the bottom left; coordinates are clamped to the image, and
    // values that are not finite give 0.
    uint8_t samplePickBufferAtZeroOneLoc(double u, double v);

    // For tests and tools.
    GLuint program(std::string_view name) const;  // "quad", ..., "pick-earth", "pick-pin"; 0 when absent
    GLuint pickFramebuffer() const { return pick_.framebuffer; }
    GLuint pickTexture() const { return pick_.colour; }
    GLuint pickDepthTexture() const { return pick_.depth; }
    // The uniform slot the last frame wrote.
    const TWKGlobeUniforms& currentUniforms() const;
    double frameTime() const { return frameTime_; }
    float2 sunCoord() const { return sunCoord_; }

private:
    TWKGlobeRenderer(QOpenGLContext* context, QOpenGLFunctions_4_5_Core* gl);
    struct Program {
        GLuint name = 0;
        bool blending = false;
    };
    void load(const TWKGlobeShaderLibrary& library);
    Program makeProgram(const TWKGlobeShaderLibrary& library, const std::string& vertexName,
                        const std::string& fragmentName, const std::string& label, const std::string& failName,
                        bool blending);
    void loadTexture(GLuint& texture, const char* name, GLenum wrapS);
    void beginFrame();
    void updateGameState(const TWKGlobeFrameTarget* main);
    void usePipeline(const Program& program);
    GLuint pinTexture(const std::shared_ptr<TWKGlobeTexture>& texture);
    void bindRecord(GLuint index, GLuint buffer, int block, int i);
    void returnFreedMemory();

    QOpenGLContext* context_;
    QOpenGLFunctions_4_5_Core* gl_;
    TWKGlobeRendererOptions options_;
    std::shared_ptr<TWKGlobeCamera> camera_;
    TWKGlobeRendererDelegate* delegate_ = nullptr;

    Program pickEarth_, pickPin_, quad_, pin_, earth_, clouds_, atmos_, beam_, kezline_;
    TWKGlobeGLMesh pinMesh_, quadMesh_, sphereMesh_, beamMesh_;
    GLuint kezlineVao_ = 0;
    GLuint earthDay_ = 0, earthNight_ = 0, earthClouds_ = 0;
    TWKGlobePickTarget pick_;

    GLuint uniformBuffer_ = 0, kezlineBuffer_ = 0, beamBuffer_ = 0, pinBuffer_ = 0;
    std::byte* uniformMap_ = nullptr;
    std::byte* kezlineMap_ = nullptr;
    std::byte* beamMap_ = nullptr;
    std::byte* pinMap_ = nullptr;
    std::array<GLsync, 3> fences_ = {};
    int uniformBufferIndex_ = 0, kezlineBufferIndex_ = 0, beamBufferIndex_ = 0, pinBufferIndex_ = 0;

    double frameTime_ = 0;
    std::optional<std::chrono::system_clock::time_point> sunLastUpdated_;
    float2 sunCoord_;
    float2 bgColorsGeneratedFromHueSat_;
    float4 bgBottom_, bgTop_;
    float4x4 zSortedForViewMatrix_;
    std::vector<std::shared_ptr<TWKGlobeBeam>> beams_;
    std::vector<std::shared_ptr<TWKGlobeKezline>> kezlines_;
    std::vector<std::shared_ptr<TWKGlobePin>> pins_;
    double cloudsAlpha_ = 0;
    int32_t lightingMode_ = 0;
    double warpInTime_ = 0;

    struct PinTexture {
        std::weak_ptr<TWKGlobeTexture> handle;
        GLuint name = 0;
        QSize size;
    };
    std::vector<PinTexture> pinTextures_;
    // Frames until the memory freed after uploads goes back to the system; 0: nothing to return.
    int returnFreedMemoryAfterFrames_ = 0;
};
