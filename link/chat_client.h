// The local end of an engine's chat pipe: text lines to and from the operator at the remote
// site (the framing is o_chatPipe's: a length byte, then up to 255 cp1251 bytes). Lines are
// UTF-8 on this side. Used by the workstation's chat pane and by "siteCtl chat".
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

class o_OverPipe;

class ChatClient {
public:
    ChatClient();
    ~ChatClient();
    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    // Connects to the chat pipe of the engine in pipesDir; false with the reason.
    bool open(const std::string& pipesDir, const std::string& engineName, std::string& errorText);
    void close();
    bool isOpen() const;
    const std::string& engineName() const { return engine_; }

    // Queues one line for the remote operator, cut to 255 characters; an empty line is not sent.
    void say(const std::string& utf8Line);
    // Sends what the pipe takes and reads what arrived: whole lines go to `heard` (UTF-8).
    // False when the pipe has closed or failed (errorText says why); the client is then closed.
    bool step(std::vector<std::string>& heard, std::string& errorText);
    // Nothing is waiting to be sent.
    bool idle() const;
    // What to wait on for reading (-1 when closed).
    int pollFd() const;

private:
    std::unique_ptr<o_OverPipe> pipe_;
    std::string engine_;
    std::deque<std::string> out_;  // framed lines not yet taken by the pipe
    std::string in_;               // received bytes not yet a whole line
};
