#pragma once

#include <cstdint>
#include <memory>

// An endless input stream: always open, never at its end, nothing to open or close.
class QVRandomStream {
public:
    virtual ~QVRandomStream() = default;

    // 0: QVRandomStreamZeroes, 1: QVRandomStreamArc4random, anything else: null.
    static std::unique_ptr<QVRandomStream> streamWithType(int32_t type);

    virtual void open() {}
    virtual void close() {}
    virtual bool hasBytesAvailable() const { return true; }
    // There is no internal buffer to lend.
    virtual bool getBuffer(uint8_t** buffer, uint64_t* length);
    // 2: open.
    virtual uint64_t streamStatus() const { return 2; }

    // Fills the whole buffer and returns maxLength; -1 for a null buffer with a length, or a length
    // the result cannot express.
    virtual int64_t read(uint8_t* buffer, uint64_t maxLength) = 0;

protected:
    QVRandomStream() = default;
};

// Zero bytes.
class QVRandomStreamZeroes : public QVRandomStream {
public:
    int64_t read(uint8_t* buffer, uint64_t maxLength) override;
};

// Bytes of arc4random_buf.
class QVRandomStreamArc4random : public QVRandomStream {
public:
    int64_t read(uint8_t* buffer, uint64_t maxLength) override;
};
