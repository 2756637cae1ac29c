// The globe's renderer under Xvfb with llvmpipe: creation, the shader library's failures, the uniform
// slot, pixels and picks for known coordinates, the pick read's mapping and the state left to Qt.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtGui/QOpenGLContext>
#include <QtOpenGL/QOpenGLFunctions_4_5_Core>
#include <QtOpenGL/QOpenGLVersionFunctionsFactory>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "OffscreenGL.hpp"
#include "UiTest.hpp"
#include "event_capture.hpp"
#include "globe/TWKGlobeView.hpp"
#include "globe/render/TWKGlobeRenderer.hpp"
#include "globe/scene/TWKGlobeColor.hpp"
#include "globe/scene/TWKGlobePrefs.hpp"
#include "globe/scene/TWKGlobeSun.hpp"
#include "platform/defaults.hpp"
#include "ui/Bundle.hpp"

namespace {

using twk::test::EventCapture;
using twk::test::UiTest;

// The multisample target, the plain target and the readback all use this size. Resolving a
// multisampled framebuffer requires source and destination rectangles of equal size, so the two
// targets must change together.
constexpr int kWidth = 200, kHeight = 150;

// Kept with the test artifacts for a look.
void saveArtifact(const QImage& image, const std::string& name) {
    // The area gets its own subdirectory of the artifacts directory. An existing directory is
    // accepted, and the result of saving the image has no effect on the test's outcome.
    const std::filesystem::path dir = std::filesystem::path(TWK_TEST_ARTIFACTS_DIR) / TWK_TEST_AREA;
    std::filesystem::create_directories(dir);
    image.save(QString::fromStdString((dir / name).string()), "PNG");
}

// R = (λ + 180) / 360 and G = (φ + 90) / 180, top row at latitude 90.
QImage coordinateTexture() {
    // There is one texel per degree, so a rendered colour can be turned back into a coordinate.
    // Longitude 30.5 is column 210: 210.5 / 360 * 255 rounds to red 149, which reads back as about
    // 30.35. One step of red is about 1.4 degrees and one of green about 0.7, which is why the
    // tests compare within 2 degrees.
    QImage image(360, 180, QImage::Format_RGB32);
    for (int y = 0; y < 180; ++y) {
        for (int x = 0; x < 360; ++x) {
            // The half texel addresses texel centres, so the longitudes run from -179.5 to 179.5
            // and the latitudes from 89.5 down to -89.5.
            const double lon = x + 0.5 - 180, lat = 90 - (y + 0.5);
            image.setPixel(x, y, qRgb(static_cast<int>(std::lround((lon + 180) / 360 * 255)),
                                      static_cast<int>(std::lround((lat + 90) / 180 * 255)), 0));
        }
    }
    return image;
}

// With one colour throughout, the sampled value doesn't depend on the coordinate or on filtering,
// so tests can compare against it exactly.
QImage filled(QColor colour) {
    QImage image(64, 32, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The shader library without the named functions, or with a replaced source.
TWKGlobeShaderLibrary libraryWith(std::vector<std::string> missing, std::string replacedName = {},
                                  std::string replacement = {}) {
    // The default library and the arguments are captured by value, so the returned function stays
    // usable after this call's parameters are gone.
    TWKGlobeShaderLibrary base = TWKGlobeDefaultShaderLibrary();
    return [=](std::string_view name) -> std::optional<std::string> {
        for (const std::string& m : missing) {
            if (name == m) return std::nullopt;
        }
        // An empty name means that nothing is replaced. A name that is also in the missing list
        // never gets here, since that check comes first and answers nullopt.
        if (!replacedName.empty() && name == replacedName) return replacement;
        return base(name);
    };
}

// Gives each test a current offscreen context, a multisampled target to draw into, a
// single-sampled one to read from, and fixed inputs (defaults, clock, textures), so frames can be
// compared between renderers. A test creates its renderer itself, through make() or makeAligned().
class GlobeRenderTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // GTEST_SKIP returns from SetUp, but TearDown still runs. That is why gl_ starts as null
        // and TearDown tests it before deleting anything.
        if (!offscreen_.isValid()) GTEST_SKIP() << "no OpenGL 3.3 core context";
        gl_ = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_4_5_Core>(&offscreen_.context());
        if (gl_ == nullptr) GTEST_SKIP() << "no OpenGL 4.5 core functions on this driver";
        resources_.emplace(std::filesystem::path(TWK_SOURCE_DIR) / "resources");
        defaults_.registerDefaults(TWKGlobeDefaultDefaults());
        // Day texels have blue 0 and the night image is pure magenta, so blue at a lit or dark
        // pixel tells which texture it came from. Black clouds are the neutral choice for tests
        // that aren't about clouds.
        textures_["earth-day"] = coordinateTexture();
        textures_["earth-night"] = filled(QColor(255, 0, 255));
        textures_["earth-clouds"] = filled(QColor(0, 0, 0));

        // These calls create and fill objects by name without binding them, so the setup leaves
        // the context's framebuffer and renderbuffer bindings as they were.
        gl_->glCreateRenderbuffers(1, &msColour_);
        gl_->glNamedRenderbufferStorageMultisample(msColour_, 4, GL_RGBA8, kWidth, kHeight);
        gl_->glCreateRenderbuffers(1, &msDepth_);
        gl_->glNamedRenderbufferStorageMultisample(msDepth_, 4, GL_DEPTH_COMPONENT32F, kWidth, kHeight);
        gl_->glCreateFramebuffers(1, &ms_);
        gl_->glNamedFramebufferRenderbuffer(ms_, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, msColour_);
        gl_->glNamedFramebufferRenderbuffer(ms_, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, msDepth_);
        // Pixels can't be read directly from a multisampled framebuffer, so frame() resolves into
        // this one first. It needs no depth attachment because only colour is copied.
        gl_->glCreateRenderbuffers(1, &plainColour_);
        gl_->glNamedRenderbufferStorage(plainColour_, GL_RGBA8, kWidth, kHeight);
        gl_->glCreateFramebuffers(1, &plain_);
        gl_->glNamedFramebufferRenderbuffer(plain_, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, plainColour_);
    }
    void TearDown() override {
        // The renderer goes first, while the offscreen context is still current, because its GL
        // objects can be deleted only then. A test that makes another context current must restore
        // this one before it ends.
        renderer_.reset();
        if (gl_ != nullptr) {
            gl_->glDeleteFramebuffers(1, &ms_);
            gl_->glDeleteFramebuffers(1, &plain_);
            for (GLuint rb : {msColour_, msDepth_, plainColour_}) gl_->glDeleteRenderbuffers(1, &rb);
        }
        UiTest::TearDown();
    }

    // The defaults are passed by pointer and both callbacks capture the fixture, so a renderer or
    // delegate built from these options must not outlive the test.
    TWKGlobeRendererOptions options() {
        TWKGlobeRendererOptions o;
        o.defaults = &defaults_;
        o.wallClock = [this] { return wall_; };
        o.textureSource = [this](std::string_view name, std::string& error) -> QImage {
            // The map is searched at each call, so a test changes what a renderer gets by editing
            // textures_ before creating it. A missing name yields a null image together with an
            // error text.
            auto it = textures_.find(std::string(name));
            if (it == textures_.end()) {
                error = fmt::format("{}: not in the test's textures", name);
                return {};
            }
            return it->second;
        };
        return o;
    }

    std::unique_ptr<TWKGlobeRenderer> make(TWKGlobeShaderLibrary library, TWKGlobeRendererOptions o) {
        return TWKGlobeRenderer::create(&offscreen_.context(), std::move(library), std::move(o));
    }

    void makeAligned(float2 coord, std::optional<float2> sun = {}) {
        TWKGlobeRendererOptions o = options();
        o.fixedSunCoord = sun;
        // The new renderer is complete before the assignment destroys the old one, so both exist
        // for a moment in the same context. The atmosphere is left out so that it can't tint the
        // pixels that tests compare with texture colours.
        renderer_ = make(libraryWith({"fragment_atmos"}), o);
        // A fatal assertion in a helper returns only from the helper. The calling test carries on,
        // but aim() is not reached with a null renderer.
        ASSERT_NE(renderer_, nullptr);
        aim(coord);
    }

    void aim(float2 coord) {
        TWKGlobeCamera& camera = *renderer_->camera();
        // The identity quaternion and the zero shift remove the camera's other contributions, so
        // the inner orientation alone decides which coordinate lands in the middle of the frame.
        camera.setCameraOrientation({0, 0, 0, 1});
        camera.setPostShift0({0, 0, 0});
        camera.setInnerOrientation(TWKGlobeInnerOrientationForCoord(coord));
        // At 1 the warp-in is complete. Lower values scale the background and at 0 the scene is
        // shifted down, which would move the coordinate off the centre.
        renderer_->setWarpInTime(1);
    }

    // Pixel and logical sizes are equal here, with a device ratio of 1. Tests of scaling build
    // their own target.
    TWKGlobeFrameTarget target() const { return {ms_, QSize(kWidth, kHeight), QSizeF(kWidth, kHeight), 1.0}; }

    // Draws a frame and returns the resolved image, top row first; fails on a GL error.
    QImage frame() {
        const TWKGlobeFrameTarget t = target();
        renderer_->drawFrame(&t);
        // This is the multisample resolve. The renderer draws into ms_, and plain_ then holds one
        // averaged colour per pixel.
        gl_->glBlitNamedFramebuffer(ms_, plain_, 0, 0, kWidth, kHeight, 0, 0, kWidth, kHeight, GL_COLOR_BUFFER_BIT,
                                    GL_NEAREST);
        gl_->glBindFramebuffer(GL_READ_FRAMEBUFFER, plain_);
        const QImage image = offscreen_.readFramebuffer(kWidth, kHeight);
        gl_->glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        // GL keeps an error flag until it is read, so this also reports errors raised by the
        // calling test since the last check, not just those from the draw.
        EXPECT_EQ(gl_->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        return image;
    }

    // Both dimensions are even, so the true centre is the corner shared by four pixels. This takes
    // pixel (100, 75), half a pixel off, which the tolerances of the coordinate checks absorb.
    QColor centre(const QImage& image) const { return image.pixelColor(kWidth / 2, kHeight / 2); }

    twk::test::OffscreenGL offscreen_;
    QOpenGLFunctions_4_5_Core* gl_ = nullptr;
    std::optional<ui::Bundle::ScopedRoot> resources_;
    // No settings file is expected at this path, so the values come from the registered defaults
    // and not from the settings of whoever runs the test.
    platform::Defaults defaults_{std::filesystem::path("/nonexistent/globe-render-test.json")};
    // Midnight UTC on a fixed day makes the computed sun position the same on every run. The
    // wallClock callback reads this member whenever it is called.
    std::chrono::system_clock::time_point wall_ = std::chrono::sys_days{std::chrono::year{2025} / 3 / 20};
    std::map<std::string, QImage> textures_;
    std::unique_ptr<TWKGlobeRenderer> renderer_;
    GLuint ms_ = 0, msColour_ = 0, msDepth_ = 0, plain_ = 0, plainColour_ = 0;
};

TEST(TWKGlobeRendererSupportsVersion, FromFourFiveCore) {
    struct Case {
        int major, minor;
        bool core, supported;
    };
    // The cases sit on both sides of the boundary: 4.4 core is too old, 4.5 core is the first
    // accepted, and 4.6 fails only because its profile is not core.
    const Case cases[] = {{3, 3, true, false}, {4, 4, true, false}, {4, 5, true, true}, {4, 6, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(TWKGlobeRendererSupportsVersion(c.major, c.minor, c.core), c.supported)
            << c.major << "." << c.minor << (c.core ? " core" : " compatibility");
    }
}

TEST_F(GlobeRenderTest, CreationMakesEveryProgramWithItsLabel) {
    EventCapture capture;
    renderer_ = make(TWKGlobeDefaultShaderLibrary(), options());
    ASSERT_NE(renderer_, nullptr);
    // The same query returns the creation failures in the next test, so an empty list here means
    // that no pipeline or texture failed.
    EXPECT_TRUE(twk::test::linesAt(capture, 8).empty());
    const std::pair<const char*, const char*> programs[] = {
        {"pick-earth", "TWKGlobe-pick-earth"}, {"pick-pin", "TWKGlobe-pick-pin"}, {"quad", "TWKGlobe-quad"},
        {"pin", "TWKGlobe-pin"},   {"earth", "TWKGlobe-earth"}, {"clouds", "TWKGlobe-clouds"},
        {"atmos", "TWKGlobe-atmos"}, {"beam", "TWKGlobe-beam"}, {"kezline", "TWKGlobe-kezline"}};
    for (const auto& [name, label] : programs) {
        const GLuint program = renderer_->program(name);
        // This has to be fatal: 0 stands for a program that wasn't created, and asking GL for the
        // label of object 0 would raise an error of its own.
        ASSERT_NE(program, 0u) << name;
        char text[64] = {};
        gl_->glGetObjectLabel(GL_PROGRAM, program, sizeof text, nullptr, text);
        EXPECT_STREQ(text, label);
    }
    EXPECT_TRUE(renderer_->beams().empty());
    EXPECT_TRUE(renderer_->kezlines().empty());
    EXPECT_TRUE(renderer_->pins().empty());

    // Creation needs the given context to be current, and answers null when it isn't, as it does
    // for a null context.
    offscreen_.context().doneCurrent();
    EXPECT_EQ(make(TWKGlobeDefaultShaderLibrary(), options()), nullptr);
    EXPECT_EQ(TWKGlobeRenderer::create(nullptr, TWKGlobeDefaultShaderLibrary(), options()), nullptr);
    // renderer_ still holds objects of this context, and TearDown can delete them only with the
    // context current again.
    ASSERT_TRUE(offscreen_.context().makeCurrent(offscreen_.context().surface()));
}

TEST_F(GlobeRenderTest, MissingOrBrokenShadersAndTexturesLeaveOnlyTheirPartsOut) {
    {
        EventCapture capture;
        renderer_ = make(libraryWith({"fragment_atmos"}), options());
        ASSERT_NE(renderer_, nullptr);
        // A function the library doesn't have produces no compiler message, hence the literal
        // "(null)". The program's name then maps to 0 while the other eight are still built.
        EXPECT_EQ(twk::test::linesAt(capture, 8),
                  std::vector<std::string>{"Failed to create atmos pipeline state, error (null)"});
        EXPECT_EQ(renderer_->program("atmos"), 0u);
        for (const char* n : {"pick-earth", "pick-pin", "quad", "pin", "earth", "clouds", "beam", "kezline"}) {
            EXPECT_NE(renderer_->program(n), 0u) << n;
        }
    }
    {
        EventCapture capture;
        renderer_ = make(libraryWith({}, "fragment_clouds", "#version 450 core\nvoid main() { this is not glsl }\n"),
                         options());
        ASSERT_NE(renderer_, nullptr);
        const std::vector<std::string> lines = twk::test::linesAt(capture, 8);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Failed to create clouds pipeline state, error ")) << lines[0];
        // The compiler's message differs between drivers, so the test asks only for more than five
        // characters after the fixed prefix.
        EXPECT_GT(lines[0].size(), std::string("Failed to create clouds pipeline state, error ").size() + 5);
        EXPECT_EQ(renderer_->program("clouds"), 0u);
        // Non-zero alpha asks for clouds although their program is 0. The frames must then
        // complete without the clouds and without a GL error, which frame() checks. The second
        // frame starts from the state the first one left.
        renderer_->setCloudsAlpha(1);
        frame();
        frame();
    }
    {
        // The erased entry makes the texture source report an error during creation. That yields
        // one logged line and still a usable renderer.
        textures_.erase("earth-night");
        EventCapture capture;
        renderer_ = make(TWKGlobeDefaultShaderLibrary(), options());
        ASSERT_NE(renderer_, nullptr);
        const std::vector<std::string> lines = twk::test::linesAt(capture, 8);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Error creating texture earth-night")) << lines[0];
        frame();
        frame();
    }
}

TEST_F(GlobeRenderTest, BlockOffsetsMatchTheCppLayout) {
    renderer_ = make(TWKGlobeDefaultShaderLibrary(), options());
    ASSERT_NE(renderer_, nullptr);
    struct Row {
        const char* program;
        const char* member;
        std::size_t offset;
    };
    // The C++ structs supply the bytes that the shaders read as blocks. A member added, moved or
    // padded differently on one side would silently shift what the other side reads, so each
    // listed member is compared by offset.
    const Row rows[] = {
        {"earth", "Uniforms.timeFraction1", offsetof(TWKGlobeUniforms, timeFraction1)},
        {"earth", "Uniforms.timeFraction2", offsetof(TWKGlobeUniforms, timeFraction2)},
        {"earth", "Uniforms.timeFraction4", offsetof(TWKGlobeUniforms, timeFraction4)},
        {"earth", "Uniforms.earthModel", offsetof(TWKGlobeUniforms, earthModel)},
        {"earth", "Uniforms.view", offsetof(TWKGlobeUniforms, view)},
        {"earth", "Uniforms.projection", offsetof(TWKGlobeUniforms, projection)},
        {"earth", "Uniforms.sunDirection", offsetof(TWKGlobeUniforms, sunDirection)},
        {"earth", "Uniforms.cloudsAlpha", offsetof(TWKGlobeUniforms, cloudsAlpha)},
        {"earth", "Uniforms.lightingMode", offsetof(TWKGlobeUniforms, lightingMode)},
        {"earth", "Uniforms.warpInTime", offsetof(TWKGlobeUniforms, warpInTime)},
        {"earth", "Uniforms.cameraDirection", offsetof(TWKGlobeUniforms, cameraDirection)},
        {"earth", "Uniforms.bgColorBottom", offsetof(TWKGlobeUniforms, bgColorBottom)},
        {"earth", "Uniforms.bgColorTop", offsetof(TWKGlobeUniforms, bgColorTop)},
        {"earth", "Uniforms.backingScale", offsetof(TWKGlobeUniforms, backingScale)},
        {"beam", "BeamRecord.transform", offsetof(TWKGlobeBeamRecord, transform)},
        {"beam", "BeamRecord.lonLat", offsetof(TWKGlobeBeamRecord, lonLat)},
        {"beam", "BeamRecord.lifecycle", offsetof(TWKGlobeBeamRecord, lifecycle)},
        {"beam", "BeamRecord.baseRadius", offsetof(TWKGlobeBeamRecord, baseRadius)},
        {"beam", "BeamRecord.topRadius", offsetof(TWKGlobeBeamRecord, topRadius)},
        {"beam", "BeamRecord.height", offsetof(TWKGlobeBeamRecord, height)},
        {"kezline", "KezlineRecord.lonLat0", offsetof(TWKGlobeKezlineRecord, lonLat0)},
        {"kezline", "KezlineRecord.lonLat1", offsetof(TWKGlobeKezlineRecord, lonLat1)},
        {"kezline", "KezlineRecord.lifecycle", offsetof(TWKGlobeKezlineRecord, lifecycle)},
        {"kezline", "KezlineRecord.pointSizeMultiplier", offsetof(TWKGlobeKezlineRecord, pointSizeMultiplier)},
        {"kezline", "KezlineRecord.pointAlphaMultiplier", offsetof(TWKGlobeKezlineRecord, pointAlphaMultiplier)},
        {"kezline", "KezlineRecord.numPoints", offsetof(TWKGlobeKezlineRecord, numPoints)},
        {"pin", "PinRecord.transform", offsetof(TWKGlobePinRecord, transform)},
        {"pin", "PinRecord.lifecycle", offsetof(TWKGlobePinRecord, lifecycle)},
        {"pin", "PinRecord.lonLat", offsetof(TWKGlobePinRecord, lonLat)},
        {"pin", "PinRecord.pickValue", offsetof(TWKGlobePinRecord, pickValue)},
    };
    for (const Row& r : rows) {
        const GLuint program = renderer_->program(r.program);
        // GL writes this same value for a name it doesn't know. A misspelt or removed member
        // therefore stops at the assertion instead of being queried with a bad index.
        GLuint index = GL_INVALID_INDEX;
        gl_->glGetUniformIndices(program, 1, &r.member, &index);
        ASSERT_NE(index, GL_INVALID_INDEX) << r.member;
        GLint offset = -1;
        gl_->glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_OFFSET, &offset);
        EXPECT_EQ(offset, static_cast<GLint>(r.offset)) << r.member;
    }
}

TEST_F(GlobeRenderTest, UniformSlotContents) {
    renderer_ = make(TWKGlobeDefaultShaderLibrary(), options());
    ASSERT_NE(renderer_, nullptr);
    // The clock is moved to an absolute 1234.75, so the fractions are known: 0.75 of a 1-second
    // period, 0.75 / 2 = 0.375 of a 2-second one, and 2.75 / 4 = 0.6875 of a 4-second one.
    time().skip(1234.75 - ui::now());
    renderer_->setCloudsAlpha(0.25);
    renderer_->setGlobeLightingMode(2);
    renderer_->setWarpInTime(0.5);
    frame();
    TWKGlobeUniforms u = renderer_->currentUniforms();
    EXPECT_FLOAT_EQ(u.timeFraction1, 0.75f);
    EXPECT_FLOAT_EQ(u.timeFraction2, 0.375f);
    EXPECT_FLOAT_EQ(u.timeFraction4, 0.6875f);
    // Three different components show where each axis goes: x and z trade places and all three
    // change sign. The matrix only permutes and negates, so exact comparison is right.
    const float4 mapped = u.earthModel * float4{1, 2, 3, 1};
    EXPECT_EQ(mapped.x, -3);
    EXPECT_EQ(mapped.y, -2);
    EXPECT_EQ(mapped.z, -1);
    const float3 sunPoint = TWKGlobeModelPoint(TWKGlobeSunCoordForDate(wall_));
    // The w of 0 marks a direction, so a translation in the matrix would have no effect on it.
    const float4 sunMapped = u.earthModel * float4{sunPoint.x, sunPoint.y, sunPoint.z, 0};
    EXPECT_NEAR(u.sunDirection.x, sunMapped.x, 1e-5);
    EXPECT_NEAR(u.sunDirection.y, sunMapped.y, 1e-5);
    EXPECT_NEAR(u.sunDirection.z, sunMapped.z, 1e-5);
    EXPECT_FLOAT_EQ(u.cloudsAlpha, 0.25f);
    EXPECT_EQ(u.lightingMode, 2);
    EXPECT_FLOAT_EQ(u.warpInTime, 0.5f);
    // Default hue and saturation: a dark blue, halved by the warp-in.
    EXPECT_LE(u.bgColorBottom.z, 0.02f * 0.5f + 1e-6f);
    EXPECT_GT(u.bgColorBottom.z, u.bgColorBottom.x);
    EXPECT_GT(u.bgColorBottom.z, u.bgColorBottom.y);

    // Nothing changed: only the time fractions move.
    time().skip(0.1);
    // The first 12 bytes are the three time fractions, which may change. The rest, padding
    // included, must match byte for byte after three more frames, so stray writes and drift from
    // frame to frame show up too.
    std::byte before[512];
    std::memcpy(before, &u, 512);
    frame();
    frame();
    frame();
    u = renderer_->currentUniforms();
    const auto* after = reinterpret_cast<const std::byte*>(&u);
    for (std::size_t i = 12; i < 512; ++i) EXPECT_EQ(before[i], after[i]) << "byte " << i;

    // Warp-in 0: no background colours and the scene shifted down; device ratio at offset 288.
    renderer_->setWarpInTime(0);
    // The target claims 400 by 300 pixels although the storage behind ms_ stays 200 by 150. That
    // is enough here, because only the uniforms are examined and no pixels are read.
    const TWKGlobeFrameTarget t{ms_, QSize(kWidth * 2, kHeight * 2), QSizeF(kWidth, kHeight), 2.0};
    renderer_->drawFrame(&t);
    u = renderer_->currentUniforms();
    for (const float c : {u.bgColorBottom.x, u.bgColorBottom.w, u.bgColorTop.z, u.bgColorTop.w}) EXPECT_EQ(c, 0);
    EXPECT_EQ(renderer_->camera()->postShift2().y, -0.7f);
    EXPECT_EQ(u.backingScale, 2.0f);
}

TEST_F(GlobeRenderTest, PinsBeyondTheLimitGetNoRecordAndAreLoggedOnce) {
    renderer_ = make(TWKGlobeDefaultShaderLibrary(), options());
    ASSERT_NE(renderer_, nullptr);
    std::vector<std::shared_ptr<TWKGlobePin>> pins;
    for (int i = 0; i < 130; ++i) {
        auto pin = std::make_shared<TWKGlobePin>();
        // The pins are spread 6 degrees apart in rows of 60, each row 20 degrees further north.
        // Pin 129, for instance, lies at longitude -126 and latitude 40.
        pin->setLonLat({static_cast<float>(i % 60) * 6 - 180, static_cast<float>(i / 60) * 20});
        pin->setLifecycle(1);
        pins.push_back(pin);
    }
    renderer_->setPins(pins);
    EventCapture capture;
    frame();
    // A pin's pick value is 128 plus its index, so the 128 allowed pins use 128 to 255, the top of
    // what an 8-bit pick texel can hold. Pin 128 would need 256, so it gets 0.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(pins[static_cast<std::size_t>(i)]->pickIdx(), 128 + i);
    EXPECT_EQ(pins[128]->pickIdx(), 0);
    // The first frame logs the line twice, and the second frame, with the same pins, logs nothing.
    // A change in either count fails the test.
    EXPECT_EQ(twk::test::linesAt(capture, 8),
              (std::vector<std::string>{"Tried to draw more than 128 pins. Bailing.",
                                        "Tried to draw more than 128 pins. Bailing."}));
    EventCapture second;
    frame();
    EXPECT_TRUE(twk::test::linesAt(second, 8).empty());
}

TEST_F(GlobeRenderTest, CentrePixelAndPickForShownCoordinates) {
    const float2 coords[] = {{0, 0}, {30, 45}, {-120, -20}, {170, 10}};
    for (const float2 coord : coords) {
        SCOPED_TRACE(fmt::format("({}, {})", coord.x, coord.y));
        makeAligned(coord);
        renderer_->setGlobeLightingMode(1);
        QImage image = frame();
        // In the pick image 10 stands for the globe and 0 for the background. The second sample is
        // close to a corner, outside the globe's disc.
        EXPECT_EQ(renderer_->samplePickBufferAtZeroOneLoc(0.5, 0.5), 10);
        EXPECT_EQ(renderer_->samplePickBufferAtZeroOneLoc(0.001, 0.999), 0);
        const QColor c = centre(image);
        // This inverts coordinateTexture(), so the centre pixel itself tells which coordinate the
        // camera faces.
        EXPECT_NEAR(c.redF() * 360 - 180, coord.x, 2.0);
        EXPECT_NEAR(c.greenF() * 180 - 90, coord.y, 2.0);

        // The pick pass's depth at the centre, in the 0..1 convention of the camera's projection.
        const TWKGlobeUniforms u = renderer_->currentUniforms();
        const float3 p = TWKGlobeModelPoint(coord);
        // The projection already gives depth from 0 to 1, so z / w is compared with the depth
        // texture as it is, without the usual remapping from -1..1. Texel 256, 256 is the centre
        // of the 512 by 512 pick image.
        const float4 clip = u.projection * u.view * float4{p.x, p.y, p.z, 1};
        float depth = -1;
        gl_->glGetTextureSubImage(renderer_->pickDepthTexture(), 0, 256, 256, 0, 1, 1, 1, GL_DEPTH_COMPONENT,
                                  GL_FLOAT, sizeof depth, &depth);
        EXPECT_NEAR(depth, clip.z / clip.w, 1e-3);

        // The sun over the coordinate lights it with the day texture; over its antipode, the night one.
        makeAligned(coord, coord);
        const QColor lit = centre(frame());
        EXPECT_NEAR(lit.red(), c.red(), 3);
        EXPECT_NEAR(lit.green(), c.green(), 3);
        // The antipode of (30, 45) is (-150, -45). Choosing the sign by longitude keeps the result
        // within -180..180, and longitude 0 becomes 180.
        makeAligned(coord, float2{coord.x > 0 ? coord.x - 180 : coord.x + 180, -coord.y});
        const QColor dark = centre(frame());
        EXPECT_EQ(dark, QColor(255, 0, 255));

        // A pin at index 5 on the coordinate.
        makeAligned(coord);
        std::vector<std::shared_ptr<TWKGlobePin>> pins;
        for (int i = 0; i < 6; ++i) {
            auto pin = std::make_shared<TWKGlobePin>();
            // Five pins sit on the far side, hidden by the globe, so only the last can be hit at
            // the centre. Its index 5 gives 128 + 5 = 133, which must win over the globe's 10
            // beneath it.
            pin->setLonLat(i == 5 ? coord : float2{coord.x > 0 ? coord.x - 180 : coord.x + 180, -coord.y});
            pin->setLifecycle(1);
            pins.push_back(pin);
        }
        renderer_->setPins(pins);
        frame();
        EXPECT_EQ(renderer_->samplePickBufferAtZeroOneLoc(0.5, 0.5), 133);
        EXPECT_EQ(pins[5]->pickIdx(), 133);
    }
}

TEST_F(GlobeRenderTest, BeamsKezlinesPinImagesCloudsAndAtmosphereDraw) {
    // The real textures and every shader.
    textures_.clear();
    TWKGlobeRendererOptions o = options();
    // Without a source the renderer loads its textures itself, from the resource root set in
    // SetUp.
    o.textureSource = nullptr;
    o.fixedSunCoord = float2{10, 50};
    renderer_ = make(TWKGlobeDefaultShaderLibrary(), o);
    ASSERT_NE(renderer_, nullptr);
    aim({10, 50});
    // The baseline has the same camera and sun but no objects yet, so later differences come from
    // what is added below.
    const QImage bare = frame();

    auto beam = std::make_shared<TWKGlobeBeam>();
    beam->setLonLat({-15, 35});
    beam->setBaseRadius(0.02f);
    beam->setTopRadius(0.02f);
    beam->setHeight(0.3f);
    beam->setLifecycle(1);
    renderer_->setBeams({beam});
    auto kezline = std::make_shared<TWKGlobeKezline>(float2{-20, 40}, float2{40, 60});
    kezline->setLifecycle(0);
    renderer_->setKezlines({kezline});
    QImage yellow(32, 32, QImage::Format_RGBA8888);
    yellow.fill(QColor(255, 255, 0));
    auto pin = std::make_shared<TWKGlobePin>();
    pin->setLonLat({30, 45});
    pin->setLifecycle(1);
    pin->setTexture(std::make_shared<TWKGlobeImageTexture>(yellow));
    renderer_->setPins({pin});
    renderer_->setCloudsAlpha(0.8);
    const QImage drawn = frame();
    saveArtifact(drawn, "globe-render-objects.png");
    EXPECT_NE(kezline->vertexBuffer(), nullptr);

    // The pin's head shows its image: the projected head centre is yellow.
    const TWKGlobeUniforms u = renderer_->currentUniforms();
    const float4 head = u.projection * u.view * pin->transform() * float4{0, 1, 0, 1};
    // Clip coordinates divided by w run from -1 to 1 and are scaled to pixels. Rows count from the
    // top in a QImage, so y is flipped: (0.5, 0.5) becomes column 150 and row 37.
    const int hx = static_cast<int>((head.x / head.w + 1) / 2 * kWidth);
    const int hy = static_cast<int>((1 - (head.y / head.w + 1) / 2) * kHeight);
    const QColor headColour = drawn.pixelColor(hx, hy);
    EXPECT_GT(headColour.red(), 200);
    EXPECT_GT(headColour.green(), 200);
    EXPECT_LT(headColour.blue(), 80);
    // The beam brightens its foot; clouds change more than a few pixels.
    const float3 footPoint = TWKGlobeModelPoint(beam->lonLat());
    const float4 foot = u.projection * u.view * float4{footPoint.x, footPoint.y, footPoint.z, 1};
    const int fx = static_cast<int>((foot.x / foot.w + 1) / 2 * kWidth);
    const int fy = static_cast<int>((1 - (foot.y / foot.w + 1) / 2) * kHeight);
    // Clouds, pins and kezlines are taken away again, so the brightness gained at the foot can be
    // credited to the beam alone.
    renderer_->setCloudsAlpha(0);
    renderer_->setPins({});
    renderer_->setKezlines({});
    const QImage beamOnly = frame();
    saveArtifact(beamOnly, "globe-render-beam.png");
    const QColor before = bare.pixelColor(fx, fy - 2), after = beamOnly.pixelColor(fx, fy - 2);
    EXPECT_GT(after.red() + after.green() + after.blue(), before.red() + before.green() + before.blue() + 30);
    int changed = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) changed += bare.pixel(x, y) != drawn.pixel(x, y);
    }
    // At least a tenth of the 30000 pixels must differ. The beam, kezline and pin are small, so
    // this asks for clouds over a wide area.
    EXPECT_GT(changed, kWidth * kHeight / 10);
}

