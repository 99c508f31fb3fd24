// Text helpers: the cp1251 codec, case mapping, number texts and file-safe names.
#include <gtest/gtest.h>

#include "text.h"

TEST(Cp1251Codec, RoundTripsEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // Every byte value 0..255 must survive conversion to UTF-8 and back unchanged.
    EXPECT_EQ(toCp1251(fromCp1251(all)), all);
}

TEST(Cp1251Codec, MapsCyrillicAndMarksUnmappableCharacters) {
    EXPECT_EQ(toCp1251("Журнал ТС"), "\xC6\xF3\xF0\xED\xE0\xEB \xD2\xD1");
    EXPECT_EQ(toCp1251("Ёё№"), "\xA8\xB8\xB9");
    // The literal is split after \x88 because a hex escape would otherwise take the following b as
    // another digit.
    EXPECT_EQ(toCp1251("a€b"), "a\x88" "b");
    // Each character cp1251 lacks becomes one '?'. An invalid UTF-8 byte is treated the same way.
    EXPECT_EQ(toCp1251("日本"), "??");
    EXPECT_EQ(toCp1251("x\xFFy"), "x?y");  // invalid UTF-8 byte
    EXPECT_EQ(fromCp1251("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
}

TEST(Cp1251Codec, CountsAndCutsByCharacters) {
    // Length counts characters, not the 12 UTF-8 bytes.
    EXPECT_EQ(cp1251Length("Привет"), 6u);
    EXPECT_EQ(cutChars("Привет", 3), "При");
    EXPECT_EQ(cutChars("ab", 5), "ab");
    // Bytes that are not valid UTF-8 are read as cp1251 and converted. Valid UTF-8 is returned
    // unchanged.
    EXPECT_EQ(utf8OrCp1251("\xCF\xF0"), "Пр");
    EXPECT_EQ(utf8OrCp1251("Пр"), "Пр");
}

TEST(CaseMapping, ChangesOnlyLatinAndBasicCyrillicLetters) {
    // Ё/ё, digits and spaces stay as they are.
    EXPECT_EQ(lowerCase1251("AbЯЖz Ё1"), "abяжz Ё1");
    EXPECT_EQ(upperCase1251("abяжZ ё1"), "ABЯЖZ ё1");
}

TEST(NumberTexts, PadAndFormatAsAgreed) {
    struct Case {
        int64_t value;
        int width;
        const char* dec;
        const char* hex;
    } cases[] = {
        {5, 0, "5", "5"},        {5, 3, "  5", "005"},     {5, -3, "005", "5"},
        {-5, -4, "-005", "-5"},  {255, 0, "255", "FF"},    {-255, 4, "-255", "-00FF"},
        {0, -2, "00", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decText(c.value, c.width), c.dec) << c.value << " " << c.width;
        // hexText gets 0 in place of a negative width.
        EXPECT_EQ(hexText(c.value, c.width < 0 ? 0 : c.width), c.hex) << c.value << " " << c.width;
    }
}

TEST(NumberTexts, ParseDecimalAndDollarHex) {
    struct Case {
        const char* text;
        int64_t value;
        bool ok;
    } cases[] = {
        {"123", 123, true},  {"-42", -42, true}, {"$1F", 31, true},  {"$-10", -16, true},
        {"$1Fzz", 31, true}, {"12a", 0, false},  {"", 0, false},     {"$", 0, false},
    };
    for (const auto& c : cases) {
        // ok starts opposite to the expected result, so the check proves parseNumber wrote it.
        bool ok = !c.ok;
        EXPECT_EQ(parseNumber(c.text, &ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    int32_t v = 0;
    // The full int32 range is accepted. One past the maximum, or a trailing space, is refused.
    EXPECT_TRUE(parseInt32("-2147483648", v));
    EXPECT_EQ(v, INT32_MIN);
    EXPECT_FALSE(parseInt32("2147483648", v));
    EXPECT_FALSE(parseInt32("1 ", v));
}

TEST(SafeFileName, KeepsAllowedCharactersAndReplacesTheRest) {
    // Letters, digits, hyphen and brackets stay; space, slash, colon and dot become underscores.
    EXPECT_EQ(safeFileName("Узел-1 (main)/x:y.z"), "Узел-1_(main)_x_y_z");
    EXPECT_EQ(safeFileName("a!#$%&'@^_`{}~b"), "a!#$%&'@^_`{}~b");
    // "\\n" is a backslash then n, so backslash, both dots and the tab become underscores.
    EXPECT_EQ(safeFileName("..\\n\t"), "___n_");
}

TEST(SizeAndFlagTexts, FollowTheThresholds) {
    EXPECT_EQ(sizeText(1023), "1023");
    // 1536 is 1.5 × 1024. 3 × 1048576 + 104858 is about 3.1 times 1048576.
    EXPECT_EQ(sizeText(1536), "1.5Kб");
    EXPECT_EQ(sizeText(3 * 1048576 + 104858), "3.1Mб");
    // The letter picks the pair of words. An unknown letter falls back to yes/no.
    EXPECT_EQ(onOffText('d', true), "да");
    EXPECT_EQ(onOffText('v', false), "выкл");
    EXPECT_EQ(onOffText('?', true), "yes");
}

TEST(TrimBlanks, RemovesBlanksAndTabsOnly) {
    EXPECT_EQ(trimBlanks(" \t a b\t "), "a b");
    // Newlines do not count as blanks.
    EXPECT_EQ(trimBlanks("\na\n"), "\na\n");
}
