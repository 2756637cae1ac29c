// The sounds: sets and pools through a fake player factory, WAV decoding, the committed sound files and
// the real player factory.
#include <gtest/gtest.h>

#include <QtCore/QThread>
#include <QtMultimedia/QAudioDevice>
#include <QtMultimedia/QMediaDevices>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FakeAudioPlayerFactory.hpp"
#include "UiTest.hpp"
#include "WavWriter.hpp"
#include "event_capture.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "src/console/TWKAudio.hpp"
#include "src/console/TWKConsolePrefs.hpp"
#include "src/console/TWKWav.hpp"
#include "test_files.hpp"
#include "ui/Bundle.hpp"

namespace {

namespace fs = std::filesystem;
using twk::test::FakeAudioPlayerFactory;

// A bundle root whose "sounds" folder holds the named files (such as "0ping"), each a small WAV whose
// samples spell its name, and a defaults file of its own.
class SoundSetFixture : public twk::test::UiTest {
protected:
    // Run this before a TWKAudio is made: root_ and defaults_ stay empty until it has finished.
    // The bytes of each file are also kept in bytesByName_, so that madeFrom can go from a player
    // back to a file name.
    void writeSounds(const std::vector<std::string>& names) {
        fs::create_directories(dir_.path() / "sounds");
        for (const std::string& name : names) {
            const platform::Bytes bytes = twk::test::wavOfText(name);
            bytesByName_[name] = bytes;
            twk::test::put(dir_.path() / "sounds" / (name + ".wav"), std::string(bytes.begin(), bytes.end()));
        }
        root_.emplace(dir_.path());
        defaults_.emplace(dir_.path() / "defaults.json");
        defaults_->registerDefaults(TWKConsoleDefaultDefaults());
    }
    void TearDown() override {
        root_.reset();
        UiTest::TearDown();
    }
    // The file name a player was made from.
    std::string madeFrom(size_t player) const {
        // Looks for the stored file with exactly these bytes, which works because each WAV spells
        // its own name and so differs from the others. Bytes that match no file give "?", which
        // then shows up as a mismatch in the list of players made.
        const platform::Bytes bytes = factory_->player(player).bytes;
        for (const auto& [name, b] : bytesByName_)
            if (b == bytes) return name;
        return "?";
    }

