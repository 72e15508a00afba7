/*
 * Fills the caller's variables from a program's arguments, guided by two tables: positional rows,
 * taken in order up to a row without storage, and switch rows, found by name up to a row without a
 * name. CmdLineParse writes the defaults if asked, then walks the arguments once, passing values
 * through ConvertArgument. The first bad argument ends the walk with a logged message and
 * CmdLineError, and values stored before it stay stored. CmdLineUsage prints the same tables as
 * help text.
 */
#include "console/CommandLine.h"

#include "platform/WholeNumber.h"
#include "varnel/VarnelLog.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

i32 parserDebugLevel = 0;

// The program's base name: past the last ':', '\' and '/', cut at the first '.'.
const char* BaseProgramName(const char* path) {
    // The returned pointer refers to this static string: it outlives the call, but the next call
    // overwrites it.
    static std::string name;
    const char* p = path;
    // Each search starts from what the previous one left: "C:\tools\run.exe" becomes
    // "\tools\run.exe", then "run.exe", and the cut below leaves "run".
    for (const char separator : {':', '\\', '/'}) {
        if (const char* s = strrchr(p, separator)) p = s + 1;
    }
    name.assign(p);
    const size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    return name.c_str();
}

// Why an argument was not taken, for the line that follows the parser's own.
enum class ConversionProblem { None, NotANumber, OutOfRange };

// True for an empty rest as well; only spaces and tabs count as blanks.
bool OnlyBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return *p == 0;
}

// Converts `text` as `format` does with one value: leading and trailing blanks are skipped, and
// the whole rest must be the number ("12x" and "1e" are refused, as is a value outside the 32-bit
// range or a float that is not finite). A float may end in "f" as in C ("0.0f" is 0.0).
bool ConvertArgument(const char* format, const char* text, void* storage, ConversionProblem* problem = nullptr) {
    // Set first so that each plain refusal below reports it; the range checks and the successes
    // overwrite it. A refused number leaves the storage untouched.
    if (problem) *problem = ConversionProblem::NotANumber;
    if (!format || !text || !storage) return false;
    // Stores the pointer, not a copy, so the text has to live as long as the stored value is used.
    if (strcmp(format, "%s") == 0) {
        *static_cast<const char**>(storage) = text;
        if (problem) *problem = ConversionProblem::None;
        return true;
    }
    char* end = nullptr;
    if (strcmp(format, "%d") == 0) {
        i64 v = 0;
        const platform::WholeNumberText read = platform::ReadWholeNumber(text, INT_MIN, INT_MAX, &v);
        if (read != platform::WholeNumberText::Number) {
            if (problem && read == platform::WholeNumberText::OutOfRange) *problem = ConversionProblem::OutOfRange;
            return false;
        }
        *static_cast<i32*>(storage) = i32(v);
        if (problem) *problem = ConversionProblem::None;
        return true;
    }
    if (strcmp(format, "%f") == 0) {
        const float v = strtof(text, &end);
        if (end == text) return false;
        // Steps over one suffix letter, so "2.5f" passes while "2.5ff" still has a rest and is
        // refused.
        if (*end == 'f' || *end == 'F') ++end;
        // "1e99" overflows to infinity with nothing left over and counts as OutOfRange, as do
        // "inf" and "nan"; "1e" leaves its "e" behind and stays NotANumber.
        if (!OnlyBlanks(end) || !std::isfinite(v)) {
            if (problem && OnlyBlanks(end)) *problem = ConversionProblem::OutOfRange;
            return false;
        }
        *static_cast<f32*>(storage) = v;
        if (problem) *problem = ConversionProblem::None;
        return true;
    }
    return false;  // no other conversions: a table row with one is refused, never guessed
}

// The line after "wrong argument format for switch ...": what the switch takes and what it got.
void LogConversionProblem(const char* prefix, const SCmdLineSwitch* row, const char* text, ConversionProblem problem) {
    // Needs a row with a format; CmdLineParse calls this only for switches that take a value.
    const bool whole = strcmp(row->format, "%d") == 0;
    if (problem == ConversionProblem::OutOfRange && whole)
        LogMessage(LogNormal, 0, "%s%s takes a whole number from %d to %d: \"%s\" is out of that range", prefix,
                   row->name, INT_MIN, INT_MAX, text);
    else if (problem == ConversionProblem::OutOfRange)
        LogMessage(LogNormal, 0, "%s%s takes a finite number: \"%s\" is not one", prefix, row->name, text);
    else
        LogMessage(LogNormal, 0, "%s%s takes %s: \"%s\" is not one", prefix, row->name,
                   whole ? "a whole number" : "a number", text);
}

