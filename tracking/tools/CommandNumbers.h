#pragma once
// Numbers on the command lines of the tracking tools, read whole: the word must be one number and
// nothing after it, finite, and within the option's range, or the tool stops with a line that names
// the option, the word and what it takes ("--tracts takes a whole number from 1 to 10000000, not
// "abc"").
#include "platform/WholeNumber.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace tracking_tools {

/// A finite range of values; the low end counts only when `lowIncluded`.
struct NumberRange {
    double low;
    double high;
    bool lowIncluded = true;
};

inline std::string FormatNumber(double v) {
    char text[64];
    snprintf(text, sizeof text, "%.10g", v);
    return text;
}

inline std::string RangeText(const NumberRange& r) {
    return (r.lowIncluded ? "from " + FormatNumber(r.low) + " to " : "above " + FormatNumber(r.low) + " up to ") +
           FormatNumber(r.high);
}

/// `text` as a whole number from `low` to `high` (blanks around it allowed, as in every program's
/// switches); false with `why` set otherwise.
inline bool ReadWholeNumber(const std::string& option, const char* text, long long low, long long high,
                            long long& out, std::string& why) {
    const std::string word = text ? text : "";
    int64_t v = 0;
    const platform::WholeNumberText read = platform::ReadWholeNumber(word.c_str(), low, high, &v);
    if (read == platform::WholeNumberText::Number) {
        out = v;
        return true;
    }
    const std::string takes =
        option + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ", not ";
    why = takes + (read == platform::WholeNumberText::OutOfRange ? word : "\"" + word + "\"");
    return false;
}

/// `text` as a finite number within `range`; false with `why` set otherwise.
inline bool ReadNumber(const std::string& option, const char* text, const NumberRange& range, double& out,
                       std::string& why) {
    const std::string word = text ? text : "";
    double v = 0.0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), v);
    const std::string takes = option + " takes a number " + RangeText(range) + ", not ";
    if (word.empty() || error == std::errc::invalid_argument || end != word.data() + word.size()) {
        why = takes + "\"" + word + "\"";
        return false;
    }
    // Out of the double range, infinite or not a number: none of them is a value to work with.
    if (error == std::errc::result_out_of_range || !std::isfinite(v)) {
        why = option + " takes a finite number " + RangeText(range) + ", not " + word;
        return false;
    }
    if (v > range.high || v < range.low || (v == range.low && !range.lowIncluded)) {
        why = takes + word;
        return false;
    }
    out = v;
    return true;
}

/// "n1,n2,..." of whole numbers, each from `low` to `high`; false with `why` set otherwise.
inline bool ReadWholeNumberList(const std::string& option, const char* text, long long low, long long high,
                                std::vector<long long>& out, std::string& why) {
    out.clear();
    const std::string list = text ? text : "";
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long long v = 0;
        if (!ReadWholeNumber(option, word.c_str(), low, high, v, why)) {
            why += " (in \"" + list + "\")";
            return false;
        }
        out.push_back(v);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

}  // namespace tracking_tools
