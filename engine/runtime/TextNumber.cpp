/*
 * Reads a decimal whole number surrounded by optional blanks, separating malformed text from a
 * value outside the caller's limits; the output is written only on success.
 */
#include "runtime/TextNumber.h"

#include <cerrno>
#include <cstdlib>

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

WholeNumberText ReadWholeNumber(const char* text, i64 least, i64 most, i64* out) {
    if (!text) return WholeNumberText::NotANumber;
    while (Blank(*text)) ++text;  // strtoll would also skip a form feed or a vertical tab
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    if (end == text) return WholeNumberText::NotANumber;
    // Kept until the tail is checked: with a limit of 100, "999x" is NotANumber, not OutOfRange.
    const bool outside = errno == ERANGE || v < least || v > most;
    while (Blank(*end)) ++end;
    if (*end != 0) return WholeNumberText::NotANumber;
    if (outside) return WholeNumberText::OutOfRange;
    *out = i64(v);
    return WholeNumberText::Number;
}
