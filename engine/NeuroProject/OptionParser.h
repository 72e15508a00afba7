#pragma once
// The table-driven option parser of the project, neuron library and anatomy files, and the
// typed element readers that the hand-written readers of the other files share.
//
// Every option is one constant SProjectOption: its element, value type, range, default and the
// byte offset of its field in SProjectParams. Options that stand for whole sub-trees are handed
// to a callback (the project's sub-section handler).
#include "NeuronEnums.h"
#include "NeuroProject/ProjectParams.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelTypes.h"

#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

/// Value type of an option.
enum OptionType : u32 {
    OptionBool = 0,        ///< atoi, non-zero is true (the word "true" reads as false); stored u8
    OptionSmallInt = 1,    ///< atoi, stored u8
    OptionShortInt = 2,    ///< atoi, stored u16
    OptionInt = 3,         ///< atoi, stored i32
    OptionLongInt = 4,     ///< atoi, stored u64
    OptionReal = 5,        ///< atof narrowed, stored f32
    OptionPath = 6,        ///< text, stored char[261] (at most 260 characters)
    OptionString = 7,      ///< text, stored std::string
    OptionGuid = 8,        ///< identifier text form, stored as 16 bytes
    OptionSubsection = 255 ///< handed to the sub-section callback, stores nothing
};

/// Integer options: round the value down to a multiple of 64.
inline constexpr u32 kOptionRound64 = 0x80000000u;

/// Sub-section codes, kept in `flags` of a sub-section option.
enum SubsectionKind : u32 {
    SubsectionBaseNeuronTypes = 1,
    SubsectionNeuronModels = 2,
    SubsectionCellAllocations = 3,
    SubsectionCortexLayerHeights = 4,
    SubsectionSynParamOverride = 5,
    SubsectionSynapseLibrary = 6,
};

/// One option of a section table.
struct SProjectOption {
    char name[261];    ///< element name of the option (child of the section element); empty closes a table
    u8 hasDefault;     ///< 1: may be missing, its default and range apply; 0: required
    u32 type;          ///< OptionType
    u32 flags;         ///< integers: kOptionRound64; sub-sections: the SubsectionKind
    u64 intMin;        ///< integer range, compared as signed numbers
    u64 intMax;        ///< integer range, compared as signed numbers
    u64 intDefault;    ///< integer default
    f32 floatMin;      ///< real range
    f32 floatMax;      ///< real range
    f32 floatDefault;  ///< real default
    u8 boolDefault;    ///< boolean default
    u32 field;         ///< byte offset of the destination in SProjectParams
};

/// One section: an element and its options.
struct SProjectSection {
    char name[256];                 ///< element name of the section; empty closes a table
    const SProjectOption* options;  ///< closed by an option with an empty name
};

/// What the parser hands to the sub-section callback.
struct SSubsectionRecord {
    void* callbackValue;                     ///< the caller's value (the project)
    const SProjectOption* option;            ///< the sub-section option
    const tinyxml2::XMLElement* element;     ///< the option's element, null when absent
    const tinyxml2::XMLDocument* document;   ///< the document being read
};
/// Handles one sub-section; its result is the option's result.
using SubsectionCallback = bool (*)(const SSubsectionRecord* record);

/// Reads one option into `destination` (the field of its type). The option's element is looked
/// up in `section`, or under the document's root element when `section` is null. Returns whether
/// the value was found (or the callback's / identifier parser's result).
bool ProjectParser(const tinyxml2::XMLDocument* document, const tinyxml2::XMLElement* section,
                   const SProjectOption* option, void* destination, SubsectionCallback callback, void* callbackValue);

/// Reads every option of every section of `sections` into `target`. Section elements are looked
/// up under `sectionParent`, or at the top of the document when it is null.
/// A required option that is missing (or whose sub-section handler fails) is reported at
/// `failureLevel`: LogFatal ends the process, as a project load expects; below that the parse
/// stops and returns false so that the caller decides.
bool ParseOptionSections(const tinyxml2::XMLDocument* document, const tinyxml2::XMLElement* sectionParent,
                         const SProjectSection* sections, SProjectParams* target, SubsectionCallback callback,
                         void* callbackValue, u8 failureLevel = LogFatal);

// The files: loaded with their names kept, so that a message about a value says where it is.

/// Loads the file `path` into `document` and keeps its full path for the messages about its
/// values (XmlPlace). When the load fails, `problem` (when given) gets the line that says why,
/// naming the file by its full path: "Cannot open /p/Project.xml: No such file or directory", or
/// "/p/Project.xml, line 12: the XML is not well formed (...)" with what the XML reader found.
/// Answers the reader's error code (tinyxml2::XMLError; 0 when the file loaded).
int LoadXmlFile(tinyxml2::XMLDocument& document, const char* path, std::string* problem = nullptr);

/// Where an element is, for messages: "<full path of its file>, line <n>" ("line <n>" for a
/// document that LoadXmlFile did not load).
std::string XmlPlace(const tinyxml2::XMLElement* element);

/// Values read as numbers whose text is no number ("3276x8", "ninety", "1e"): each is
/// logged (level 3) by the reader that met it as "<place>: <Name> "<text>" is not a number"
/// (or "not a whole number"), except in ParseOptionSections, which makes it part of its own
/// message, and counted. Answers the count since the last call and starts it again at 0.
u32 TakeBadNumberCount();

// Typed element readers. Each returns whether the element and its text were found; the output
// is written only then, unless said otherwise. Null elements read as missing; a text that is no
// number reads as missing too, and is logged and counted (TakeBadNumberCount).

/// The number of the text, narrowed to f32.
bool ReadFloat(const tinyxml2::XMLElement* element, f32& out);
bool ReadChildFloat(const tinyxml2::XMLElement* parent, const char* name, f32& out);
/// The whole number of the text (held to the type's range).
bool ReadChildShort(const tinyxml2::XMLElement* parent, const char* name, i16& out);
bool ReadChildInt(const tinyxml2::XMLElement* parent, const char* name, i32& out);
/// 1 when the whole number of the text is non-zero, else 0.
bool ReadChildBool(const tinyxml2::XMLElement* parent, const char* name, u8& out);
/// A cortical layer 1 to 6, stored 0 to 5; other values give false. With forceZero: 0 and true.
bool ReadChildLayer(const tinyxml2::XMLElement* parent, const char* name, u8& out, bool forceZero);
bool ReadChildString(const tinyxml2::XMLElement* parent, const char* name, std::string& out);
/// Zero-fills maxLength + 1 characters and copies at most maxLength; a longer text is cut with
/// a warning.
bool ReadText(const tinyxml2::XMLElement* element, char* out, size_t maxLength);
/// The 8-4-4-4-12 identifier text; false (and nothing written) when it does not parse.
bool ReadGuid(const tinyxml2::XMLElement* element, u8 out[16]);
bool ReadChildGuid(const tinyxml2::XMLElement* parent, const char* name, u8 out[16]);
/// Missing child or text: out = 255 and false. Else out = FindEnumCode of the text and true,
/// also for an unknown word.
bool ReadChildEnum(const tinyxml2::XMLElement* parent, const char* name, const EnumNameEntry* table, u8& out);
/// FindEnumCode of the attribute's value; true only when the code is not 255.
bool ReadAttributeEnum(const tinyxml2::XMLElement* element, const char* attribute, const EnumNameEntry* table,
                       u8& out);

/// List items are the children whose element name contains `part` (case-sensitive).
bool NameContains(const tinyxml2::XMLElement* element, const char* part);
