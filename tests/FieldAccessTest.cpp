// How field texts become numbers and numbers texts.

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <string>

#include "support/ToolFixture.h"
#include "ui/FieldAccess.h"
#include "ui/NumberFormats.h"

namespace {

// Checks the conversions between field texts and numbers, first as plain functions over tables,
// then through a real dialog, where a length limit cuts the text before it is parsed. Parsing
// reports no errors: a text without a leading number gives 0 and whatever follows the number is
// ignored. Too large a decimal stops at INT_MAX or INT_MIN, whereas hex keeps the low 32 bits.
TEST(FieldAccess, DecimalTextToInt) {
    const struct {
        std::wstring text;
        int value;
    } cases[] = {
        {L" 7", 7},
        {L"\t\n\v\f\r 42", 42},
        {L"0x10", 0},
        {L"12ab", 12},
        {L"", 0},
        {L"-1", -1},
        {L"+5", 5},
        {L"- 5", 0},
        {L"abc", 0},
        {L"2147483647", INT_MAX},
        {L"2147483648", INT_MAX},
        {L"-2147483649", INT_MIN},
        {L"9999999999999999999", INT_MAX},
        {L"\u00a07", 0},
        {L"\u20037", 0},  // a no-break or em space is no blank
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecimalTextToInt(c.text.c_str()), c.value)
            << "\"" << std::string(c.text.begin(), c.text.end()) << "\"";
    }
}

// A minus sign wraps modulo 2^32, so "-1" gives 4294967295 and "-0x10" gives 0xFFFFFFF0. A prefix
// with no hex digit after it counts as 0.
TEST(FieldAccess, HexTextToValue) {
    const struct {
        std::wstring text;
        uint32_t value;
    } cases[] = {
        {L"ffffffff", 4294967295u},
        {L"FF", 255},
        {L"0xff", 255},
        {L"12 34", 0x12},
        {L"", 0},
        {L"xyz", 0},
        {L"-1", 4294967295u},
        {L"\u0141", 0xA},                                    // counts by its low 8 bits: 'A'
        {std::wstring{L'1', wchar_t(0x100), L'2'}, 1},       // U+0100 becomes a zero byte
        {std::wstring(32, L'0') + L"12345678", 0x12345678},  // 40 characters, scanned whole
        {L"123456789", 0x23456789},  // more than 8 digits keep the low 32 bits
        {L"-0x10", 0xFFFFFFF0},
        {L"  +0Xab", 0xAB},
        {L"0x", 0},
        {L"0xg", 0},
        {L"\u00a0ff", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexTextToValue(c.text), c.value)
            << "\"" << std::string(c.text.begin(), c.text.end()) << "\"";
    }
}

TEST(FieldAccess, ValueToHexText) {
    EXPECT_EQ(ValueToHexText(0), L"0");
    EXPECT_EQ(ValueToHexText(255), L"ff");
    EXPECT_EQ(ValueToHexText(0x10000), L"10000");
    EXPECT_EQ(ValueToHexText(4294967295u), L"ffffffff");
}

TEST(FieldAccess, BlanksStayTheSixUnderTheUsersLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the text its pointer refers to.
    const std::string restore = previous != nullptr ? previous : "C";
    // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
        GTEST_SKIP() << "no UTF-8 locale here";
    }
    EXPECT_EQ(DecimalTextToInt(L"\u20037"), 0);
    EXPECT_EQ(HexTextToValue(L"\u2003ff"), 0u);
    EXPECT_EQ(DecimalTextToInt(L" 7"), 7);
    std::setlocale(LC_ALL, restore.c_str());
}

class FieldLimits : public ToolTest {};

TEST_F(FieldLimits, TenUnitSlotTextReadsNineCharactersThroughTheSmallBuffer) {
    EXPECT_EQ(kDoCommandSlotLimit, 10);
    EXPECT_EQ(kDecimalFieldLimit, 20);
    driver->SetText(IDC_SLOT, L"0000000012");
    // A limit of 10 leaves nine characters and the terminating zero: "0000000012" arrives as
    // "000000001" and gives 1, while 20 lets the final 2 through.
    EXPECT_EQ(ReadDecimalField(*dialog, IDC_SLOT, kDoCommandSlotLimit), 1);
    EXPECT_EQ(ReadDecimalField(*dialog, IDC_SLOT, kDecimalFieldLimit), 12);
    driver->SetText(IDC_WDT_TIMEOUT, L"99999999999");
    EXPECT_EQ(ReadDecimalField(*dialog, IDC_WDT_TIMEOUT, kDecimalFieldLimit), INT_MAX);
    // Eleven nines cut to nine fit an int, so the clamp to INT_MAX shows only with the larger
    // limit.
    EXPECT_EQ(ReadDecimalField(*dialog, IDC_WDT_TIMEOUT, kDoCommandSlotLimit), 999999999);
}

}  // namespace
