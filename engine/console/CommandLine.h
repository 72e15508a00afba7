#pragma once
// A small table-driven command-line parser: each row of a switch table says where a switch's value
// goes, how its argument is converted, its default, whether its presence is recorded and its help
// text; the same table prints the usage.
#include "varnel/VarnelTypes.h"

#include <cstdio>

/// One row of a switch table. A row with a null `name` ends the table.
struct SCmdLineSwitch {
    const char* name;         ///< the switch without its prefix
    void* storage;            ///< where the value goes; null marks the help switch
    const char* format;       ///< "%s" (keeps a pointer to the text), "%d" (i32), "%f" (f32); null for a flag (bool)
    const char* defaultText;  ///< converted into `storage` by the defaults pass; null for none
    i32* givenFlag;           ///< 1 when the switch appears, 0 after the defaults pass; null for none
    const char* help;         ///< help text, lines separated by "\n"
    i32 shown;                ///< 1 when the usage lists the switch
};

/// One positional parameter. A row with a null `storage` ends the table. A row with a null
/// `format` collects every remaining positional argument: its storage (int**) receives a new
/// array of their argument indexes ended by -1.
struct SCmdLinePositional {
    void* storage;       ///< where the value goes
    const char* format;  ///< as for switches; null for the collecting row
    const char* name;    ///< the name in the usage and in error lines
};

/// Results of CmdLineParse.
enum CmdLineResult : i32 {
    CmdLineOk = 0,
    CmdLineHelp = 1,   ///< the help switch was reached
    CmdLineError = 2,  ///< one line at level 1 said why
};

/// Most indexes a collecting positional row records.
inline constexpr int kMaxCollectedArguments = 16383;

/// Sets the parser's debug level; above 0 it says so on standard output.
void CmdLineInit(i32 debugLevel);

/// Parses `argv`. With `programName`, argv[0] is the program (its base name without folders and
/// extension is returned there, in storage of the parser) and switches start with "-"; without
/// it every argument is a switch name. With `applyDefaults` every row first gets its default.
/// Every error logs one line at level 1 and returns at once; what was stored before stays.
i32 CmdLineParse(int argc, char** argv, const SCmdLinePositional* positional, const SCmdLineSwitch* switches,
                 bool applyDefaults, const char** programName);

/// Prints the usage text of the tables to `out`.
void CmdLineUsage(const char* programName, const SCmdLinePositional* positional, const SCmdLineSwitch* switches,
                  FILE* out);
