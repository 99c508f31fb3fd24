// siteCtl frames: decodes a captured link byte stream into its blocks with the engine's own
// assembler, so what it shows is what a linkSvc would have seen.
#include <fstream>
#include <iostream>
#include <ostream>
#include <vector>

#include "blocks.h"
#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "siteCtl.h"

namespace {

void printUsage(std::ostream& out) {
    out << "usage: siteCtl frames [FILE | -]\n"
           "\n"
           "Decodes a captured byte stream of a link (one direction) into its blocks: offset,\n"
           "version, length, block numbers, receipt and send types, stream ids, positions,\n"
           "payload size, chat line, stream head or identity record, and whether the checksum\n"
           "is good. Bytes between blocks are reported as skipped. Reads standard input when\n"
           "FILE is \"-\" or absent.\n";
}

// Printable ASCII shows as itself and any other version byte as '?': 0x41 prints 'A', and 0x05
// prints '?'.
char versionChar(uint8_t v) { return v >= 0x20 && v < 0x7F ? static_cast<char>(v) : '?'; }

// Feeds raw chunks to the assembler m_ and reports each block, each gap between blocks and a final
// total, all as stream offsets. base_ is the stream offset of the current chunk's first byte, and
// prevEnd_ is the offset up to which bytes have been accounted for.
class FrameReport {
public:
    explicit FrameReport(std::ostream& out) : out_(out) {}

    // Calls add until it reports the chunk used up (0). Each other result ends one block: 1 means
    // a well-formed block, and anything else a refused or damaged one. add advances pos, so base_
    // + pos is the offset just past the block, and subtracting inBlockPos gives its start. For
    // example, a 300-byte block ending at position 400 of a chunk based at 65536 starts at 65636.
    void feed(const uint8_t* data, int32_t n) {
        int32_t pos = 0;
        for (;;) {
            const int32_t r = m_.add(data, n, pos);
            if (r == 0) break;
            const uint64_t end = base_ + static_cast<uint64_t>(pos);
            const uint64_t start = end - static_cast<uint64_t>(m_.inBlockPos());
            skipped(start);
            if (r == 1) good(start);
            else bad(start);
            // Held-back bytes are not counted as used by this block, so a following gap or block
            // is reported from before them. reset then clears the assembler for the next block.
            prevEnd_ = end - static_cast<uint64_t>(m_.heldBack());
            m_.reset();
        }
        // base_ moves only after the whole chunk is used, because offsets within the chunk come
        // from pos.
        base_ += static_cast<uint64_t>(n);
    }

    // A tail shorter than kBlockSyncLen counts as skipped bytes, and a longer one as an incomplete
    // block. Its declared length is header bytes 4 and 5, high byte first, so 0x01 0x2C gives 300;
    // with fewer than 6 bytes the length shows "?".
    void finish() {
        const uint64_t held = m_.inBlockPos() >= static_cast<int32_t>(kBlockSyncLen) ? m_.inBlockPos() : 0;
        skipped(base_ - held);
        if (held)
            out_ << "@" << base_ - held << " incomplete block: " << held << " bytes of "
                 << (m_.inBlockPos() >= 6 ? std::to_string(m_.rawHeader()[4] << 8 | m_.rawHeader()[5]) : std::string("?"))
                 << " at the end of the capture\n";
        out_ << "total: " << base_ << " bytes, " << blocks_ << " blocks (" << goodCount_ << " good, "
             << badCount_ << " damaged), " << skippedTotal_ << " bytes skipped\n";
    }

private:
    // Reports and counts the gap from prevEnd_ to upTo. An upTo at or before prevEnd_ prints
    // nothing, so back-to-back blocks produce no skipped line.
    void skipped(uint64_t upTo) {
        if (upTo <= prevEnd_) return;
        out_ << "@" << prevEnd_ << " skipped " << upTo - prevEnd_ << " bytes\n";
        skippedTotal_ += upTo - prevEnd_;
        prevEnd_ = upTo;
    }

    void headerLine(uint64_t start, const o_blockHead& h) {
        out_ << "@" << start << " block ver=" << versionChar(h.blockVer) << " len=" << h.len
             << " blockNo=" << int(h.blockNoRep) << "/" << int(h.blockNo) << " rep=" << repTypeName(h.repType)
             << " id=" << int(h.repStrmID) << " pos=" << h.repPos << " snd=" << sndTypeName(h.sndType)
             << " id=" << int(h.sndStrmID) << " pos=" << h.sndPos;
    }

