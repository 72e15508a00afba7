/*
 * Checks a command line against a table of option patterns, so that a program can stop on an
 * unknown option before it does its work. CheckProgramOptions walks the words, leaves plain values
 * alone, answers help and version requests itself and matches the rest with MatchesOptionPattern.
 * It returns -1 when the program should go on, otherwise the exit code to end with.
 */
#include "platform/ProgramUsage.h"

#include <BrenmoorVersion.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

/// A word that is a value, not an option: "-" alone, or a number such as "-5" or "-0.25".
bool IsNumberOrDash(const char* word) {
    if (word[1] == 0) return true;
    char* end = nullptr;
    // The whole word must parse: "-5" is a value, while "-5x" stops at the x and stays an option.
    strtod(word, &end);
    return end != word && *end == 0;
}

}  // namespace

const char* ProgramVersion() { return BRENMOOR_VERSION; }

const char* ProgramName(const char* argv0) {
    if (!argv0) return "";
    const char* slash = strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

bool MatchesOptionPattern(const char* pattern, const char* text) {
    // Iterative wildcard match with one back-track point, enough for '*' alone.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == *text) {
            ++pattern;
            ++text;
        } else if (star) {
            // Let the last '*' swallow one more character and retry: for "-*b" against "-abab",
            // the first b matches too early, and this retry reaches the final one.
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

int CheckProgramOptions(int argc, char* const* argv, const char* usage, std::initializer_list<ProgramOption> options) {
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (!word || word[0] != '-' || IsNumberOrDash(word)) continue;
        if (!strcmp(word, "-h") || !strcmp(word, "--help")) {
            fputs(usage, stdout);
            fflush(stdout);
            return kUsageHelpExit;
        }
        if (!strcmp(word, "--version")) {
            printf("%s (Brenmoor) %s\n", ProgramName(argv[0]), BRENMOOR_VERSION);
            fflush(stdout);
            return kUsageHelpExit;
        }
        const ProgramOption* known = nullptr;
        // The first match wins, so a specific name must stand before a wildcard that also covers
        // it.
        for (const ProgramOption& o : options)
            if (MatchesOptionPattern(o.name, word)) {
                known = &o;
                break;
            }
        if (!known) {
            fprintf(stderr, "%s: unknown option '%s'\n", ProgramName(argv[0]), word);
            fputs(usage, stderr);
            fflush(stderr);
            return kUsageErrorExit;
        }
        // Skips the option's values, so that one starting with '-' is not taken for an option.
        i += known->values;
    }
    return -1;
}

}  // namespace platform
