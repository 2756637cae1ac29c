/*
 * Loads a file into a UTF-8 string under a size limit. read checks the reported size, opens the
 * file, confirms its type on the open descriptor, reads to the end and hands the bytes to decode.
 * Its result starts as Unreadable, so an early return reports that unless it sets TooLarge.
 */
#include "app/manager/services/TWKPEMFileText.hpp"

#include <QtCore/QString>
#include <QtCore/QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace {

std::optional<std::string> fromUtf16(std::string_view bytes, QStringDecoder::Encoding encoding) {
    QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError()) return std::nullopt;
    return text.toStdString();
}

// Closes the file on every way out of read. Copying is ruled out because two owners would close
// the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Only a failed UTF-16 decoding returns nothing. Latin-1 gives every byte a character, so the last
// step always succeeds: a lone E9 is not valid UTF-8 and becomes "é", stored as C3 A9.
std::optional<std::string> TWKPEMFileText::decode(std::string_view bytes) {
    auto startsWith = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (startsWith("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    else if (startsWith("\xFF\xFE")) return fromUtf16(bytes.substr(2), QStringDecoder::Utf16LE);
    else if (startsWith("\xFE\xFF")) return fromUtf16(bytes.substr(2), QStringDecoder::Utf16BE);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder runs when its result becomes a string.
    const QString checked = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!utf8.hasError()) return std::string(bytes);
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

TWKPEMFileText::Result TWKPEMFileText::read(const std::filesystem::path& path) {
    Result result;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // A failed size query is not final; opening the file decides.
    result.size = ec ? 0 : static_cast<uint64_t>(size);
    if (result.size > kTWKPEMFileMaxBytes) {
        result.why = TooLarge;
        return result;
    }
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return result;
    struct stat st {};
    // Asking the descriptor, not the path, ties the check to the very file that is read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
    // One byte more than allowed tells a file that grew after the size was read.
    std::string bytes(kTWKPEMFileMaxBytes + 1, '\0');
    size_t done = 0;
    // One read may deliver less than asked, so the loop runs until end of file or a full buffer.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && (errno == EINTR)) continue;
        if (n < 0) return result;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > kTWKPEMFileMaxBytes) {
        result.why = TooLarge;
        // The earlier size was within the limit and would contradict TooLarge, so the count of
        // bytes read replaces it.
        if (result.size <= kTWKPEMFileMaxBytes) result.size = done;
        return result;
    }
    bytes.resize(done);
    result.text = decode(bytes);
    result.why = result.text ? Ok : Unreadable;
    return result;
}
