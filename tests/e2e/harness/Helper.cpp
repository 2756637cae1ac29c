/*
 * Runs the helper as a child process on a prepared directory tree and talks to it over its Unix
 * socket. HelperProcess::start() writes the files, launches the program and polls until the socket
 * accepts; stop() and kill() end the process and then wait for the end of its error output.
 * TestClient turns the callbacks of its connection into a list of pushes and into blocking
 * replies. Callbacks and waiting threads meet in small shared blocks, each with its own mutex and
 * condition variable, which the callbacks co-own so that a late one still finds live memory.
 */
#include "harness/Helper.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "crossproject_shared/TWKCtlContract.h"
#include "platform/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/line_splitter.hpp"
#include "platform/uuid.hpp"

namespace twk::e2e {

namespace fs = std::filesystem;
using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr double kStartWait = 30;  // liveness bound for the helper's socket
constexpr double kStopWait = 5;
constexpr auto kPoll = std::chrono::milliseconds(50);

// The mode is set with chmod because the umask applies to newly made folders: under umask 077 a
// 0711 folder would come out as 0700. A folder that already exists gets the mode too.
bool makeDir(const fs::path& dir, mode_t mode, std::string* why) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), mode) != 0) {
        // errno is meaningful only when ec is clear, since chmod runs only after the folders were
        // made.
        if (why != nullptr) *why = fmt::format("cannot make {}: {}", dir.string(), ec ? ec.message() : std::strerror(errno));
        return false;
    }
    return true;
}

// Connecting is the test, not the existence of the file: a killed helper can leave a socket file
// behind that refuses connections.
bool connectable(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed, so copying at most one byte less than the field holds keeps the
    // path terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// An unreadable file and malformed JSON both give a null value, so callers cannot tell them apart.
Value readJSON(const fs::path& file) {
    auto bytes = platform::fs::readFile(file);
    if (!bytes) return Value();
    auto value = platform::json::parse(*bytes, nullptr);
    return value ? *value : Value();
}

}  // namespace

// What the output handler shares with the waiting threads. The mutex guards text and ended.
struct HelperProcess::Output {
    std::mutex mutex;
    std::condition_variable cv;
    std::string text;
    bool ended = false;
};

// The IDs are drawn once per object, so they still match the store on disk when a later start()
// keeps it.
HelperProcess::HelperProcess(fs::path program, fs::path root, std::vector<fs::path> clients, std::string apply)
    : program_(std::move(program)),
      root_(std::move(root)),
      clients_(std::move(clients)),
      apply_(std::move(apply)),
      setID_(platform::UUID::random().string()),
      clientServiceID_(platform::UUID::random().string()),
      dummyServiceID_(platform::UUID::random().string()),
      output_(std::make_shared<Output>()) {}

HelperProcess::~HelperProcess() { stop(); }

