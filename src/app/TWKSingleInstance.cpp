/*
 * Keeps one owning copy of the program per key and lets a later launch ask it to reopen. claim()
 * takes an exclusive file lock, which alone decides ownership, and then listens on a local socket.
 * A launch told Claim::Other can call handOver(), which sends "reopen\n" and waits for "ok\n". In
 * the owner, accept() and serve() read the request, answer it and queue the reopen_ handler on the
 * main queue. release() closes the socket first and gives up the lock last.
 */
#include "app/TWKSingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QPointer>
#include <QtCore/QVariant>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "quarvel/QVLog.hpp"

namespace {

constexpr qint64 kMaxRequestBytes = 64;
constexpr const char* kBundleIdentifier = "com.dovrekzo.Tarnwick";

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

double secondsLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

}  // namespace

TWKSingleInstance::TWKSingleInstance(std::filesystem::path folder, std::string key, QObject* parent)
    : QObject(parent),
      lockPath_(folder / ("tarnwick-" + key + ".lock")),
      socketPath_(folder / ("tarnwick-" + key + ".sock")) {}

TWKSingleInstance::~TWKSingleInstance() { release(); }

// Spellings such as "/a/./b" and "/a/b" give the same key, but symbolic links aren't resolved.
// Sixteen hex digits keep 64 bits of the hash and the socket's file name at 30 characters, which
// matters because socket paths have a tight length limit.
std::string TWKSingleInstance::keyForPath(const std::filesystem::path& path) {
    const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(absolute), QCryptographicHash::Sha256);
    return digest.toHex().left(16).toStdString();
}

std::unique_ptr<TWKSingleInstance> TWKSingleInstance::forProgram(platform::ErrorPtr* retErr) {
    std::filesystem::path folder;
    if (const auto runtime = platform::paths::userRuntimeDir()) {
        folder = *runtime;
    } else {
        folder = platform::paths::userCacheDir() / kBundleIdentifier;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // The mode is set even if the folder existed already, so that only the user can enter it.
        // The error comes from ec if creating failed, otherwise from chmod's errno.
        if (ec || ::chmod(folder.c_str(), 0700) != 0) {
            platform::setError(retErr, platform::posixError(ec ? ec.value() : errno, folder.string()));
            return nullptr;
        }
    }
    // Derived from the defaults file, so launches that share their settings compete for the same
    // lock, wherever the program itself is located.
    const std::string key = keyForPath(platform::paths::userDefaultsFile(kBundleIdentifier));
    return std::make_unique<TWKSingleInstance>(folder, key);
}

TWKSingleInstance::Claim TWKSingleInstance::lockFile(const std::filesystem::path& lockPath, platform::UniqueFd* fd,
                                                     platform::ErrorPtr* retErr) {
    // O_CLOEXEC matters for the lock: a child program that inherited the descriptor would keep it
    // held after this process ends. O_NOFOLLOW makes a symbolic link at this path an error.
    platform::UniqueFd file(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        platform::setError(retErr, platform::posixError(errno, lockPath.string()));
        return Claim::Failed;
    }
    // Doesn't wait: a lock held elsewhere gives Claim::Other at once, with no error set. The
    // file's mere existence means nothing, so one left by a crash doesn't block the next launch.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Claim::Other;
        platform::setError(retErr, platform::posixError(errno, "flock " + lockPath.string()));
        return Claim::Failed;
    }
    *fd = std::move(file);
    return Claim::Owner;
}

TWKSingleInstance::Claim TWKSingleInstance::claim(platform::ErrorPtr* retErr) {
    // A second call by the owner changes nothing.
    if (lock_.valid()) return Claim::Owner;
    const Claim claimed = lockFile(lockPath_, &lock_, retErr);
    if (claimed != Claim::Owner) return claimed;

    // Whatever socket file is there was left by a copy that no longer holds the lock.
    QLocalServer::removeServer(qpath(socketPath_));
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
    // A failed listen is only logged. This copy remains the owner, but other launches then get
    // NoAnswer from handOver().
    if (!server_->listen(qpath(socketPath_))) {
        QVLog(8, "Unable to listen for other launches on {}: {}", socketPath_.string(),
              server_->errorString().toStdString());
    }
    return Claim::Owner;
}

void TWKSingleInstance::release() {
    if (server_ != nullptr) {
        // Closing removes the socket file, so it has to happen while the lock is held; afterwards
        // a new owner could already have its own socket at that path.
        server_->close();
        delete server_;
        server_ = nullptr;
    }
    lock_.reset();
}

void TWKSingleInstance::accept() {
    while (server_ != nullptr && server_->hasPendingConnections()) {
        QLocalSocket* socket = server_->nextPendingConnection();
        if (socket == nullptr) break;
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
        // Bytes may have arrived before readyRead was connected, and no further signal is certain
        // to come for them.
        serve(socket);
    }
}

void TWKSingleInstance::serve(QLocalSocket* socket) {
    // A request can come in pieces, so what was read is kept on the socket: "reop" waits, and with
    // "en\n" the newline is found at index 6. Reads stop at 64 bytes in total, and a peer that
    // fills them without a newline is cut off.
    QByteArray seen = socket->property("twkSeen").toByteArray();
    seen += socket->read(kMaxRequestBytes - seen.size());
    socket->setProperty("twkSeen", seen);
    const qsizetype newline = seen.indexOf('\n');
    if (newline < 0) {
        if (seen.size() >= kMaxRequestBytes) socket->abort();
        return;
    }
    if (seen.left(newline) != "reopen") {
        socket->abort();
        return;
    }
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    // The answer goes out before the handler runs, so the other launch doesn't wait for it. This
    // object may be gone by the time the queue gets here, hence the guarded pointer.
    platform::dispatch::mainQueue()->async([self = QPointer<TWKSingleInstance>(this)] {
        QVLog(2, "Reopen requested by another launch");
        if (self != nullptr && self->reopen_) self->reopen_();
    });
}

TWKSingleInstance::HandOver TWKSingleInstance::handOver(double waitSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(waitSeconds));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath_.string();
    // The path needs room for its terminating zero: with the 108 bytes of Linux, 107 characters
    // fit and 108 give NoAnswer.
    if (path.size() >= sizeof address.sun_path) return HandOver::NoAnswer;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    platform::UniqueFd fd;
    for (;;) {
        // Each attempt uses a new socket, since one whose connect() failed can't be relied on for
        // another try.
        fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return HandOver::NoAnswer;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        // The owner may hold the lock but not listen yet.
        if (secondsLeft(deadline) <= 0) return HandOver::NoAnswer;
        platform::dispatch::sleepFor(platform::dur::TWKAppSecondInstanceRetryPause.seconds);
    }
    static constexpr char kRequest[] = "reopen\n";
    // The terminating zero isn't sent, which leaves 7 bytes. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE could end the process.
    if (::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1)) {
        return HandOver::NoAnswer;
    }
    std::string answer;
    while (answer.size() < 3) {
        const double left = secondsLeft(deadline);
        if (left <= 0) return HandOver::NoAnswer;
        pollfd p{fd.get(), POLLIN, 0};
        // The added millisecond rounds up: 0.25 s gives 251, and 0.0004 s gives 1 where truncation
        // would give 0 and poll without waiting.
        const int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return HandOver::NoAnswer;
        char buffer[8];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // The owner closed the connection or reading failed; a partial answer such as "ok" then
        // fails the test below.
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer.starts_with("ok\n") ? HandOver::Answered : HandOver::NoAnswer;
}
