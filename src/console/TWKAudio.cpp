/*
 * Plays one of three short sounds on request, using WAV data from the sound set that the defaults
 * name. A request is first brought to the GUI thread, then finds or makes a pooled player, which
 * gets its volume and is started. Encoded data is cached for one set at a time, and a change of
 * the set setting is noticed at the next sound, when cache and pools are replaced together.
 * Failures along the way are logged or passed over and leave the sound unplayed.
 */
#include "TWKAudio.hpp"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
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

// Indexed by the Sound enum, so both must keep the same order. The set number goes in front: set 2
// looks for "2ping", "2pong" and "2fail".
constexpr const char* kSoundNames[] = {"ping", "pong", "fail"};

// False while no application object exists, in which case a request is queued instead of played at
// once.
bool onGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// One sound bound to one output device. The sink reads from buffer_ while it plays, so the buffer
// is declared before the sink and therefore outlives it on destruction.
class TWKWavPlayer : public TWKAudioPlayer {
public:
    TWKWavPlayer(const QAudioDevice& device, const TWKWavData& wav) {
        QAudioFormat format;
        format.setSampleRate(wav.sampleRate);
        format.setChannelCount(wav.channels);
        format.setSampleFormat(wav.bitsPerSample == 16 ? QAudioFormat::Int16 : QAudioFormat::UInt8);
        // Widened to 64 bits before multiplying. 44100 Hz, 2 channels and 16 bits give 176400
        // bytes per second, so 88200 bytes of samples last 500000 microseconds.
        bytesPerSecond_ = static_cast<int64_t>(wav.sampleRate) * wav.channels * wav.bitsPerSample / 8;
        durationUSecs_ = static_cast<int64_t>(wav.samples.size()) * 1'000'000 / bytesPerSecond_;
        // A deep copy, because the parsed WAV is a local of makePlayer and is gone once the player
        // has been returned.
        pcm_ = QByteArray(reinterpret_cast<const char*>(wav.samples.data()), static_cast<qsizetype>(wav.samples.size()));
        buffer_.setData(pcm_);
        sink_ = std::make_unique<QAudioSink>(device, format);
        // Starts the clock that isPlaying reads. The sink is also the connection's context, so the
        // connection ends with it.
        QObject::connect(sink_.get(), &QAudioSink::stateChanged, sink_.get(), [this](QAudio::State state) {
            if (state == QAudio::IdleState) sinceIdle_.start();
        });
    }
    ~TWKWavPlayer() override { sink_->stop(); }

    // Idle comes when the sound server has taken the last bytes, before they are heard: the player stays
    // busy until the sound is processed and one buffer's time has gone by after that.
    bool isPlaying() const override {
        switch (sink_->state()) {
            case QAudio::ActiveState:
                return true;
            case QAudio::IdleState: {
                // Idle without a running clock means that play() has cleared it and the state
                // change has not been handled yet, so the player still counts as busy.
                if (!sinceIdle_.isValid()) return true;
                const int64_t bufferUSecs =
                    bytesPerSecond_ > 0 ? int64_t(sink_->bufferSize()) * 1'000'000 / bytesPerSecond_ : 0;
                const int64_t idleUSecs = sinceIdle_.nsecsElapsed() / 1000;
                // With a 100 ms buffer and a 500 ms sound, the player is busy for the first 100 ms
                // of idling. After that it is free once 500 ms are reported as processed, or at
                // 600 ms of idling whatever is reported.
                if (idleUSecs < bufferUSecs) return true;
                // A server that reports less than it played frees the player after one sound's length.
                return sink_->processedUSecs() < durationUSecs_ && idleUSecs < bufferUSecs + durationUSecs_;
            }
            default:
                return false;
        }
    }
    void setVolume(double volume) override { sink_->setVolume(volume); }
    void prepareToPlay() override {}
    void play() override {
        if (sink_->state() != QAudio::StoppedState) sink_->stop();
        // Clears the idle time of the previous run, which would otherwise make the new run look
        // finished as soon as it idles.
        sinceIdle_.invalidate();
        // Reopening and seeking to 0 makes the sink read from the first sample again, since the
        // last run left the position at the end.
        buffer_.close();
        buffer_.open(QIODevice::ReadOnly);
        buffer_.seek(0);
        sink_->start(&buffer_);
    }

private:
    QByteArray pcm_;
    QBuffer buffer_;
    std::unique_ptr<QAudioSink> sink_;
    QElapsedTimer sinceIdle_;
    int64_t bytesPerSecond_ = 0;
    int64_t durationUSecs_ = 0;
};

}  // namespace