    // A block the assembler completed can still fail its checksum, in which case it counts as
    // damaged and both checksums are shown. Version B payloads start with a chat prefix, and for
    // them the identity record starts at contentOffset; for other versions it starts at payload
    // offset 0. A negative contentOffset reports the identity as missing.
    void good(uint64_t start) {
        ++blocks_;
        const o_blockHead& h = m_.header();
        headerLine(start, h);
        const bool ok = m_.checksumOk();
        out_ << " payload=" << m_.dataSize() << " crc=" << (ok ? "ok" : "BAD");
        if (!ok) out_ << " (computed " << hexText(m_.checksum(), 4) << ", stored " << hexText(h.crc, 4) << ")";
        out_ << "\n";
        ok ? ++goodCount_ : ++badCount_;
        const uint8_t* payload = m_.data();
        const size_t n = static_cast<size_t>(m_.dataSize());
        if (h.blockVer == kBlockVerB) {
            o_chatPrefix c;
            if (readChatPrefix(payload, n, c)) {
                out_ << "    chat: ack=" << int(c.ackNo) << " seq=" << int(c.seqNo);
                if (!c.line.empty()) out_ << " \"" << c.line << "\"";
                out_ << "\n";
            } else {
                out_ << "    chat: prefix missing or cut short\n";
            }
        }
        if (h.sndType == snd_StrmHead) {
            const uint8_t* rec = m_.streamHead();
            o_strmHead sh;
            std::string err;
            if (!rec) {
                out_ << "    head: missing or cut short\n";
            } else if (!readStrmHead(rec, kStrmHeadSize, sh, &err)) {
                out_ << "    head: " << err << "\n";
            } else if (sh.kind == kStrmKindFile) {
                out_ << "    head: file \"" << sh.name << "\" extra \"" << sh.extra << "\" length=" << sh.length
                     << " time=" << timeText("", sh.fileTime) << "\n";
            } else {
                out_ << "    head: pipe \"" << sh.name << "\" prty=" << int(sh.prty) << " backChId=" << int(sh.backChId)
                     << " value1=" << sh.length << " value2=" << sh.pipeValue2 << "\n";
            }
        }
        if (h.sndType == snd_iAm || h.sndType == snd_WhoAreYou) {
            const int32_t at = h.blockVer == kBlockVerB ? m_.contentOffset() : 0;
            std::string first, second, err;
            if (at >= 0 && readIdentity(payload + at, n - static_cast<size_t>(at), first, second, &err))
                out_ << "    identity: \"" << first << "\" / \"" << second << "\"\n";
            else
                out_ << "    identity: " << (err.empty() ? std::string("missing") : err) << "\n";
        }
    }

    // With fewer than kBlockHeadSize bytes gathered, the header itself was refused. Only its
    // length and version fields are shown, with the bytes it consumed net of those held back.
    // Otherwise the full header was read and the checksum failed.
    void bad(uint64_t start) {
        ++blocks_;
        ++badCount_;
        const o_blockHead& h = m_.header();
        if (m_.inBlockPos() < static_cast<int32_t>(kBlockHeadSize)) {
            out_ << "@" << start << " bad header: len=" << h.len << " ver=" << hexText(h.blockVer, 2)
                 << " (refused, " << m_.inBlockPos() - m_.heldBack() << " bytes)\n";
            return;
        }
        headerLine(start, h);
        out_ << " payload=" << m_.dataSize() << " crc=BAD (computed " << hexText(m_.checksum(), 4) << ", stored "
             << hexText(h.crc, 4) << ")\n";
    }

    // out_ is a reference, so the stream must outlive the report.
    std::ostream& out_;
    o_memBlock2 m_;
    uint64_t base_ = 0;
    uint64_t prevEnd_ = 0;
    uint64_t blocks_ = 0, goodCount_ = 0, badCount_ = 0, skippedTotal_ = 0;
};

}  // namespace

int cmdFrames(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    std::string file;
    bool haveFile = false;
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            printUsage(out);
            return 0;
        }
        // "-" has size 1, so it passes this check and selects standard input.
        if (a.size() > 1 && a[0] == '-') {
            err << "siteCtl frames: unknown option \"" << a << "\"\n";
            printUsage(err);
            return 2;
        }
        if (haveFile) {
            err << "siteCtl frames: only one capture file can be decoded at a time\n";
            return 2;
        }
        file = a;
        haveFile = true;
    }

    std::ifstream in;
    std::istream* src = &std::cin;
    if (haveFile && file != "-") {
        // A directory is never opened, so it fails the is_open check below with the same message
        // as an unreadable file.
        if (!dirExists(file)) in.open(file, std::ios::binary);
        if (!in.is_open() || !in) {
            err << "siteCtl frames: cannot read \"" << file << "\"\n";
            return 1;
        }
        src = &in;
    }
    FrameReport report(out);
    std::vector<uint8_t> buf(65536);
    // A short final read sets failbit and ends the loop, but gcount still holds its bytes, so they
    // are fed first. bad() after the loop then tells a read error apart from the end of input.
    while (*src) {
        src->read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = src->gcount();
        if (got > 0) report.feed(buf.data(), static_cast<int32_t>(got));
    }
    if (src->bad()) {
        err << "siteCtl frames: read error in \"" << (haveFile ? file : std::string("-")) << "\"\n";
        return 1;
    }
    // finish runs only when the whole capture was read, so a read error prints no totals.
    report.finish();
    return 0;
}