// Each kind of image reads in the shaders as its RGBA8888 conversion did: a grayscale cloud image kept
// as one channel gives the same frame as the same grey in colour.
TEST_F(GlobeRenderTest, AGrayscaleCloudImageDrawsLikeTheSameGreyInColour) {
    QImage grey(64, 32, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height(); ++y) {
        // The ramp varies along both axes and wraps past 255: the last texel is 252 + 93 = 345,
        // stored as 89. Swapped rows or columns would therefore change the frame.
        for (int x = 0; x < grey.width(); ++x) grey.scanLine(y)[x] = static_cast<uchar>((x * 4 + y * 3) & 0xff);
    }
    const auto cloudsFrame = [&](const QImage& clouds) {
        // The image must be in the map before makeAligned(), because it is the newly created
        // renderer that asks for it.
        textures_["earth-clouds"] = clouds;
        makeAligned({10, 50}, float2{10, 50});
        renderer_->setCloudsAlpha(1);
        return frame();
    };
    const QImage asGrey = cloudsFrame(grey);
    const QImage asColour = cloudsFrame(grey.convertToFormat(QImage::Format_RGB32));
    const QImage none = cloudsFrame(filled(QColor(0, 0, 0)));
    EXPECT_EQ(asGrey, asColour);
    // Without this, the equality above would also hold if the clouds were never drawn.
    EXPECT_NE(asGrey, none);

    const GLuint texture = TWKGlobeMakeTexture(gl_, grey, GL_REPEAT, GL_CLAMP_TO_EDGE, "test-grey");
    GLint internal = 0;
    gl_->glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    EXPECT_EQ(internal, GL_R8);
    GLint swizzle[4] = {};
    gl_->glGetTextureParameteriv(texture, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    // The single stored channel is returned for red, green and blue, and alpha reads as one, so a
    // shader sees an opaque grey without knowing about the format.
    EXPECT_EQ(std::vector<GLint>(swizzle, swizzle + 4), (std::vector<GLint>{GL_RED, GL_RED, GL_RED, GL_ONE}));
    // The caller owns the texture it gets back, so the test deletes it.
    gl_->glDeleteTextures(1, &texture);
}

// A pin's image is not kept beside its texture once uploaded; a renderer destroyed with its context
// current gives it back, so the next renderer draws the same pin.
TEST_F(GlobeRenderTest, APinImageIsHandedBackWhenItsRendererGoes) {
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(255, 255, 0));
    // The one odd pixel is off the diagonal and half transparent, so a flip, a transposition or
    // lost alpha would show in the returned image.
    image.setPixelColor(3, 5, QColor(0, 0, 255, 128));
    const QImage expected = image.convertToFormat(QImage::Format_RGBA8888);
    auto texture = std::make_shared<TWKGlobeImageTexture>(image);
    auto pin = std::make_shared<TWKGlobePin>();
    pin->setLonLat({10, 50});
    pin->setLifecycle(1);
    pin->setTexture(texture);

    makeAligned({10, 50}, float2{10, 50});
    renderer_->setPins({pin});
    const QImage first = frame();
    EXPECT_TRUE(texture->image().isNull());
    renderer_.reset();  // the test's context is current
    EXPECT_EQ(texture->image(), expected);

    makeAligned({10, 50}, float2{10, 50});
    renderer_->setPins({pin});
    // An exact match shows that the returned image was uploaded again in full, and the check after
    // it that the image was then released once more.
    EXPECT_EQ(frame(), first);
    EXPECT_TRUE(texture->image().isNull());
}

