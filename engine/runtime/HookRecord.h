#pragma once
// The form of an upward record: the functions through which a layer of the engine reaches the
// layers above it, each entry filled by the installer of one of them when the engine library (or
// its display part) loads. A record is declared once, as a list of its entries in the header of the
// layer that calls through it, one line per entry (the lines joined by backslashes):
//
//     #define BRENMOOR_EXAMPLE_HOOKS(ENTRY)
//         /* what the entry is for */
//         ENTRY(entry, filledBy, startValue, ReturnType, (parameters))
//         ...
//
// From that one list come the record's members (BRENMOOR_HOOK_MEMBERS), its start values
// (BRENMOOR_HOOK_START_VALUES), the check that the record holds nothing but its list
// (BRENMOOR_HOOK_RECORD_CHECK: an entry added beside the list does not compile), and in
// engine/library/EngineHooks.cpp the table of the loaded library with its completeness check (an
// entry that no installer fills fails the engine's build, which loads each build's table).
//
// filledBy names the layer whose installer fills the entry: circuit, control, console, NeuroDraw,
// visualisation, frontend, windowSystem (the Qt front end where the engine has it, else the
// record's own headless entry), or own (the record's own default, which a layer may replace).
#include <cstddef>

/// A record's member for an entry of its list.
#define BRENMOOR_HOOK_MEMBER(entry, filledBy, start, Return, parameters) Return(*entry) parameters;
/// The same, initialised with the entry's start value (a record with members of its own).
#define BRENMOOR_HOOK_MEMBER_STARTING(entry, filledBy, start, Return, parameters) Return(*entry) parameters = start;
/// An entry's start value in the record's initialiser.
#define BRENMOOR_HOOK_START(entry, filledBy, start, Return, parameters) start,
/// One for each entry.
#define BRENMOOR_HOOK_ONE(entry, filledBy, start, Return, parameters) +1

/// The members of a record from its list.
#define BRENMOOR_HOOK_MEMBERS(LIST) LIST(BRENMOOR_HOOK_MEMBER)
/// The start values of a record from its list, as an initialiser: Record{BRENMOOR_HOOK_START_VALUES(LIST)}.
#define BRENMOOR_HOOK_START_VALUES(LIST) LIST(BRENMOOR_HOOK_START)
/// The number of entries of a list.
#define BRENMOOR_HOOK_COUNT(LIST) (0 LIST(BRENMOOR_HOOK_ONE))

/// A record made of its list alone: as large as its entries, so that a function pointer added
/// beside the list (and so outside the table and its check) does not compile.
#define BRENMOOR_HOOK_RECORD_CHECK(Record, LIST)                                    \
    static_assert(sizeof(Record) == BRENMOOR_HOOK_COUNT(LIST) * sizeof(void (*)()), \
                  #Record " holds an entry that is not in " #LIST)

/// A record whose list follows members of its own (data the layers above fill): the list's
/// entries are its last members, from `FirstEntry` on, so that nothing is added after them.
#define BRENMOOR_HOOK_RECORD_TAIL_CHECK(Record, FirstEntry, LIST)                                                  \
    static_assert(sizeof(Record) == offsetof(Record, FirstEntry) + BRENMOOR_HOOK_COUNT(LIST) * sizeof(void (*)()), \
                  #Record " holds an entry after " #LIST)
