// Fuzz target: a file in a message queue, read as a message (record, then attached data) and
// its attachment extracted into a scratch folder, as the service and the workstation do.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "file_helpers.h"
#include "messages.h"

namespace {
const std::string& scratch() {
    static const std::string dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("fuzz_msg_" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        registerMessageModel();
        return d.string();
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratch() + "/in.msh";
    writeWholeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
    o_msh msg;
    std::string err;
    msg.load(path, err);
    exportText(msg, scratch() + "/text.txt", err);
    (void)msg.caption();
    std::string out;
    extractAttachmentInto(msg, scratch() + "/out", out, nullptr, err);
    std::filesystem::remove_all(scratch() + "/out");
    return 0;
}
