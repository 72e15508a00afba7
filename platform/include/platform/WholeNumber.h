#pragma once
// Whole numbers as people write them in switches and files: one decimal number, blanks around it
// allowed, nothing else. Every program reads its numbers with this one reader, and says in its own
// words what was wrong.
#include <cstdint>

namespace platform {

/// What a text read as a whole number is.
enum class WholeNumberText : uint8_t {
    Number,      ///< a number within the range asked for
    NotANumber,  ///< empty, or more than one number and blanks ("12x", "1e3", "ninety")
    OutOfRange,  ///< a number, but outside the range asked for
};

/// `text` as a decimal whole number from `least` to `most`: spaces, tabs and line ends may stand
/// before and after it. `out` is set only for a Number.
WholeNumberText ReadWholeNumber(const char* text, int64_t least, int64_t most, int64_t* out);

}  // namespace platform
