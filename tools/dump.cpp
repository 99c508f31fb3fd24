// siteCtl dump: the text dump of object files, list files and hex-text records.
//
// The kind of a file is told by its first bytes:
//   uint8 31, "TQM, io stamp.   ioFile ver"...   object file (a message file is one too: its
//                                                 attached data follows the record)
//   uint8 31, "TQM, io stamp.   ioList ver"...   list file
//   "io4s" + 8 hex digits ...                    hexadecimal text form of one record
// Records of types this program has no class for are dumped element by element.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

#include "streams.h"
#include "records.h"
#include "text.h"
#include "siteCtl.h"

namespace {

constexpr int64_t kMaxHexFile = 1 << 20;  // the hex form of a record is at most 64012 chars

void printUsage(std::ostream& out) {
    out << "usage: siteCtl dump FILE...\n\n"
           "Prints the text dump of object files (and message files), list files and files\n"
           "holding the hexadecimal text form of a record. Exit status: 0 when every file was\n"
           "dumped, 1 when one could not be, 2 on misuse.\n";
}

// Dumps go to people on this machine: one "\n" per line.
void printDump(std::ostream& out, std::string_view text) {
    for (char c : text)
        if (c != '\r') out << c;
}

std::string firstBytesText(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < 16; ++i) {
        if (i) out += ' ';
        out += hexText(static_cast<uint8_t>(bytes[i]), 2);
    }
    return out.empty() ? "(empty file)" : out;
}

bool startsWith(const std::string& bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.compare(0, prefix.size(), prefix) == 0;
}

std::string signaturePrefix(std::string_view signature) {
    return std::string(1, '\x1F') + std::string(signature.substr(0, kIoSignatureVersionAt));
}

// The object for a record whose type ID is t: the registered class, or the raw element keeper.
std::unique_ptr<o_io> objectFor(int32_t t) {
    if (auto obj = createIo(t)) return obj;
    return std::make_unique<o_ioRaw>();
}

int32_t le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
    return static_cast<int32_t>(v);
}

bool dumpObjectFile(const std::string& path, o_fileStream& f, std::ostream& out,
                    std::ostream& err) {
    // Peek the record's type behind the signature block and the comment.
    std::string sig, comment;
    int32_t t = 0;
    readShortStr(f, sig);
    readShortStr(f, comment);
    readI32(f, t);
    f.seek(0);
    auto obj = objectFor(t);
    int code;
    std::string errorText;
    if (!obj->readObjectFile(f, path, code, errorText, comment)) {
        err << errorText << "\n";
        return false;
    }
    out << "object file " << path << "\n";
    out << "comment: " << comment << "\n";
    o_memStream m;
    obj->dumpText(m);
    printDump(out, m.view());
    const int64_t rest = f.size() - f.position();
    if (rest > 0) out << "attached data: " << rest << " bytes\n";
    return true;
}

bool dumpListFile(const std::string& path, o_fileStream& f, std::ostream& out, std::ostream& err) {
    o_ioRawList list;
    std::string errorText;
    const bool ok = list.readBin(f, false, errorText);
    out << "list file " << path << "\n";
    o_memStream m;
    list.dumpText(m);
    printDump(out, m.view());
    if (!ok) err << path << ": " << errorText << "\n";
    return ok;
}

bool dumpHexFile(const std::string& path, o_fileStream& f, std::ostream& out, std::ostream& err) {
    if (f.size() > kMaxHexFile) {
        err << path << ": hex-text file too large (" << f.size() << " bytes)\n";
        return false;
    }
    std::string text(static_cast<size_t>(std::max<int64_t>(f.size(), 0)), '\0');
    f.seek(0);
    if (!readExact(f, text.data(), static_cast<int64_t>(text.size()))) {
        err << path << ": cannot read the file\n";
        return false;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.pop_back();
    // The type ID is the record's first four bytes, hex digits 12..19 of the text.
    int32_t t = 0;
    if (text.size() >= 20) {
        std::string head;
        for (size_t i = 12; i + 1 < 20; i += 2) {
            auto hexv = [](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                              : 0;
            };
            head += static_cast<char>(hexv(text[i]) * 16 + hexv(text[i + 1]));
        }
        t = le32(head, 0);
    }
    auto obj = objectFor(t);
    std::string errorText;
    if (!obj->fromHexStr(text, errorText)) {
        err << path << ": " << errorText << "\n";
        return false;
    }
    out << "hex-text record " << path << "\n";
    o_memStream m;
    obj->dumpText(m);
    printDump(out, m.view());
    return true;
}

bool dumpFile(const std::string& path, std::ostream& out, std::ostream& err) {
    o_fileStream f;
    std::string openError;
    if (!f.open(path, o_fileStream::readOnly, openError)) {
        err << "siteCtl dump: cannot open " << path << ": " << openError << "\n";
        return false;
    }
    std::string head(32, '\0');
    int64_t got = f.read(head.data(), 32);
    head.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    f.seek(0);
    if (startsWith(head, signaturePrefix(kIoFileSignature)))
        return dumpObjectFile(path, f, out, err);
    if (startsWith(head, signaturePrefix(kIoListSignature))) return dumpListFile(path, f, out, err);
    if (startsWith(head, "io4s")) return dumpHexFile(path, f, out, err);
    err << path << ": not an object, list or hex-text file: first bytes " << firstBytesText(head)
        << "\n";
    return false;
}

}  // namespace

int cmdDump(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        printUsage(err);
        return 2;
    }
    CtlArgs files;
    bool options = true;
    for (const auto& a : args) {
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "--help" || a == "-h")) {
            printUsage(out);
            return 0;
        } else if (options && a.size() > 1 && a[0] == '-') {
            err << "siteCtl dump: unknown option \"" << a << "\"\n";
            printUsage(err);
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        printUsage(err);
        return 2;
    }
    bool all = true;
    for (const auto& file : files) all = dumpFile(file, out, err) && all;
    return all ? 0 : 1;
}