TEST_F(GlobeRenderTest, PickReadMapsAndClampsTheViewToThePickImage) {
    renderer_ = make(TWKGlobeDefaultShaderLibrary(), options());
    ASSERT_NE(renderer_, nullptr);
    // A frame overwrites the pick image, so it is drawn before the corner texels are set by hand,
    // and none is drawn afterwards.
    frame();
    const GLuint pick = renderer_->pickTexture();
    const auto set = [&](int x, int y, uint8_t v) {
        gl_->glClearTexSubImage(pick, 0, x, y, 0, 1, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_BYTE, &v);
    };
    set(0, 0, 1);
    set(511, 0, 2);
    set(0, 511, 3);
    set(511, 511, 4);
    struct Case {
        double u, v;
        int expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // v grows with the texture's row, so (0, 1) reads row 511. Finite values outside 0..1 clamp to
    // the edge, as (-0.5, 2) does to the same texel. Non-finite ones give 0: had they been
    // clamped, the last two cases would return 2 and 1.
    const Case cases[] = {{0, 1, 3},    {1, 0, 2}, {1, 1, 4}, {0, 0, 1}, {-0.5, 2, 3},
                          {nan, 0.5, 0}, {inf, 0, 0}, {0, -inf, 0}};
    for (const Case& c : cases) EXPECT_EQ(renderer_->samplePickBufferAtZeroOneLoc(c.u, c.v), c.expected) << c.u << "," << c.v;
}

TEST_F(GlobeRenderTest, FrameLeavesTheStateQtExpects) {
    renderer_ = make(TWKGlobeDefaultShaderLibrary(), options());
    ASSERT_NE(renderer_, nullptr);
    frame();
    // The variables start at values the checks would reject, so a query that writes nothing can't
    // pass.
    GLint clip = 0, program = -1, vao = -1;
    gl_->glGetIntegerv(GL_CLIP_DEPTH_MODE, &clip);
    gl_->glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    gl_->glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    EXPECT_EQ(clip, GL_NEGATIVE_ONE_TO_ONE);
    EXPECT_EQ(program, 0);
    EXPECT_EQ(vao, 0);
    EXPECT_FALSE(gl_->glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(gl_->glIsEnabled(GL_CULL_FACE));
    EXPECT_FALSE(gl_->glIsEnabled(GL_BLEND));
}

// Draws the globe in the view's own context, as the controller will.
class RendererDelegate : public TWKGlobeViewDelegate {
public:
    explicit RendererDelegate(TWKGlobeRendererOptions options) : options_(std::move(options)) {}
    void globeViewInitializeGL(TWKGlobeView* view) override {
        // The renderer belongs to the view's context, not the fixture's. The options are copied,
        // so a repeated initialisation still finds them intact.
        renderer = TWKGlobeRenderer::create(view->context(), TWKGlobeDefaultShaderLibrary(), options_);
        if (!renderer) return;
        renderer->setWarpInTime(1);
        renderer->setGlobeLightingMode(1);  // the day side everywhere, whatever the clock
    }
    void globeViewPaintGL(TWKGlobeView* view) override {
        if (!renderer) return;
        const double dpr = view->devicePixelRatioF();
        // The framebuffer is looked up at each paint because the widget can replace it, for
        // example on a resize. A 300 by 200 view at a ratio of 1.5 gives a target of 450 by 300
        // pixels.
        const TWKGlobeFrameTarget target{view->defaultFramebufferObject(),
                                         QSize(static_cast<int>(view->width() * dpr), static_cast<int>(view->height() * dpr)),
                                         QSizeF(view->width(), view->height()), dpr};
        renderer->drawFrame(&target);
        // Only frames that were really drawn count. If creation fails the count stays 0, and the
        // waiting test runs into its timeout.
        ++frames;
    }
    std::unique_ptr<TWKGlobeRenderer> renderer;
    int frames = 0;

private:
    TWKGlobeRendererOptions options_;
};

TEST_F(GlobeRenderTest, TheViewShowsTheGradientAndTheGlobe) {
    TWKGlobeRendererOptions o = options();
    o.textureSource = nullptr;
    // The delegate and the lifetime object are declared before the view's block, so both outlive
    // the view that calls them.
    RendererDelegate delegate(o);
    QObject lifetime;
    {
        TWKGlobeView view;
        view.resize(300, 200);
        view.setGlobeViewDelegate(&delegate, &lifetime);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        // An exposed window need not have painted yet, so the test also waits for the delegate's
        // first frame.
        ASSERT_TRUE(twk::test::waitUntil([&] { return delegate.frames > 0; }, 10));
        ASSERT_NE(delegate.renderer, nullptr);
        const QImage image = view.grabFramebuffer();
        saveArtifact(image, "globe-view.png");
        ASSERT_FALSE(image.isNull());
        const auto expectColour = [&](QPoint at, float4 expected) {
            const QColor c = image.pixelColor(at);
            EXPECT_NEAR(c.red(), expected.x * 255, 3) << at.x() << "," << at.y();
            EXPECT_NEAR(c.green(), expected.y * 255, 3) << at.x() << "," << at.y();
            EXPECT_NEAR(c.blue(), expected.z * 255, 3) << at.x() << "," << at.y();
        };
        // The two corners lie outside the globe and show the ends of the default gradient, where
        // only the HSV value differs: 0.17 at the top and 0.02 at the bottom.
        expectColour({1, 0}, TWKGlobeHSV(0.64, 0.46, 0.17));
        expectColour({1, image.height() - 1}, TWKGlobeHSV(0.64, 0.46, 0.02));
        const QColor centreColour = image.pixelColor(image.width() / 2, image.height() / 2);
        // The background sample is taken from the same row as the centre, so the gradient's
        // vertical change can't account for the difference.
        const QColor gradient = image.pixelColor(1, image.height() / 2);
        EXPECT_GT(std::abs(centreColour.red() - gradient.red()) + std::abs(centreColour.green() - gradient.green()) +
                      std::abs(centreColour.blue() - gradient.blue()),
                  30);
        // The renderer's objects live in the view's context. They must be deleted with it current
        // and before the view, which owns it, is destroyed at the end of the block.
        view.makeCurrent();
        delegate.renderer.reset();
        view.doneCurrent();
    }
    // No context is current after doneCurrent(), and TearDown deletes the fixture's framebuffers
    // in the offscreen one.
    ASSERT_TRUE(offscreen_.context().makeCurrent(offscreen_.context().surface()));
}

}  // namespace