    // Declared first, so it is destroyed last, after the members that use its path.
    twk::test::TempDir dir_{"twk-sounds"};
    std::optional<ui::Bundle::ScopedRoot> root_;
    std::optional<platform::Defaults> defaults_;
    std::map<std::string, platform::Bytes> bytesByName_;
    // Shared with the TWKAudio under test; the fixture's own reference lets a test read the
    // recorded calls and players after that instance is gone.
    std::shared_ptr<FakeAudioPlayerFactory> factory_ = std::make_shared<FakeAudioPlayerFactory>();
};

// --- sets and pools ---

struct Scenario {
    const char* name;
    std::vector<std::string> files;
    // While true, a started player stays busy until an "end:" step, so further requests need
    // further players.
    bool keepPlaying;
    // The error text the fake factory gives; TWKAudio is expected to log it after its own "Failed
    // to initialize audio player: ".
    std::string failWith;
    // "ping", "pong", "fail", "set:N", "volume:V", "end:I" (player I stops playing)
    std::vector<std::string> steps;
    std::vector<std::string> made;                  // the files of the players made, in order
    std::vector<size_t> plays;                      // the players started, in order
    // Grouped by level, not by time: the test collects the lines of level 4 first and those of
    // level 8 after them.
    std::vector<std::pair<int, std::string>> lines;  // log lines at levels 4 and 8
    // Taken while the TWKAudio still exists, so it lists players dropped by a change of set and
    // not those that go with the instance.
    std::vector<size_t> destroyed;                  // players gone at the end
    // An empty list here or in volumes means the scenario does not check it.
    std::vector<std::string> trace;                 // when given: every call but isPlaying, "player:what"
    std::vector<double> volumes;                    // when given: the volumes set, in order
};

// Failures name the case.
inline void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kSet0 = {"0ping", "0pong", "0fail"};
const std::vector<std::string> kSets01 = {"0ping", "0pong", "0fail", "1ping", "1pong", "1fail"};
const std::string kDeclined = "Declining to make new sound: max channels reached";

std::vector<std::string> repeated(const std::string& step, int n) { return std::vector<std::string>(n, step); }

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Fields follow the order of Scenario. In the eight-player case the first eight "pong" steps make
// and start players 0 to 7, and the ninth is declined with one line. Players 1 and 3 then end, and
// the next "pong" starts 3, the later of the two idle ones. In the missing-set case "set:7" logs
// nothing itself; the two requests after it log one line each. In the ping case player 1 is made
// and prepared before player 0 starts, and it gets no volume.
const Scenario kScenarios[] = {
    {"FirstRequestLoadsSetZero", kSet0, false, "", {"pong"}, {"0pong"}, {0}, {}, {}, {}, {}},
    {"OnlyFailInTheSet", {"0fail"}, false, "", {"ping", "pong", "fail"}, {"0fail"}, {0}, {}, {}, {}, {}},
    {"EightPlayersThenDeclinedThenTheLastIdleReused",
     kSet0,
     true,
     "",
     joined({repeated("pong", 9), {"end:1", "end:3", "pong"}}),
     repeated("0pong", 8),
     {0, 1, 2, 3, 4, 5, 6, 7, 3},
     {{4, kDeclined}},
     {},
     {},
     {}},
    {"MissingSetLogsEachTimeAndKeepsTheOldPlayers",
     kSet0,
     false,
     "",
     {"pong", "set:7", "pong", "ping"},
     {"0pong"},
     {0},
     {{8, "Unable to load sound set 7"}, {8, "Unable to load sound set 7"}},
     {},
     {},
     {}},
    {"NewSetDropsTheOldPools",
     kSets01,
     false,
     "",
     {"pong", "fail", "set:1", "pong"},
     {"0pong", "0fail", "1pong"},
     {0, 1, 2},
     {},
     {0, 1},
     {},
     {}},
    {"FactoryErrorLeavesThePoolEmpty",
     kSet0,
     false,
     "no audio output device",
     {"pong", "pong"},
     {},
     {},
     {{8, "Failed to initialize audio player: no audio output device"},
      {8, "Failed to initialize audio player: no audio output device"}},
     {},
     {},
     {}},
    {"PingPreparesAPongPlayer",
     kSet0,
     false,
     "",
     {"volume:0.4", "ping"},
     {"0ping", "0pong"},
     {0},
     {},
     {},
     {"0:make", "0:setVolume", "0:prepareToPlay", "1:make", "1:prepareToPlay", "0:play"},
     {0.4}},
    {"VolumeReadAtEachRequest",
     kSet0,
     false,
     "",
     {"volume:0.2", "pong", "volume:0.9", "pong"},
     {"0pong"},
     {0, 0},
     {},
     {},
     {},
     {0.2, 0.9}},
};

class TWKAudioScenarioTest : public SoundSetFixture, public ::testing::WithParamInterface<Scenario> {};

TEST_P(TWKAudioScenarioTest, PlayersPlaysAndLines) {
    const Scenario& s = GetParam();
    writeSounds(s.files);
    factory_->keepPlaying = s.keepPlaying;
    factory_->failWith = s.failWith;
    twk::test::EventCapture events;
    {
        // The inner scope ends the instance before the last loop, which checks that its players
        // went with it.
        TWKAudio audio(factory_, *defaults_);
        for (const std::string& step : s.steps) {
            // For a step without a colon, find gives npos and npos + 1 wraps to 0, so arg is the
            // whole step; the branches that take no number ignore it.
            const std::string arg = step.substr(step.find(':') + 1);
            if (step == "ping") audio.playPingWithCB();
            if (step == "pong") audio.playPongWithCB();
            if (step == "fail") audio.playFailWithCB();
            // Settings change only in the defaults; the instance is told nothing and has to read
            // them at its next request.
            if (step.starts_with("set:")) defaults_->setInteger(kTWKPrefsSoundSet, std::stoi(arg));
            if (step.starts_with("volume:")) defaults_->setDouble(kTWKPrefsSoundVolume, std::stod(arg));
            if (step.starts_with("end:")) factory_->stopPlaying(std::stoul(arg));
        }

        std::vector<std::string> made;
        for (size_t i = 0; i < factory_->playerCount(); ++i) made.push_back(madeFrom(i));
        EXPECT_EQ(made, s.made);
        std::vector<size_t> plays;
        for (const auto& call : factory_->plays()) plays.push_back(call.player);
        EXPECT_EQ(plays, s.plays);
        std::vector<std::pair<int, std::string>> lines;
        for (int level : {4, 8})
            for (const std::string& line : twk::test::linesAt(events, level)) lines.emplace_back(level, line);
        EXPECT_EQ(lines, s.lines);
        std::vector<size_t> destroyed;
        for (size_t i = 0; i < factory_->playerCount(); ++i)
            if (factory_->player(i).destroyed) destroyed.push_back(i);
        EXPECT_EQ(destroyed, s.destroyed);
        std::vector<std::string> trace;
        std::vector<double> volumes;
        for (const auto& call : factory_->calls()) {
            // Calls of isPlaying are left out, so the traces do not depend on how often the pool
            // looks for an idle player.
            if (call.what != "isPlaying") trace.push_back(std::to_string(call.player) + ":" + call.what);
            if (call.what == "setVolume") volumes.push_back(call.value);
        }
        if (!s.trace.empty()) {
            EXPECT_EQ(trace, s.trace);
        }
        if (!s.volumes.empty()) {
            EXPECT_EQ(volumes, s.volumes);
        }
    }
    // The players go with the instance.
    for (size_t i = 0; i < factory_->playerCount(); ++i) EXPECT_TRUE(factory_->player(i).destroyed) << i;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TWKAudioScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

using TWKAudioThreadTest = SoundSetFixture;

// Four workers ask 50 times each, 200 requests in all. No player ever ends, so the pool fills to
// the limit of 8 seen in the scenarios and the other 192 requests each leave a declined line at
// level 4, whatever the order in which the threads run.
TEST_F(TWKAudioThreadTest, WorkersRequestsRunOnTheGuiThreadWithinThePool) {
    writeSounds(kSet0);
    factory_->keepPlaying = true;
    TWKAudio audio(factory_, *defaults_);
    twk::test::EventCapture events;
    std::atomic<int> finished = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) audio.playPongWithCB();
            ++finished;
        });
    ASSERT_TRUE(twk::test::waitUntil([&] { return finished == 4; }, 20));
    for (std::thread& t : workers) t.join();
    // Requests passed to the GUI thread can still be queued when the workers are done; they run
    // here, before anything is counted.
    platform::dispatch::drainMain();

    QThread* gui = qApp->thread();
    for (const auto& call : factory_->calls()) EXPECT_EQ(call.thread, gui) << call.what;
    EXPECT_EQ(factory_->playerCount(), TWKAudio::kMaxPlayersPerSound);
    EXPECT_EQ(factory_->plays().size(), TWKAudio::kMaxPlayersPerSound);
    EXPECT_EQ(twk::test::linesAt(events, 4).size(), 200 - TWKAudio::kMaxPlayersPerSound);
}