std::unique_ptr<TWKAudioPlayer> TWKWavPlayerFactory::makePlayer(const platform::Bytes& encoded,
                                                                platform::ErrorPtr* error) {
    // Damaged data is reported as such whether or not there is somewhere to play it.
    std::optional<TWKWavData> wav = TWKWav::parse(encoded);
    if (!wav) {
        platform::setError(error, platform::makeError("TWKAudio", 2, std::string("unsupported or damaged WAV data")));
        return nullptr;
    }
    // Looked up for each new player, so a changed default device affects players made later, while
    // pooled ones keep the device they were made with.
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        platform::setError(error, platform::makeError("TWKAudio", 1, std::string("no audio output device")));
        return nullptr;
    }
    return std::make_unique<TWKWavPlayer>(device, *wav);
}

TWKAudio& TWKAudio::sharedAudio() {
    static TWKAudio* shared = new TWKAudio(std::make_shared<TWKWavPlayerFactory>(), platform::Defaults::standard());
    return *shared;
}

// self_ is a shared cell holding this object's address. Queued requests keep only a weak reference
// to it, so they don't prolong the object's life. The defaults are held by reference and must
// outlive the object.
TWKAudio::TWKAudio(std::shared_ptr<TWKAudioPlayerFactory> factory, platform::Defaults& defaults)
    : factory_(std::move(factory)), defaults_(defaults), self_(std::make_shared<TWKAudio*>(this)) {}

// After this a request still in the queue finds either no cell or a null pointer, and does
// nothing.
TWKAudio::~TWKAudio() { *self_ = nullptr; }

void TWKAudio::playPingWithCB(std::function<void()>) { request(Ping); }
void TWKAudio::playPongWithCB(std::function<void()>) { request(Pong); }
void TWKAudio::playFailWithCB(std::function<void()>) { request(Fail); }

// A call on the GUI thread plays immediately and so can overtake requests that other threads have
// queued.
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
    // Filled locally and moved into the cache only when a sound was found, so a missing set leaves
    // the current data and players in place.
    std::array<std::optional<platform::Bytes>, 3> data;
    bool found = false;
    for (int i = 0; i < 3; ++i) {
        const std::string name = std::to_string(set) + kSoundNames[i];
        if (!ui::Bundle::isValidName(name) || !ui::Bundle::pathForResource(name, "wav", "sounds")) continue;
        found = true;
        data[i] = ui::Bundle::bytes(name, "wav", "sounds");
    }
    if (!found) return false;
    dataCache_ = std::move(data);
    // Pooled players hold the old set's samples, so they must go with its data. This also ends any
    // of them that is still sounding.
    for (auto& pool : playerCache_) pool.clear();
    loadedSet_ = set;
    return true;
}

TWKAudioPlayer* TWKAudio::playerNamed(Sound sound) {
    const int64_t set = defaults_.integerForKey(kTWKPrefsSoundSet);
    // A failed load leaves loadedSet_ as it was, so the next request tries the same set again.
    if (set != loadedSet_ && !loadSet(set)) {
        QVLog(8, "Unable to load sound set {}", set);
        return nullptr;
    }
    if (!dataCache_[sound]) return nullptr;
    auto& pool = playerCache_[sound];
    TWKAudioPlayer* idle = nullptr;
    for (auto& candidate : pool) {
        if (!candidate->isPlaying()) idle = candidate.get();
    }
    if (idle != nullptr) return idle;
    if (pool.size() >= kMaxPlayersPerSound) {
        QVLog(4, "Declining to make new sound: max channels reached");
        return nullptr;
    }
    platform::ErrorPtr error;
    std::unique_ptr<TWKAudioPlayer> made = factory_->makePlayer(*dataCache_[sound], &error);
    // Nothing is remembered about the failure: the next request calls the factory again and can
    // succeed, for instance once an output device is present.
    if (!made) {
        QVLog(8, "Failed to initialize audio player: {}", error ? error->localizedDescription() : std::string());
        return nullptr;
    }
    pool.push_back(std::move(made));
    // The pool keeps ownership. The pointer is valid only until loadSet clears the pools, so
    // callers use it at once and don't store it.
    return pool.back().get();
}

void TWKAudio::playNow(Sound sound) {
    const double volume = defaults_.doubleForKey(kTWKPrefsSoundVolume);
    TWKAudioPlayer* player = playerNamed(sound);
    if (player == nullptr) return;
    player->setVolume(volume);
    if (sound == Ping) {
        // The answer usually follows: its player is made ready now.
        player->prepareToPlay();
        // Even where prepareToPlay does nothing, as in TWKWavPlayer, this call has the pong parsed
        // and its sink built before the answer arrives. Having no pong player doesn't stop the
        // ping.
        if (TWKAudioPlayer* pong = playerNamed(Pong)) pong->prepareToPlay();
    }
    player->play();
}