bool HelperProcess::start(std::string* why, bool freshStore) {
    // Calling start() on a running helper therefore restarts it; without a task this does nothing.
    stop();
    // A fresh block gives the new run empty text and a clear ended flag. A handler of the previous
    // run keeps writing to its own block.
    output_ = std::make_shared<Output>();
    // The case root and run/ let the unprivileged client reach the socket; nobody passes through
    // var/lib/tarnwick to the relay's var/.
    for (const auto& [dir, mode] : std::vector<std::pair<fs::path, mode_t>>{
             {root_, 0711}, {root_ / "run", 0711}, {root_ / "run/tarnwick-ctl", 0700}, {root_ / "etc", 0755},
             {root_ / "etc/tarnwick", 0755}, {root_ / "var", 0755}, {root_ / "var/lib", 0755},
             {stateDir(), 0755}, {root_ / "var/log", 0755}}) {
        if (!makeDir(dir, mode, why)) return false;
    }
    if (freshStore) {
        Value executables = Value::array();
        for (const fs::path& client : clients_) executables.push_back(client.string());
        const Value policy = {{"clients", {{"uids", Value::array({0})}, {"executables", executables}}}, {"apply", apply_}};
        if (!platform::fs::writeFileAtomically(root_ / "etc/tarnwick/tarnwick-ctl.json", platform::json::dump(policy),
                                               0644)) {
            if (why != nullptr) *why = "cannot write the policy";
            return false;
        }
        auto service = [](const std::string& device) {
            return Value{{"UserDefinedName", device},
                         {"Interface", {{"DeviceName", device}, {"Type", "Ethernet"}}},
                         {"Proxies",
                          {{"ExceptionsList", Value::array({"*.local", "169.254/16"})},
                           {"HTTPEnable", 0},
                           {"HTTPSEnable", 0},
                           {"SOCKSEnable", 0}}},
                         {"DNS", Value::object()},
                         {"IPv6", {{"ConfigMethod", "Automatic"}}}};
        };
        Value store = Value::object();
        store["Sets"][setID_] = {
            {"UserDefinedName", "Automatic"},
            {"Network",
             {{"Global", {{"IPv4", {{"ServiceOrder", Value::array({clientServiceID_, dummyServiceID_})}}}}}}}};
        // The current set is named by its path inside the store, "/Sets/" followed by the ID, so
        // it has to agree with the key used above.
        store["CurrentSet"] = "/Sets/" + setID_;
        // These keys must be the IDs listed in ServiceOrder, or the order would name services that
        // do not exist.
        store["NetworkServices"][clientServiceID_] = service("twkc0");
        store["NetworkServices"][dummyServiceID_] = service("twkd0");
        if (!platform::fs::writeJSONAtomically(storeFile(), store, 0644)) {
            if (why != nullptr) *why = "cannot write the store";
            return false;
        }
    }

    std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TARNWICK_SYSROOT=" + root_.string()};
    // The environment is built from nothing, so sanitizer settings reach the helper only when
    // copied here.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name); value != nullptr) environment.push_back(fmt::format("{}={}", name, value));
    }
    platform::TaskSpec spec;
    spec.executable = program_;
    spec.environment = std::move(environment);
    spec.standardError = platform::Stdio::Pipe;
    ErrorPtr error;
    task_ = platform::Task::launch(std::move(spec), &error);
    if (!task_) {
        if (why != nullptr) *why = error ? error->localizedDescription() : "launch failed";
        return false;
    }
    // The handler captures output_ and not this, so it may still run after the HelperProcess is
    // gone.
    task_->setOutputHandler(platform::Task::Stream::StandardError, platform::dispatch::serialQueue("e2e-helper-err"),
                            [output = output_](std::span<const uint8_t> bytes) {
                                std::lock_guard g(output->mutex);
                                // An empty span marks the end of the stream; stop() and kill()
                                // wait for it.
                                if (bytes.empty()) {
                                    output->ended = true;
                                } else {
                                    output->text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                                }
                                output->cv.notify_all();
                            });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStartWait);
    // The loop also ends as soon as the process exits, so a helper that fails early does not cost
    // the full wait. With 30 s and 50 ms pauses there are at most about 600 attempts.
    while (std::chrono::steady_clock::now() < deadline && task_->isRunning()) {
        if (connectable(socket())) return true;
        std::this_thread::sleep_for(kPoll);
    }
    // task_ stays set after this failure; the next start(), stop() or the destructor ends the
    // process.
    if (why != nullptr) *why = "the helper did not listen:\n" + standardError();
    return false;
}

// The three waits are bounded by 5 s each, so a helper that ignores the first signal and keeps its
// output open costs about 15 s.
void HelperProcess::stop() {
    if (!task_) return;
    if (task_->isRunning()) {
        task_->terminate();
        if (!task_->waitUntilExit(kStopWait)) {
            task_->sendSignal(SIGKILL);
            task_->waitUntilExit(kStopWait);
        }
    }
    // The last output can arrive after the exit. Waiting for ended lets standardError() return the
    // full text, and the bound covers a descendant that still holds the pipe open.
    std::unique_lock g(output_->mutex);
    output_->cv.wait_for(g, std::chrono::duration<double>(kStopWait), [&] { return output_->ended; });
    g.unlock();
    task_.reset();
}

// The helper gets no chance to tidy up, so its files stay as they were at that moment. A following
// start() with freshStore false begins from them.
void HelperProcess::kill() {
    if (!task_) return;
    task_->sendSignal(SIGKILL);
    task_->waitUntilExit(kStopWait);
    std::unique_lock g(output_->mutex);
    output_->cv.wait_for(g, std::chrono::duration<double>(kStopWait), [&] { return output_->ended; });
    g.unlock();
    task_.reset();
}