// --- WAV decoding ---

struct WavCase {
    const char* name;
    platform::Bytes bytes;
    // Null when the parser must refuse the bytes. When it must accept them, the test compares the
    // samples byte by byte as well as the format.
    std::optional<TWKWavData> expected;  // samples compared by size
};

// Failures name the case.
inline void PrintTo(const WavCase& c, std::ostream* os) { *os << c.name; }

// A fixed pattern, 0, 7, 14 and so on, wrapping at 256 (byte 37 is 259, stored as 3). A shorter
// run is a prefix of a longer one, so frames(4) is what remains of frames(7) after a cut.
platform::Bytes frames(size_t bytes) {
    platform::Bytes out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 7);
    return out;
}

std::vector<WavCase> wavCases() {
    using twk::test::wavFile;
    using twk::test::wavFormat;
    const auto pcm16mono = wavFormat(1, 1, 44100, 16);
    std::vector<WavCase> cases;
    cases.push_back({"Mono16", wavFile({{"fmt ", pcm16mono, {}}, {"data", frames(200), {}}}),
                     TWKWavData{1, 44100, 16, frames(200)}});
    cases.push_back({"Stereo8", wavFile({{"fmt ", wavFormat(1, 2, 8000, 8), {}}, {"data", frames(64), {}}}),
                     TWKWavData{2, 8000, 8, frames(64)}});
    // RIFF pads a chunk of odd length to an even one, so the reader has to step over 6 bytes after
    // the LIST header to find "data".
    cases.push_back({"OddListChunkBeforeData",
                     wavFile({{"fmt ", pcm16mono, {}}, {"LIST", frames(5), {}}, {"data", frames(10), {}}}),
                     TWKWavData{1, 44100, 16, frames(10)}});
    // A frame is 2 channels of 2 bytes, 4 in all; 7 bytes hold one whole frame and the last 3 are
    // dropped.
    cases.push_back({"DataCutToWholeFrames",
                     wavFile({{"fmt ", wavFormat(1, 2, 44100, 16), {}}, {"data", frames(7), {}}}),
                     TWKWavData{2, 44100, 16, frames(4)}});
    cases.push_back({"Rifx", wavFile({{"fmt ", pcm16mono, {}}, {"data", frames(8), {}}}, "RIFX"), std::nullopt});
    cases.push_back({"Float", wavFile({{"fmt ", wavFormat(3, 1, 44100, 16), {}}, {"data", frames(8), {}}}),
                     std::nullopt});
    // Nine bytes are three whole 24-bit frames, so only the sample size is a ground for refusal.
    cases.push_back({"Bits24", wavFile({{"fmt ", wavFormat(1, 1, 44100, 24), {}}, {"data", frames(9), {}}}),
                     std::nullopt});
    cases.push_back({"NoChannels", wavFile({{"fmt ", wavFormat(1, 0, 44100, 16, 2), {}}, {"data", frames(8), {}}}),
                     std::nullopt});
    cases.push_back({"DataLargerThanTheFile",
                     wavFile({{"fmt ", pcm16mono, {}}, {"data", frames(8), uint32_t(1000)}}), std::nullopt});
    platform::Bytes shortFormat = pcm16mono;
    // The bits per sample sit at offset 14 of the format chunk, beyond these 12 bytes.
    shortFormat.resize(12);
    cases.push_back({"FormatOf12Bytes", wavFile({{"fmt ", shortFormat, {}}, {"data", frames(8), {}}}),
                     std::nullopt});
    platform::Bytes twenty = wavFile({{"fmt ", pcm16mono, {}}, {"data", frames(8), {}}});
    // Twelve bytes of RIFF header and eight of chunk header: the file ends just where the format's
    // content would begin.
    twenty.resize(20);
    cases.push_back({"TwentyBytes", twenty, std::nullopt});
    cases.push_back({"NoFormatChunk", wavFile({{"data", frames(8), {}}}), std::nullopt});
    return cases;
}