// The match is exact and case-sensitive, and the first of two rows with the same name wins.
const SCmdLineSwitch* FindSwitch(const SCmdLineSwitch* switches, const char* name) {
    if (!switches) return nullptr;
    for (const SCmdLineSwitch* row = switches; row->name; ++row)
        if (strcmp(row->name, name) == 0) return row;
    return nullptr;
}

// Stores argv indexes closed by -1, which no argument can have: arguments 3 and 4 give {3, 4, -1},
// none give {-1}. The list comes from malloc and is not freed here, so it passes to the holder of
// the row's storage.
void HandOverCollected(const SCmdLinePositional* row, const std::vector<int>& indexes) {
    int* list = static_cast<int*>(malloc(sizeof(int) * (indexes.size() + 1)));
    if (!list) {
        LogMessage(LogFatal, 0, "Command line parser: memory allocation error");
        return;
    }
    for (size_t k = 0; k < indexes.size(); ++k) list[k] = indexes[k];
    list[indexes.size()] = -1;
    *static_cast<int**>(row->storage) = list;
}

}  // namespace

void CmdLineInit(i32 debugLevel) {
    parserDebugLevel = debugLevel;
    if (debugLevel > 0) {
        printf("CmdLineInit: debugLevel=%d\n", debugLevel);
        fflush(stdout);
    }
}

i32 CmdLineParse(int argc, char** argv, const SCmdLinePositional* positional, const SCmdLineSwitch* switches,
                 bool applyDefaults, const char** programName) {
    int first = 0;
    const char* prefix = "";
    // With a program name, argv[0] is skipped and switches start with "-". Without one, parsing
    // starts at argv[0] and the empty prefix makes each argument a switch name, so "n 5" stands
    // for "-n 5" and no positional can be given.
    if (programName) {
        if (argc > 0 && argv && argv[0]) *programName = BaseProgramName(argv[0]);
        first = 1;
        prefix = "-";
    }
    const size_t prefixLength = strlen(prefix);

    // Without applyDefaults, values and given flags from an earlier call survive, so a second
    // argument list can be laid over the first.
    if (applyDefaults && switches) {
        for (const SCmdLineSwitch* row = switches; row->name; ++row) {
            if (!row->storage) continue;
            if (row->givenFlag) *row->givenFlag = 0;
            // A row without a format is a plain bool switch and starts as false; a value switch
            // without default text keeps what its storage held.
            if (!row->format) {
                *static_cast<bool*>(row->storage) = false;
            } else if (row->defaultText && !ConvertArgument(row->format, row->defaultText, row->storage)) {
                LogMessage(LogNormal, 0, "wrong argument format for switch %s%s", prefix, row->name);
                return CmdLineError;
            }
        }
    }

    const SCmdLinePositional* nextPositional = positional;
    const SCmdLinePositional* collecting = nullptr;
    std::vector<int> collected;
    for (int i = first; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg) continue;
        // Anything starting with the prefix is looked up as a switch, so a negative number cannot
        // be a positional argument.
        if (prefixLength > 0 && strncmp(arg, prefix, prefixLength) != 0) {
            if (collecting) {
                if (int(collected.size()) >= kMaxCollectedArguments) {
                    LogMessage(LogNormal, 0, "argument list is too long (%s)", collecting->name);
                    return CmdLineError;
                }
                collected.push_back(i);
                continue;
            }
            if (!nextPositional || !nextPositional->storage) {
                LogMessage(LogNormal, 0, "too many arguments");
                return CmdLineError;
            }
            // A row without a format takes this and all later positional arguments, while switches
            // between them still work. nextPositional stays on it, so rows after it are never
            // reached.
            if (!nextPositional->format) {
                collecting = nextPositional;
                collected.push_back(i);
                continue;
            }
            if (!ConvertArgument(nextPositional->format, arg, nextPositional->storage)) {
                LogMessage(LogNormal, 0, "argument format error for %s", nextPositional->name);
                return CmdLineError;
            }
            ++nextPositional;
            continue;
        }
        const char* name = arg + prefixLength;
        const SCmdLineSwitch* row = FindSwitch(switches, name);
        if (!row) {
            LogMessage(LogNormal, 0, "unrecognized switch: %s", arg);
            return CmdLineError;
        }
        // A switch without storage asks for help and ends parsing at once, before later arguments
        // are checked or a collected list is handed over.
        if (!row->storage) return CmdLineHelp;
        if (row->format) {
            if (i + 1 >= argc || !argv[i + 1]) {
                LogMessage(LogNormal, 0, "no argument for switch %s%s", prefix, row->name);
                return CmdLineError;
            }
            ConversionProblem problem = ConversionProblem::None;
            // The value is taken whatever it starts with, so "-n -5" reads -5. The increment keeps
            // the loop from seeing it again as a switch.
            const char* text = argv[++i];
            if (!ConvertArgument(row->format, text, row->storage, &problem)) {
                LogMessage(LogNormal, 0, "wrong argument format for switch %s%s", prefix, row->name);
                LogConversionProblem(prefix, row, text, problem);
                return CmdLineError;
            }
        } else {
            *static_cast<bool*>(row->storage) = true;
        }
        // Set only after the value converted; it tells a given value from an equal default. A
        // repeated switch overwrites the earlier value.
        if (row->givenFlag) *row->givenFlag = 1;
    }

    // A collecting row is optional: reached without arguments it gets an empty list.
    if (!collecting && nextPositional && nextPositional->storage && !nextPositional->format)
        collecting = nextPositional;
    if (collecting) {
        HandOverCollected(collecting, collected);
        return CmdLineOk;
    }
    // Rows with a format are required, so the first one left unfilled is an error.
    if (nextPositional && nextPositional->storage) {
        LogMessage(LogNormal, 0, "missing argument %s", nextPositional->name);
        return CmdLineError;
    }
    return CmdLineOk;
}

