// Memory and file streams, exact field transfers and the block copy.
//
//   short string       +0 uint8 n (0..255)  +1 n bytes
//   uint16 string      +0 uint16 n          +2 n bytes
//   text line          the bytes, then CR LF
#include "streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "file_helpers.h"

namespace {

// kReadAhead is both the read-ahead buffer size and the remaining length from which a read
// bypasses the buffer.
constexpr int64_t kReadAhead = 65536;
constexpr int64_t kCopyBlock = 65536;

}  // namespace

// ---------------------------------------------------------------- memory

o_memStream::o_memStream(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

std::vector<uint8_t> o_memStream::takeData() {
    // The position is rewound because the stream's bytes go to the caller.
    pos_ = 0;
    return std::move(data_);
}

int64_t o_memStream::read(void* buffer, int64_t count) {
    // Reading at or past the end gives 0, not an error.
    if (count <= 0 || pos_ >= size()) return 0;
    int64_t n = std::min(count, size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
}

int64_t o_memStream::write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    try {
        // pos_ never exceeds size(), since seek rejects that, so writing either overwrites or
        // extends the data; a failed grow returns -1 with nothing written.
        if (pos_ + count > size()) data_.resize(static_cast<size_t>(pos_ + count));
    } catch (const std::exception&) {
        return -1;
    }
    std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ += count;
    return count;
}

bool o_memStream::seek(int64_t position) {
    // The end itself is a valid position; anything beyond it is refused.
    if (position < 0 || position > size()) return false;
    pos_ = position;
    return true;
}

// ---------------------------------------------------------------- file

o_fileStream::~o_fileStream() { close(); }

bool o_fileStream::open(const std::string& path, Mode mode, std::string& errorText) {
    // Any descriptor already open is closed first, so reopening a stream does not leak one.
    close();
    int flags = O_CLOEXEC;
    switch (mode) {
        case readOnly:
            flags |= O_RDONLY;
            break;
        case createNew:
            // createNew empties an existing file; kDataFileMode only applies when the file is
            // created.
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
        case readWrite:
            flags |= O_RDWR;
            break;
    }
    int fd;
    // An open interrupted by a signal is retried.
    do {
        fd = ::open(path.c_str(), flags, kDataFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        errorText = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Opening a directory read-only succeeds on POSIX, so the fstat check turns it away with the
    // EISDIR text; if fstat itself fails the open stands.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errorText = std::strerror(EISDIR);
        return false;
    }
    fd_ = fd;
    pos_ = 0;
    dropBuffer();
    return true;
}

bool o_fileStream::close() {
    if (fd_ < 0) return true;
    bool ok = ::close(fd_) == 0;
    // The descriptor is forgotten even when close fails, so it is never closed twice.
    fd_ = -1;
    pos_ = 0;
    dropBuffer();
    return ok;
}

void o_fileStream::dropBuffer() {
    buf_.clear();
    bufStart_ = 0;
}

int64_t o_fileStream::read(void* buffer, int64_t count) {
    if (fd_ < 0) return -1;
    if (count <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    // buf_ holds the file bytes from bufStart_ on; with an empty buffer, a 10-byte read at 0 loads
    // up to 65536 bytes, copies 10, and the next read at 10 is served from memory. pread at pos_
    // leaves the descriptor's own offset unused.
    while (done < count) {
        int64_t bufEnd = bufStart_ + static_cast<int64_t>(buf_.size());
        if (pos_ >= bufStart_ && pos_ < bufEnd) {
            int64_t n = std::min(count - done, bufEnd - pos_);
            std::memcpy(out + done, buf_.data() + (pos_ - bufStart_), static_cast<size_t>(n));
            done += n;
            pos_ += n;
            continue;
        }
        // Large reads go straight to the caller's buffer; small ones fill the read-ahead.
        if (count - done >= kReadAhead) {
            ssize_t r = ::pread(fd_, out + done, static_cast<size_t>(count - done), pos_);
            if (r < 0 && errno == EINTR) continue;
            // An error after some bytes have arrived returns those bytes; an error before any
            // returns -1.
            if (r < 0) return done > 0 ? done : -1;
            // End of file ends the read with a short count.
            if (r == 0) break;
            done += r;
            pos_ += r;
            continue;
        }
        buf_.resize(kReadAhead);
        ssize_t r;
        do {
            r = ::pread(fd_, buf_.data(), buf_.size(), pos_);
        } while (r < 0 && errno == EINTR);
        // End of file here drops the buffer and returns what was copied so far.
        if (r <= 0) {
            dropBuffer();
            if (r < 0) return done > 0 ? done : -1;
            break;
        }
        // The buffer shrinks to the bytes actually read, so bufEnd stops at the end of the file.
        buf_.resize(static_cast<size_t>(r));
        bufStart_ = pos_;
    }
    return done;
}

int64_t o_fileStream::write(const void* buffer, int64_t count) {
    if (fd_ < 0) return -1;
    if (count <= 0) return 0;
    // The buffer is dropped so that later reads cannot return bytes this write replaces.
    dropBuffer();
    const auto* in = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        ssize_t r = ::pwrite(fd_, in + done, static_cast<size_t>(count - done), pos_);
        if (r < 0 && errno == EINTR) continue;
        // A failed or zero-length write stops the loop; the caller sees the short count, never -1.
        if (r <= 0) break;
        done += r;
        pos_ += r;
    }
    return done;
}

bool o_fileStream::seek(int64_t position) {
    if (fd_ < 0 || position < 0) return false;
    // Positions beyond the end are allowed: reads there return 0 and a write extends the file.
    pos_ = position;
    return true;
}

int64_t o_fileStream::size() const {
    if (fd_ < 0) return -1;
    struct stat st {};
    // The size comes from the file, not the buffer, so it includes what has been written.
    if (fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

// ---------------------------------------------------------------- fields

bool writeExact(o_stream& s, const void* data, int64_t count) {
    if (count < 0) return false;
    if (count == 0) return true;
    // A short write counts as failure, like a short read below.
    return s.write(data, count) == count;
}

bool readExact(o_stream& s, void* data, int64_t count) {
    if (count < 0) return false;
    if (count == 0) return true;
    return s.read(data, count) == count;
}

bool writeU8(o_stream& s, uint8_t v) { return writeExact(s, &v, 1); }

bool writeU16(o_stream& s, uint16_t v) {
    // All numbers are little-endian, so 0x1234 is written as 34 12.
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return writeExact(s, b, 2);
}

bool writeI32(o_stream& s, int32_t v) {
    // writeI32 writes 0x01020304 as 04 03 02 01; the cast to uint32 keeps the shifts defined for
    // negatives.
    auto u = static_cast<uint32_t>(v);
    uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                    static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
    return writeExact(s, b, 4);
}

bool writeF64(o_stream& s, double v) {
    uint64_t u;
    // memcpy moves the double's bit pattern into an integer so its bytes can be written low byte
    // first.
    std::memcpy(&u, &v, 8);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
    return writeExact(s, b, 8);
}

bool readU8(o_stream& s, uint8_t& v) { return readExact(s, &v, 1); }

bool readU16(o_stream& s, uint16_t& v) {
    uint8_t b[2];
    if (!readExact(s, b, 2)) return false;
    v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}

bool readI32(o_stream& s, int32_t& v) {
    uint8_t b[4];
    if (!readExact(s, b, 4)) return false;
    // The bytes are combined as uint32 so a top byte of 0x80 or more cannot overflow a signed
    // shift; only then is the result cast to int32.
    v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                             (static_cast<uint32_t>(b[2]) << 16) |
                             (static_cast<uint32_t>(b[3]) << 24));
    return true;
}

bool readF64(o_stream& s, double& v) {
    uint8_t b[8];
    if (!readExact(s, b, 8)) return false;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(b[i]) << (8 * i);
    std::memcpy(&v, &u, 8);
    return true;
}

bool writeShortStr(o_stream& s, std::string_view bytes) {
    // Longer texts are cut to 255 bytes without error: 300 bytes write a length of 255 and the
    // first 255 bytes.
    size_t n = std::min<size_t>(bytes.size(), 255);
    return writeU8(s, static_cast<uint8_t>(n)) &&
           writeExact(s, bytes.data(), static_cast<int64_t>(n));
}

bool readShortStr(o_stream& s, std::string& bytes) {
    bytes.clear();
    uint8_t n;
    if (!readU8(s, n)) return false;
    std::string buf(n, '\0');
    int64_t got = n == 0 ? 0 : s.read(buf.data(), n);
    // A read error counts as nothing read; after a short read, bytes keeps what did arrive and the
    // result is false.
    if (got < 0) got = 0;
    buf.resize(static_cast<size_t>(got));
    bytes = std::move(buf);
    return got == n;
}

bool writeStr16(o_stream& s, std::string_view bytes) {
    // Texts longer than 65535 bytes are cut to that length.
    size_t n = std::min<size_t>(bytes.size(), 65535);
    return writeU16(s, static_cast<uint16_t>(n)) &&
           writeExact(s, bytes.data(), static_cast<int64_t>(n));
}

bool readStr16(o_stream& s, std::string& bytes) {
    bytes.clear();
    uint16_t n;
    if (!readU16(s, n)) return false;
    std::string buf(n, '\0');
    // On a short read, bytes stays empty.
    if (!readExact(s, buf.data(), n)) return false;
    bytes = std::move(buf);
    return true;
}

bool writeTextLine(o_stream& s, std::string_view bytes) {
    return writeExact(s, bytes.data(), static_cast<int64_t>(bytes.size())) &&
           writeExact(s, "\r\n", 2);
}

// ---------------------------------------------------------------- copy

int64_t copyStream(o_stream& source, o_stream& target, int64_t count,
                   const std::function<bool(int64_t)>& progress, std::string& errorText) {
    int64_t copied = 0;
    try {
        std::vector<uint8_t> block(kCopyBlock);
        // A negative count copies until the source ends; otherwise exactly count bytes, in blocks:
        // 100000 bytes go as 65536, then 34464.
        while (count < 0 || copied < count) {
            int64_t want = count < 0 ? kCopyBlock : std::min(kCopyBlock, count - copied);
            int64_t got = source.read(block.data(), want);
            if (got < 0) {
                errorText = "ошибка при копировании: ошибка чтения";
                // Failures return the number of bytes already copied, negated.
                return -copied;
            }
            if (got == 0) {
                // With no count given, the end of the source is normal completion.
                if (count < 0) break;
                // Fewer bytes than promised: the caller's record would be cut short.
                errorText = "ошибка при копировании: неожиданный конец данных";
                return -copied;
            }
            if (!writeExact(target, block.data(), got)) {
                errorText = "ошибка записи";
                return -copied;
            }
            copied += got;
            // progress receives the running total; returning false stops the copy.
            if (progress && !progress(copied)) {
                errorText = "копирование прекращено";
                return -copied;
            }
        }
    } catch (const std::exception& e) {
        // This catches a failed block allocation and exceptions thrown by progress.
        errorText = std::string("ошибка при копировании: ") + e.what();
        return -copied;
    }
    return copied;
}

int64_t copyStream(o_stream& source, o_stream& target, int64_t count) {
    // This form has no progress callback and discards the error text; only the sign of the result
    // tells of failure.
    std::string ignored;
    return copyStream(source, target, count, nullptr, ignored);
}