class TWKWavParseTest : public ::testing::TestWithParam<WavCase> {};

TEST_P(TWKWavParseTest, AcceptsPcmAndRefusesTheRest) {
    const WavCase& c = GetParam();
    const std::optional<TWKWavData> parsed = TWKWav::parse(c.bytes);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) return;
    EXPECT_EQ(parsed->channels, c.expected->channels);
    EXPECT_EQ(parsed->sampleRate, c.expected->sampleRate);
    EXPECT_EQ(parsed->bitsPerSample, c.expected->bitsPerSample);
    EXPECT_EQ(parsed->samples, c.expected->samples);
}

INSTANTIATE_TEST_SUITE_P(Cases, TWKWavParseTest, ::testing::ValuesIn(wavCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the committed sounds ---

TEST(TWKCommittedSoundsTest, SixShortFadedSoundsAtMinusSixDb) {
    const fs::path folder = fs::path(TWK_SOURCE_DIR) / "resources" / "sounds";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0fail.wav", "0ping.wav", "0pong.wav", "1fail.wav", "1ping.wav",
                                               "1pong.wav"}));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string text = twk::test::slurp(folder / name);
        const std::optional<TWKWavData> wav = TWKWav::parse(platform::Bytes(text.begin(), text.end()));
        ASSERT_TRUE(wav.has_value());
        EXPECT_EQ(wav->channels, 1);
        EXPECT_EQ(wav->sampleRate, 44100);
        EXPECT_EQ(wav->bitsPerSample, 16);
        std::vector<int> samples;
        // Two bytes, low one first, make a signed sample: 0x00 and 0x80 give 0x8000, which the
        // cast turns into -32768.
        for (size_t i = 0; i + 1 < wav->samples.size(); i += 2)
            samples.push_back(static_cast<int16_t>(wav->samples[i] | (wav->samples[i + 1] << 8)));
        const double ms = samples.size() * 1000.0 / 44100;
        EXPECT_GE(ms, 80);
        EXPECT_LE(ms, 400);
        // At least 64 samples keep the two 32-sample windows below inside the data and apart.
        ASSERT_GE(samples.size(), 64u);
        int peak = 0;
        for (int v : samples) peak = std::max(peak, std::abs(v));
        // Full scale is 32768, so the range of -7 to -5 dB allows peaks of about 14640 to 18430.
        // Silence gives minus infinity and fails the lower bound.
        const double dbfs = 20 * std::log10(peak / 32768.0);
        EXPECT_GE(dbfs, -7);
        EXPECT_LE(dbfs, -5);
        EXPECT_LE(std::abs(samples.front()), 256);
        EXPECT_LE(std::abs(samples.back()), 256);
        for (size_t i = 0; i < 32; ++i) {
            EXPECT_LT(std::abs(samples[i]), peak / 4) << "sample " << i;
            EXPECT_LT(std::abs(samples[samples.size() - 1 - i]), peak / 4) << "sample -" << i;
        }
    }
}

