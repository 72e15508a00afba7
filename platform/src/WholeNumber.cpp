/*
 * Parses decimal text into a bounded 64-bit integer, telling malformed text from values out of
 * range and writing the result only on success.
 */
#include "platform/WholeNumber.h"

#include <cerrno>
#include <cstdlib>

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace platform {

WholeNumberText ReadWholeNumber(const char* text, int64_t least, int64_t most, int64_t* out) {
    if (!text) return WholeNumberText::NotANumber;
    while (Blank(*text)) ++text;  // strtoll would also skip a form feed or a vertical tab
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    if (end == text) return WholeNumberText::NotANumber;
    // Reported only after the tail check: with most at 10, "50x" is NotANumber but "50" is
    // OutOfRange.
    const bool outside = errno == ERANGE || v < least || v > most;
    while (Blank(*end)) ++end;
    if (*end != 0) return WholeNumberText::NotANumber;
    if (outside) return WholeNumberText::OutOfRange;
    *out = int64_t(v);
    return WholeNumberText::Number;
}

}  // namespace platform