void CmdLineUsage(const char* programName, const SCmdLinePositional* positional, const SCmdLineSwitch* switches,
                  FILE* out) {
    if (!out) return;
    const char* prefix = programName || positional ? "-" : "";
    fprintf(out, "\n");
    fprintf(out, "Usage: %s", programName ? programName : "");
    fprintf(out, " %sSwitches", prefix);
    if (positional)
        for (const SCmdLinePositional* row = positional; row->storage; ++row) fprintf(out, " %s", row->name);
    fprintf(out, "\n");

    int width = 0;
    if (switches) {
        for (const SCmdLineSwitch* row = switches; row->name; ++row) {
            // The 4 is the length of " <x>": a switch "out" with a value needs 7 columns.
            const int w = int(strlen(row->name)) + (row->storage && row->format ? 4 : 0);
            if (w > width) width = w;
        }
    }
    const int prefixWidth = int(strlen(prefix));
    if (switches) {
        for (const SCmdLineSwitch* row = switches; row->name; ++row) {
            // Hidden rows are left out here only; the parser still accepts them.
            if (!row->shown) continue;
            fprintf(out, "%9s %s%s%-*s   ", row == switches ? "Switches:" : "", prefix, row->name,
                    width - int(strlen(row->name)), row->format ? " <x>" : "");
            const std::string help = row->help ? row->help : "";
            size_t start = 0;
            // Runs at least once, so a row without help still gets its line.
            for (bool firstLine = true;; firstLine = false) {
                const size_t end = help.find('\n', start);
                const std::string line = help.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (firstLine) {
                    fputs(line.c_str(), out);
                } else {
                    // Indents by the switch column's width, so later help lines start under the
                    // first. A line holding just "\b" prints as empty.
                    fprintf(out, "\n%9s %*s   %s", "", prefixWidth + width, "", line == "\b" ? "" : line.c_str());
                }
                if (end == std::string::npos) break;
                start = end + 1;
            }
            if (row->storage && row->defaultText) fprintf(out, " (default: %s)", row->defaultText);
            fprintf(out, "\n");
        }
    }
    fprintf(out, "\n");
}
