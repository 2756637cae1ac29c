#include "TWKAudio.hpp"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtMultimedia/QAudioDevice>
#include <QtMultimedia/QAudioFormat>
#include <QtMultimedia/QAudioSink>
#include <QtMultimedia/QMediaDevices>

#include <string>

#include "TWKWav.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "quarvel/QVLog.hpp"
#include "src/console/TWKConsolePrefs.hpp"
#include "ui/Bundle.hpp"

namespace {

constexpr const char* kSoundNames[] = {"ping", "pong", "fail"};

bool onGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

class TWKWavPlayer : public TWKAudioPlayer {
public:
    TWKWavPlayer(const QAudioDevice& device, const TWKWavData& wav) {
        QAudioFormat format;
        format.setSampleRate(wav.sampleRate);
        format.setChannelCount(wav.channels);
        format.setSampleFormat(wav.bitsPerSample == 16 ? QAudioFormat::Int16 : QAudioFormat::UInt8);
        pcm_ = QByteArray(reinterpret_cast<const char*>(wav.samples.data()), static_cast<qsizetype>(wav.samples.size()));
        buffer_.setData(pcm_);
        sink_ = std::make_unique<QAudioSink>(device, format);
    }
    ~TWKWavPlayer() override {
        sink_->stop();
    }
    bool isPlaying() const override { return sink_->state() == QAudio::ActiveState; }
    void setVolume(double volume) override { sink_->setVolume(volume); }
    void prepareToPlay() override {}
    void play() override {
        if (sink_->state() != QAudio::StoppedState) sink_->stop();
        buffer_.close();
        buffer_.open(QIODevice::ReadOnly);
        buffer_.seek(0);
        sink_->start(&buffer_);
    }

private:
    QByteArray pcm_;
    QBuffer buffer_;
    std::unique_ptr<QAudioSink> sink_;
};

}  // namespace

std::unique_ptr<TWKAudioPlayer> TWKWavPlayerFactory::makePlayer(const platform::Bytes& encoded,
                                                                platform::ErrorPtr* error) {
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        platform::setError(error, platform::makeError("TWKAudio", 1, std::string("no audio output device")));
        return nullptr;
    }
    std::optional<TWKWavData> wav = TWKWav::parse(encoded);
    if (!wav) {
        platform::setError(error, platform::makeError("TWKAudio", 2, std::string("unsupported or damaged WAV data")));
        return nullptr;
    }
    return std::make_unique<TWKWavPlayer>(device, *wav);
}

TWKAudio& TWKAudio::sharedAudio() {
    static TWKAudio* shared = new TWKAudio(std::make_shared<TWKWavPlayerFactory>(), platform::Defaults::standard());
    return *shared;
}

TWKAudio::TWKAudio(std::shared_ptr<TWKAudioPlayerFactory> factory, platform::Defaults& defaults)
    : factory_(std::move(factory)), defaults_(defaults), self_(std::make_shared<TWKAudio*>(this)) {}

TWKAudio::~TWKAudio() { *self_ = nullptr; }

void TWKAudio::playPingWithCB(std::function<void()>) { request(Ping); }
void TWKAudio::playPongWithCB(std::function<void()>) { request(Pong); }
void TWKAudio::playFailWithCB(std::function<void()>) { request(Fail); }

void TWKAudio::request(Sound sound) {
    if (onGuiThread()) {
        playNow(sound);
        return;
    }
    // The players are QObjects of the GUI thread; the whole request runs there, in order.
    platform::dispatch::mainQueue()->async([weak = std::weak_ptr<TWKAudio*>(self_), sound] {
        std::shared_ptr<TWKAudio*> self = weak.lock();
        if (self && *self != nullptr) (*self)->playNow(sound);
    });
}

bool TWKAudio::loadSet(int64_t set) {
    if (loadedSet_ == set) return true;
    std::array<platform::Bytes, 3> encoded;
    for (int i = 0; i < 3; ++i) {
        const std::string name = std::to_string(set) + kSoundNames[i];
        std::optional<platform::Bytes> bytes =
            set >= 0 && ui::Bundle::isValidName(name) ? ui::Bundle::bytes(name, "wav", "sounds") : std::nullopt;
        if (!bytes) return false;
        encoded[i] = std::move(*bytes);
    }
    encoded_ = std::move(encoded);
    for (auto& pool : pools_) pool.clear();
    loadedSet_ = set;
    return true;
}

void TWKAudio::playNow(Sound sound) {
    const int64_t set = defaults_.integerForKey(kTWKPrefsSoundSet);
    if (!loadSet(set)) {
        QVLog(8, "Unable to load sound set {}", set);
        return;
    }
    auto& pool = pools_[sound];
    TWKAudioPlayer* player = nullptr;
    for (auto& candidate : pool) {
        if (!candidate->isPlaying()) {
            player = candidate.get();
            break;
        }
    }
    if (player == nullptr) {
        if (pool.size() >= kMaxPlayersPerSound) {
            QVLog(4, "Declining to make new sound: max channels reached");
            return;
        }
        platform::ErrorPtr error;
        std::unique_ptr<TWKAudioPlayer> made = factory_->makePlayer(encoded_[sound], &error);
        if (!made) {
            QVLog(8, "Failed to initialize audio player: {}", error ? error->localizedDescription() : std::string());
            return;
        }
        made->prepareToPlay();
        player = made.get();
        pool.push_back(std::move(made));
    }
    player->setVolume(defaults_.doubleForKey(kTWKPrefsSoundVolume));
    player->play();
}