// --- the real factory ---

class TWKWavPlayerFactoryTest : public twk::test::UiTest {
protected:
    static platform::Bytes committed(const char* name) {
        const std::string text = twk::test::slurp(fs::path(TWK_SOURCE_DIR) / "resources" / "sounds" / name);
        return platform::Bytes(text.begin(), text.end());
    }
    static bool hasOutput() { return !QMediaDevices::audioOutputs().isEmpty(); }
};

TEST_F(TWKWavPlayerFactoryTest, DamagedBytesAreReportedAsSuch) {
    TWKWavPlayerFactory factory;
    platform::Bytes damaged = committed("0ping.wav");
    ASSERT_GT(damaged.size(), 44u);
    // Offset 20 is the low byte of the format tag, after 12 bytes of RIFF header and 8 of chunk
    // header; PCM is 1.
    damaged[20] = 3;  // float samples
    // This runs with or without an audio output, so the factory has to judge the bytes before it
    // looks for a device.
    platform::ErrorPtr error;
    EXPECT_EQ(factory.makePlayer(damaged, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), "unsupported or damaged WAV data");
}

TEST_F(TWKWavPlayerFactoryTest, WithoutAnOutputNoPlayerIsMade) {
    if (hasOutput()) GTEST_SKIP() << "this machine has an audio output";
    TWKWavPlayerFactory factory;
    platform::ErrorPtr error;
    EXPECT_EQ(factory.makePlayer(committed("0ping.wav"), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), "no audio output device");

    // The same refusal seen through TWKAudio, where one request gives one log line. No defaults
    // are registered here, so the sound set is read without a stored value and set 0 must still be
    // the one loaded.
    twk::test::TempDir dir("twk-sounds");
    fs::create_directories(dir.path() / "sounds");
    const platform::Bytes ping = committed("0ping.wav");
    twk::test::put(dir.path() / "sounds" / "0ping.wav", std::string(ping.begin(), ping.end()));
    ui::Bundle::ScopedRoot root(dir.path());
    platform::Defaults defaults(dir.path() / "defaults.json");
    TWKAudio audio(std::make_shared<TWKWavPlayerFactory>(), defaults);
    twk::test::EventCapture events;
    audio.playPingWithCB();
    EXPECT_EQ(twk::test::linesAt(events, 8),
              std::vector<std::string>{"Failed to initialize audio player: no audio output device"});
}

TEST_F(TWKWavPlayerFactoryTest, WithAnOutputThePlayerPlaysAndEnds) {
    if (!hasOutput()) GTEST_SKIP() << "no audio output on this machine";
    TWKWavPlayerFactory factory;
    platform::ErrorPtr error;
    std::unique_ptr<TWKAudioPlayer> player = factory.makePlayer(committed("0ping.wav"), &error);
    ASSERT_NE(player, nullptr) << (error ? error->localizedDescription() : "");
    player->setVolume(0.1);
    player->play();
    // A started player has to count as playing at once; otherwise the wait below would end
    // straight away and prove nothing.
    EXPECT_TRUE(player->isPlaying());
    EXPECT_TRUE(twk::test::waitUntil([&] { return !player->isPlaying(); }, 1));
}

}  // namespace
