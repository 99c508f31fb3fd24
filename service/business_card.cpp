// Business cards: the card image, reading a received card within bounds, name checks.
#include "business_card.h"

#include "common/file_helpers.h"
#include "common/streams.h"
#include "common/text.h"
#include "model/transport_objects.h"

// Writes the card as an object file with the comment kCardComment into a memory stream, then
// copies the stream's bytes into the returned string.
std::string cardImage(o_trob& card) {
    o_memStream s;
    card.writeObjectFile(s, kCardComment);
    return std::string(s.view());
}

// The leading byte 5 is the length of "-hold" (five characters), so the content reads as a
// length-prefixed text.
std::string holdContent() { return std::string(1, '\x05') + cardStream::hold; }

bool loadCard(const std::string& file, o_trob& card, std::string& errorText) {
    // A negative size is taken to mean that the file is missing. The size is checked before
    // loading, so an oversized file is never read.
    const int64_t size = fileSize(file);
    if (size < 0) {
        errorText = "нет файла " + file;
        return false;
    }
    if (size > kMaxCardBytes) {
        errorText = "размер визитки " + std::to_string(size) + " больше допустимого " + std::to_string(kMaxCardBytes);
        return false;
    }
    std::string comment;
    return card.load(file, comment, errorText);
}

// Bytes are compared as unsigned, so bytes from 0x80 up (Cyrillic letters in 1251) pass, while
// bytes below 0x20 and 0x7F are refused.
bool acceptableName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

// Both names are lower-cased in 1251 before comparing, so "Узел" and "УЗЕЛ" count as the same
// name.
bool sameObjectName(std::string_view a, std::string_view b) { return lowerCase1251(a) == lowerCase1251(b); }
