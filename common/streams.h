// Byte streams of our own (memory and file) and the helpers that read and write exact fields.
//
// Streams never throw: a read or write returns how many bytes it moved (a negative number when
// the operating system refused), and the field helpers turn anything short into `false`.
// Readers of nested records need to step back to a remembered position, hence seek/position.
//
// Field layouts written by the helpers (little-endian):
//
//   short string       +0 uint8 n (0..255)  +1 n bytes
//   uint16 string      +0 uint16 n          +2 n bytes
//   text line          the bytes, then CR LF (0x0D 0x0A)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class o_stream {
  public:
    virtual ~o_stream() = default;
    // Up to count bytes; 0 at the end, negative on an error.
    virtual int64_t read(void* buffer, int64_t count) = 0;
    // Bytes written; fewer than count (or negative) is a failure.
    virtual int64_t write(const void* buffer, int64_t count) = 0;
    // Absolute position; false when it cannot be reached (negative, or past the end of a
    // read-only stream).
    virtual bool seek(int64_t position) = 0;
    virtual int64_t position() const = 0;
    virtual int64_t size() const = 0;
};

// A growable block of memory; writing past the end extends it.
class o_memStream : public o_stream {
  public:
    o_memStream() = default;
    explicit o_memStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
    o_memStream(const void* data, size_t size);

    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    bool seek(int64_t position) override;
    int64_t position() const override { return pos_; }
    int64_t size() const override { return static_cast<int64_t>(data_.size()); }

    const std::vector<uint8_t>& data() const { return data_; }
    std::vector<uint8_t> takeData();
    std::string_view view() const {
        return {reinterpret_cast<const char*>(data_.data()), data_.size()};
    }
    void clear() {
        data_.clear();
        pos_ = 0;
    }

  private:
    std::vector<uint8_t> data_;
    int64_t pos_ = 0;
};

// A file over a POSIX descriptor, with a read-ahead buffer (records are read a few bytes at a
// time). Readers never lock the file, so several programs can read it at once.
class o_fileStream : public o_stream {
  public:
    enum Mode { readOnly, createNew /* create or truncate, read-write */, readWrite };
    o_fileStream() = default;
    ~o_fileStream() override;
    o_fileStream(const o_fileStream&) = delete;
    o_fileStream& operator=(const o_fileStream&) = delete;

    // False with the system's error text when the file cannot be opened.
    bool open(const std::string& path, Mode mode, std::string& errorText);
    bool isOpen() const { return fd_ >= 0; }
    // False when the last write or the close itself failed.
    bool close();

    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    bool seek(int64_t position) override;
    int64_t position() const override { return pos_; }
    int64_t size() const override;

  private:
    void dropBuffer();

    int fd_ = -1;
    int64_t pos_ = 0;           // logical position
    std::vector<uint8_t> buf_;  // read-ahead of the bytes at [bufStart_, bufStart_ + buf_.size())
    int64_t bufStart_ = 0;
};

// Exact-size transfers: anything short is a failure.
bool writeExact(o_stream& s, const void* data, int64_t count);
bool readExact(o_stream& s, void* data, int64_t count);

// Little-endian fixed-width fields.
bool writeU8(o_stream& s, uint8_t v);
bool writeU16(o_stream& s, uint16_t v);
bool writeI32(o_stream& s, int32_t v);
bool writeF64(o_stream& s, double v);
bool readU8(o_stream& s, uint8_t& v);
bool readU16(o_stream& s, uint16_t& v);
bool readI32(o_stream& s, int32_t& v);
bool readF64(o_stream& s, double& v);

// Byte-level strings (the caller converts texts to cp1251 first). A short string longer than
// 255 bytes is cut to 255, a uint16 string to 65535.
bool writeShortStr(o_stream& s, std::string_view bytes);
bool readShortStr(o_stream& s, std::string& bytes);
bool writeStr16(o_stream& s, std::string_view bytes);
bool readStr16(o_stream& s, std::string& bytes);
// Writes the bytes followed by CR LF.
bool writeTextLine(o_stream& s, std::string_view bytes);

// Copies count bytes (everything up to the end when negative) in 65536-byte blocks, calling
// progress(bytesSoFar) after each block; progress returning false stops the copy
// ("копирование прекращено"). A short write gives "ошибка записи". Returns the number of bytes
// copied, negated on failure (then errorText says why).
int64_t copyStream(o_stream& source, o_stream& target, int64_t count,
                   const std::function<bool(int64_t)>& progress, std::string& errorText);
int64_t copyStream(o_stream& source, o_stream& target, int64_t count = -1);
