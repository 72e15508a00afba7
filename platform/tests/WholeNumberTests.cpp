// The one reader of whole numbers in switches and files.
#include "platform/WholeNumber.h"

#include <gtest/gtest.h>

#include <cstdint>

// One decimal number with blanks around it, within the range asked for; anything more is none.
TEST(WholeNumber, AWholeNumberIsOneNumberWithBlanksAroundIt) {
    struct SCase {
        const char* text;
        platform::WholeNumberText read;
        int64_t value;
    };
    // The form of the whole text is judged before its range: twenty nines are OutOfRange, but the
    // same digits followed by x are NotANumber.
    const SCase cases[] = {
        {"9107", platform::WholeNumberText::Number, 9107},     {" \t42\r\n", platform::WholeNumberText::Number, 42},
        {"-3", platform::WholeNumberText::OutOfRange, 0},      {"65536", platform::WholeNumberText::OutOfRange, 0},
        {"65535", platform::WholeNumberText::Number, 65535},   {"0", platform::WholeNumberText::Number, 0},
        {"ninety", platform::WholeNumberText::NotANumber, 0},  {"12x", platform::WholeNumberText::NotANumber, 0},
        {"1e3", platform::WholeNumberText::NotANumber, 0},     {"", platform::WholeNumberText::NotANumber, 0},
        {"  ", platform::WholeNumberText::NotANumber, 0},      {"99999999999999999999", platform::WholeNumberText::OutOfRange, 0},
        {"99999999999999999999x", platform::WholeNumberText::NotANumber, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        // -7 lies outside the range asked for, so it cannot be mistaken for a value that was read.
        int64_t value = -7;
        // Both bounds belong to the range: 0 and 65535 are accepted, 65536 is not.
        EXPECT_EQ(platform::ReadWholeNumber(c.text, 0, 65535, &value), c.read);
        EXPECT_EQ(value, c.read == platform::WholeNumberText::Number ? c.value : -7);  // untouched unless a number
    }
    int64_t value = 0;
    EXPECT_EQ(platform::ReadWholeNumber(nullptr, 0, 1, &value), platform::WholeNumberText::NotANumber);
    // The magnitude here is one more than INT64_MAX, so a reader that collected the digits as a
    // positive int64_t and then negated them would overflow.
    EXPECT_EQ(platform::ReadWholeNumber("-9223372036854775808", INT64_MIN, INT64_MAX, &value), platform::WholeNumberText::Number);
    EXPECT_EQ(value, INT64_MIN);
}
