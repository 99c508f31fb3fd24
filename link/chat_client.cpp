// The chat pipe client; see chat_client.h.
#include "chat_client.h"

#include "common/text.h"
#include "local_pipe.h"

ChatClient::ChatClient() = default;
ChatClient::~ChatClient() = default;

bool ChatClient::open(const std::string& pipesDir, const std::string& engineName,
                      std::string& errorText) {
    // Closing first drops any queued lines and half-received input that belonged to an earlier
    // pipe.
    close();
    pipe_ = o_OverPipe::create(pipesDir, chatPipeName(engineName), errorText, 0, false, false);
    if (!pipe_) return false;
    engine_ = engineName;
    return true;
}

void ChatClient::close() {
    pipe_.reset();
    out_.clear();
    in_.clear();
}

bool ChatClient::isOpen() const { return pipe_ != nullptr; }

int ChatClient::pollFd() const { return pipe_ ? pipe_->pollFd() : -1; }

bool ChatClient::idle() const { return out_.empty() && (!pipe_ || pipe_->pendingBytes() == 0); }

void ChatClient::say(const std::string& utf8Line) {
    const std::string bytes = toCp1251(cutChars(utf8Line, kChatMaxLine));
    if (bytes.empty()) return;
    // Each line is framed as one length byte followed by its bytes, so "hi" is queued as 0x02 'h'
    // 'i'.
    out_.push_back(static_cast<char>(static_cast<uint8_t>(bytes.size())) + bytes);
}

bool ChatClient::step(std::vector<std::string>& heard, std::string& errorText) {
    if (!pipe_) {
        errorText = "канал переговоров не открыт";
        return false;
    }
    while (!out_.empty()) {
        // While an earlier write is still unfinished, the queue waits, so lines keep their order.
        if (pipe_->pendingBytes() > 0 && !pipe_->writeDone()) break;
        const int32_t n = pipe_->write(out_.front().data(), static_cast<int32_t>(out_.front().size()), errorText);
        // Zero means the pipe takes nothing now; the line stays at the front for the next step.
        if (n == 0) break;
        if (n < 0) {
            close();
            return false;
        }
        out_.pop_front();
    }
    if (out_.empty() && pipe_->pendingBytes() > 0) pipe_->writeDone();
    char buf[4096];
    for (;;) {
        const int32_t n = pipe_->read(buf, sizeof buf, errorText);
        if (n == 0) break;
        if (n < 0) {
            close();
            if (errorText.empty()) errorText = "канал переговоров закрыт";
            return false;
        }
        in_.append(buf, static_cast<size_t>(n));
    }
    size_t at = 0;
    while (at < in_.size()) {
        // An incomplete frame stays in in_: bytes 03 'a' 'b' need four bytes, so they wait for
        // more input. Zero-length frames are skipped.
        const size_t len = static_cast<uint8_t>(in_[at]);
        if (at + 1 + len > in_.size()) break;
        if (len > 0) heard.push_back(fromCp1251(std::string_view(in_).substr(at + 1, len)));
        at += 1 + len;
    }
    // Only whole frames are removed; the incomplete tail stays for the next read.
    in_.erase(0, at);
    return true;
}