bool HelperProcess::isRunning() const { return task_ && task_->isRunning(); }

Value HelperProcess::store() const { return readJSON(storeFile()); }

Value HelperProcess::defaults() const { return readJSON(defaultsFile()); }

std::string HelperProcess::standardError() const {
    std::lock_guard g(output_->mutex);
    return output_->text;
}

// Filled by the event handler and read by the test thread, both under the mutex. pushes only
// grows, so an index from findPush() stays valid for later snapshots.
struct TestClient::State {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<Push> pushes;
    bool closed = false;
};

TestClient::TestClient(const fs::path& socket) : state_(std::make_shared<State>()) {
    connection_ = platform::xpc::Connection::createWithSocketPath(socket, platform::dispatch::serialQueue("e2e-client"),
                                                                  0);
    // Capturing the state instead of this keeps events that arrive during or after destruction
    // harmless to the object.
    connection_->setEventHandler([state = state_](const platform::xpc::Event& event) {
        std::lock_guard g(state->mutex);
        if (event.isMessage()) {
            const auto& message = event.message();
            Push push;
            push.name = message.getString(kTWKCtlKeyCommand).value_or("");
            // Absent data and data that does not parse both leave push.data null; the push is
            // recorded either way.
            if (auto data = message.getData(kTWKCtlKeyData)) {
                if (auto value = TWKCtl::parseJSON(*data, nullptr)) push.data = std::move(*value);
            }
            state->pushes.push_back(std::move(push));
        } else if (event.isError()) {
            state->closed = true;
        }
        // Waiters wake on an error too, but waitFor() looks only at the pushes, so a closed
        // connection does not shorten its wait.
        state->cv.notify_all();
    });
    connection_->resume();
}

TestClient::~TestClient() { connection_->cancel(); }

TestClient::Reply TestClient::send(std::string_view command, const Value* args, double wait) {
    // Owned jointly with the callback: a reply that comes after the wait has expired is written to
    // a box that nobody reads any more.
    struct Box {
        std::mutex mutex;
        std::condition_variable cv;
        Reply reply;
    };
    auto box = std::make_shared<Box>();
    ctl_.sendCommand(command, args, connection_, [box](ErrorPtr error, std::optional<Value> reply) {
        std::lock_guard g(box->mutex);
        box->reply.answered = true;
        box->reply.error = std::move(error);
        box->reply.reply = std::move(reply);
        box->cv.notify_all();
    });
    std::unique_lock g(box->mutex);
    box->cv.wait_for(g, std::chrono::duration<double>(wait), [&] { return box->reply.answered; });
    // The copy is made before g is released, so a late callback cannot change the reply while it
    // is being copied.
    return box->reply;
}

std::vector<TestClient::Push> TestClient::pushes() const {
    std::lock_guard g(state_->mutex);
    return state_->pushes;
}

// The predicate is tested at once, so pushes that came earlier count. It runs with the mutex held
// and must not call pushes(), closed() or describePushes(), which lock the same mutex.
bool TestClient::waitFor(const std::function<bool(const std::vector<Push>&)>& done, double wait) const {
    std::unique_lock g(state_->mutex);
    return state_->cv.wait_for(g, std::chrono::duration<double>(wait), [&] { return done(state_->pushes); });
}

bool TestClient::closed() const {
    std::lock_guard g(state_->mutex);
    return state_->closed;
}

std::string TestClient::describePushes() const {
    std::string out;
    // Works on a copy, so the lock is not held while the values are dumped.
    for (const Push& push : pushes()) {
        out += platform::json::dump(Value{{"push", push.name}, {"data", push.data}}) + "\n";
    }
    return out;
}

int findPush(const std::vector<TestClient::Push>& pushes, const std::function<bool(const TestClient::Push&)>& match,
             size_t from) {
    // To find a second match, pass the previous index plus one. A start at or past the end gives
    // -1.
    for (size_t i = from; i < pushes.size(); ++i) {
        if (match(pushes[i])) return static_cast<int>(i);
    }
    return -1;
}

std::string tail(const fs::path& file, size_t n) {
    std::ifstream in(file);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
        // At most n + 1 lines are held at a time. With n = 2 and lines a, b, c, reading c makes
        // three, a is dropped, and the result is b and c.
        if (lines.size() > n) lines.pop_front();
    }
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace twk::e2e
