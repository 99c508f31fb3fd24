// Business cards: the service streams of identification, the card image, and the checks a card
// from a remote site passes before anything of it is used.
//
// Service streams (memory streams; the name is the stream's file name, a remote site relies on
// the names, keys and priorities):
//   name     key                                  priority  content
//   "-"      "Визитная карточка"                  1         the card
//   "-!"     "Подтверждение визитной карточки"    1         the card (confirmation)
//   "-t"     "Описание транзитного объекта"       11        the card with transit descriptions
//   "-t"     "доп.визитка"                        11        the additional card
//   "-hold"  "Запрос удержания линии"             1         uint8 5, "-hold"
// The card is an object file (records.h): the 32-byte signature, the comment "obj38", then the
// own o_trob record whose "supported" list holds copies of other objects without their own lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class o_trob;

namespace cardStream {
inline constexpr const char* card = "-";
inline constexpr const char* confirm = "-!";
inline constexpr const char* transit = "-t";
inline constexpr const char* hold = "-hold";
inline constexpr const char* cardKey = "Визитная карточка";
inline constexpr const char* confirmKey = "Подтверждение визитной карточки";
inline constexpr const char* transitKey = "Описание транзитного объекта";
inline constexpr const char* extraKey = "доп.визитка";
inline constexpr const char* holdKey = "Запрос удержания линии";
inline constexpr int32_t cardPriority = 1;
inline constexpr int32_t transitPriority = 11;
inline constexpr int32_t extraAcceptPriority = 4;
}  // namespace cardStream

inline constexpr const char* kCardComment = "obj38";
inline constexpr const char* kTransitRecordComment = "trob";
// A card is a few hundred bytes plus one record per transit description; anything larger is not
// a card we take.
inline constexpr int64_t kMaxCardBytes = 4 * 1024 * 1024;
// Transit descriptions taken from one card; the rest are dropped (and logged).
inline constexpr int kMaxTransitDescriptions = 1000;
// A card file shorter than this cannot hold a record and is deleted rather than kept.
inline constexpr int64_t kMinCardFile = 33;

// The object file image of the card.
std::string cardImage(o_trob& card);
// The content of "-hold": a length byte and the text.
std::string holdContent();
// Reads a received card; false with the reason when it is too large or not an object record.
bool loadCard(const std::string& file, o_trob& card, std::string& errorText);
// Object names from a remote site must name an object, not a path: not empty, no control
// characters, no "/" or "\", not "." or "..".
bool acceptableName(std::string_view name);
// Names compare without regard to case (Latin A-Z and Cyrillic А-Я).
bool sameObjectName(std::string_view a, std::string_view b);
