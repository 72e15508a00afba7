/*
 * Turns the text of XML elements into typed values, either through option tables or through
 * single-element readers. ParseOptionSections walks the tables and calls ProjectParser for each
 * option, which finds the element, converts its text, applies default and range, and writes the
 * field at the option's offset. The number readers share WholeNumber and RealNumber, which report
 * a bad text through BadNumber. That needs the file name LoadXmlFile stored for the document, so a
 * document loaded another way is reported by line only. The name map is guarded by a mutex, the
 * bad-number count is atomic, and the held message is per thread.
 */
#include "NeuroProject/OptionParser.h"

#include "runtime/HomeFile.h"
#include "platform/WholeNumber.h"
#include "varnel/VarnelExports.h"

#include <tinyxml2.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// An element "has text" when its first child is a non-empty text node (an empty CDATA
// section counts as no text, like an empty element).
const char* ElementText(const XMLElement* element) {
    const char* text = element ? element->GetText() : nullptr;
    return text && text[0] != '\0' ? text : nullptr;
}

// Looks only at the first child of that name; a later sibling with the same name is not tried when
// the first is empty.
const char* ChildText(const XMLElement* parent, const char* name) {
    return parent && name ? ElementText(parent->FirstChildElement(name)) : nullptr;
}

// `out` must have room for maxLength + 1 bytes. Filling them all with zero first is what
// terminates the text: with maxLength 260, a text of 300 characters fills bytes 0 to 259 and byte
// 260 stays 0.
void CopyText(const char* text, char* out, size_t maxLength) {
    memset(out, 0, maxLength + 1);
    const size_t length = strlen(text);
    if (length > maxLength) LogMessage(LogWarning, 0, "Configuration option string truncated during parsing!");
    memcpy(out, text, length < maxLength ? length : maxLength);
}

// Relies on the four integer codes being consecutive, 1 to 4. OptionBool lies outside, so it gets
// neither the integer range nor StoreInteger.
bool IsIntegerType(u32 type) { return type >= OptionSmallInt && type <= OptionLongInt; }

// ---- Files and the numbers in them ------------------------------------------------------------

/// The full paths of the documents LoadXmlFile loaded; an entry counts only while its document
/// still points at it (a document made later at the same address does not).
std::mutex xmlNamesLock;
// The caller must hold xmlNamesLock while using the map. The map is never destroyed, so it can
// still be used while other statics are being torn down at exit.
std::map<const XMLDocument*, std::string>& XmlNames() {
    static auto* names = new std::map<const XMLDocument*, std::string>();
    return *names;
}

std::atomic<u32> badNumbers{0};
thread_local bool holdBadNumberLines = false;  // ParseOptionSections says them in its own message
thread_local std::string heldBadNumberLine;

bool OnlyBlanksFrom(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return *p == 0;
}

// The count goes up whether the line is logged now or held. Only one line is held per thread, so a
// second bad number before the holder collects it would replace the first.
void BadNumber(const XMLElement* element, const char* text, bool whole) {
    badNumbers.fetch_add(1);
    const std::string line = XmlPlace(element) + ": <" + (element && element->Name() ? element->Name() : "?") + "> \"" +
                             text + "\" is not " + (whole ? "a whole number" : "a number");
    if (holdBadNumberLines) {
        heldBadNumberLine = line;
        return;
    }
    LogMessage(LogError, 0, "%s", line.c_str());
}

/// The whole number of an element's text, held to the i64 range; false (logged) when it is none.
bool WholeNumber(const XMLElement* element, const char* text, i64* out) {
    if (platform::ReadWholeNumber(text, INT64_MIN, INT64_MAX, out) != platform::WholeNumberText::Number) {
        BadNumber(element, text, true);
        return false;
    }
    return true;
}

/// The number of an element's text (as the C library reads it, "inf" and "nan" too, which the
/// options' ranges and defaults take care of); false (logged) when the text is more or no number.
bool RealNumber(const XMLElement* element, const char* text, double* out) {
    char* end = nullptr;
    const double v = strtod(text, &end);
    // strtod stops at the first character it cannot use, so the rest must be blank. "2.5 " is
    // accepted as 2.5; "1e" is read as 1 with "e" left over and is refused; "ninety" leaves `end`
    // at the start and is refused too.
    if (end == text || !OnlyBlanksFrom(end)) {
        BadNumber(element, text, false);
        return false;
    }
    *out = v;
    return true;
}

i64 Held(i64 v, i64 lo, i64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// The casts keep only the low bits and check nothing: 300 stored as OptionSmallInt would become
// 44. A table entry's range therefore has to fit its stored type.
void StoreInteger(u32 type, i64 v, void* destination) {
    switch (type) {
        case OptionSmallInt: *static_cast<u8*>(destination) = u8(v); break;
        case OptionShortInt: *static_cast<u16*>(destination) = u16(v); break;
        case OptionInt: *static_cast<i32*>(destination) = i32(v); break;
        case OptionLongInt: *static_cast<u64*>(destination) = u64(v); break;
        default: break;
    }
}

}  // namespace

int LoadXmlFile(XMLDocument& document, const char* path, std::string* problem) {
    if (!path) path = "";
    // Cleared so that an error left by some earlier call cannot be reported as the reason for this
    // load's failure.
    errno = 0;
    const tinyxml2::XMLError error = document.LoadFile(path);
    // Taken at once, since the calls below may change errno before the message is built.
    const int openErrno = errno;
    const std::string full = FullPath(path);
    {
        std::lock_guard<std::mutex> guard(xmlNamesLock);
        // Done for failed loads as well. Loading again into the same document overwrites its name.
        // The address of the map's string serves as the document's mark, which works because
        // std::map does not move its entries when others are added.
        std::string& name = XmlNames()[&document];
        name = full;
        document.SetUserData(&name);
    }
    if (error == tinyxml2::XML_SUCCESS || !problem) return error;
    if (error == tinyxml2::XML_ERROR_FILE_NOT_FOUND || error == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED ||
        error == tinyxml2::XML_ERROR_FILE_READ_ERROR) {
        *problem = "Cannot open " + full + ": " + strerror(openErrno ? openErrno : ENOENT);
        return error;
    }
    // The reader's text is "Error=NAME ErrorID=n (0xn) Line number=n: what", of which the part
    // after the line says what it met.
    std::string what = document.ErrorStr() ? document.ErrorStr() : "";
    // When the reader gives no detail after the line number, `what` ends up empty and the message
    // carries only the error's name.
    const size_t colon = what.find(": ");
    what = colon == std::string::npos ? std::string() : what.substr(colon + 2);
    *problem = full + ", line " + std::to_string(document.ErrorLineNum()) + ": the XML is not well formed (" +
               document.ErrorName() + (what.empty() ? "" : ": " + what) + ")";
    return error;
}

std::string XmlPlace(const XMLElement* element) {
    const std::string line = "line " + std::to_string(element ? element->GetLineNum() : 0);
    const XMLDocument* document = element ? element->GetDocument() : nullptr;
    if (!document) return line;
    std::lock_guard<std::mutex> guard(xmlNamesLock);
    const auto found = XmlNames().find(document);
    // The map is keyed by address and its entries are not removed, so finding the address is not
    // enough: the document must also carry the mark that LoadXmlFile set on it.
    if (found == XmlNames().end() || document->GetUserData() != &found->second) return line;
    return found->second + ", " + line;
}

// Reading and resetting are one atomic step, so a bad number counted by another thread falls into
// this answer or the next and is not lost.
u32 TakeBadNumberCount() { return badNumbers.exchange(0); }

// Works in three steps: convert the text, apply default and range, then store. Integers wait in
// `v` until the last step, while the other types are written as they are read. The result says
// whether the value was read, so it is false even when a default has just been stored.
bool ProjectParser(const XMLDocument* document, const XMLElement* section, const SProjectOption* option,
                   void* destination, SubsectionCallback callback, void* callbackValue) {
    if (!option) return false;
    // Without its section element an option is looked for directly under the root element.
    const XMLElement* container = section ? section : (document ? document->FirstChildElement() : nullptr);

    bool found = false;
    i64 v = 0;
    if (!container) {
        // Only a warning: `found` stays false and the default below still applies if the option
        // has one.
        LogMessage(LogWarning, 0, "ProjectLoader: unable to find option %s", option->name);
    } else {
        const XMLElement* element = container->FirstChildElement(option->name);
        const char* text = ElementText(element);
        switch (option->type) {
            case OptionBool:
                if (text && WholeNumber(element, text, &v)) {
                    *static_cast<u8*>(destination) = v != 0 ? 1 : 0;
                    found = true;
                }
                break;
            case OptionSmallInt:
            case OptionShortInt:
            case OptionInt:
            case OptionLongInt:
                // Held to the i32 range first, as the C library's conversion has it.
                if (text && WholeNumber(element, text, &v)) {
                    // This holds for OptionLongInt too: 5000000000 becomes 2147483647 before the
                    // option's own range is applied.
                    v = Held(v, INT32_MIN, INT32_MAX);
                    found = true;
                }
                break;
            case OptionReal: {
                double real = 0.0;
                if (text && RealNumber(element, text, &real)) {
                    *static_cast<f32*>(destination) = f32(real);
                    found = true;
                }
                break;
            }
            case OptionPath:
                if (text) {
                    CopyText(text, static_cast<char*>(destination), kMaxOptionPath);
                    found = true;
                }
                break;
            case OptionString:
                if (text) {
                    *static_cast<std::string*>(destination) = text;
                    found = true;
                }
                break;
            case OptionGuid:
                found = ReadGuid(element, static_cast<u8*>(destination));
                break;
            case OptionSubsection:
                if (callback) {
                    // The callback is called even when the element is absent, with a null
                    // `element`, and decides itself whether that is acceptable.
                    const SSubsectionRecord record{callbackValue, option, element, document};
                    found = callback(&record);
                } else {
                    // With no handler the sub-section counts as read, so a required one does not
                    // stop the parse.
                    found = true;
                }
                break;
            default:
                LogMessage(LogError, 0, "ProjectParser: internal error");
                return false;
        }
    }

    // Only booleans, integers and reals have defaults. A missing path, string or identifier leaves
    // its field as it was, even with hasDefault set. Without hasDefault the option's range is not
    // applied either.
    if (option->hasDefault) {
        if (option->type == OptionBool && !found) {
            *static_cast<u8*>(destination) = option->boolDefault;
        } else if (IsIntegerType(option->type)) {
            if (!found) {
                v = i64(option->intDefault);
            } else {
                // Signed comparison: a negative text must clamp to the minimum, not wrap to the maximum.
                const i64 lo = i64(option->intMin), hi = i64(option->intMax);
                if (v < lo) v = lo;
                if (v > hi) v = hi;
            }
            // Runs after the range and on defaults too. Clearing the low six bits rounds down: 100
            // becomes 64, 130 becomes 128, and 128 stays without a message.
            if ((option->flags & kOptionRound64) && (v & 63) != 0) {
                v = i64(u64(v) & ~u64(63));
                LogMessage(LogNormal, 0, "Project option '%s' rounded to %u", option->name, unsigned(v));
            }
        } else if (option->type == OptionReal) {
            f32& value = *static_cast<f32*>(destination);
            // A NaN passes both range tests; it would travel into the network as a parameter.
            if (!found || std::isnan(value)) {
                value = option->floatDefault;
            } else {
                if (value < option->floatMin) value = option->floatMin;
                if (value > option->floatMax) value = option->floatMax;
            }
        }
    }
    // A required integer that was not read leaves its destination untouched.
    if (IsIntegerType(option->type) && (found || option->hasDefault)) StoreInteger(option->type, v, destination);
    return found;
}

// Stops at the first option that fails; the fields read before it have already been written to
// `target`.
bool ParseOptionSections(const XMLDocument* document, const XMLElement* sectionParent,
                         const SProjectSection* sections, SProjectParams* target, SubsectionCallback callback,
                         void* callbackValue, u8 failureLevel) {
    if (!sections || !target) return false;
    for (const SProjectSection* section = sections; section->name[0] != '\0'; ++section) {
        for (const SProjectOption* option = section->options; option && option->name[0] != '\0'; ++option) {
            const XMLElement* sectionElement = nullptr;
            // A missing section element stays null, and ProjectParser then looks for the option
            // directly under the document's root element.
            if (sectionParent) {
                sectionElement = sectionParent->FirstChildElement(section->name);
            } else if (document) {
                sectionElement = document->FirstChildElement(section->name);
            }
            // The offset is trusted as it stands: `field` must name a member of exactly the type
            // the option stores, as ProjectParser casts the pointer by option type.
            void* destination = reinterpret_cast<u8*>(target) + option->field;
            // A value that is no number fails the option even where a default would stand in:
            // the message says which and where, after the parser's own line.
            const bool plain = option->type != OptionSubsection;
            // Lines are not held for sub-sections, whose handlers may read many values; each bad
            // one is then logged as it is met.
            holdBadNumberLines = plain;
            heldBadNumberLine.clear();
            const bool read = ProjectParser(document, sectionElement, option, destination, callback, callbackValue);
            holdBadNumberLines = false;
            const std::string bad = plain ? std::exchange(heldBadNumberLine, std::string()) : std::string();
            // Two separate causes: a required option that was not read, or any plain option whose
            // text was no number. An optional element that is simply missing passes with its
            // default, but one holding "3276x8" fails.
            if ((!option->hasDefault && !read) || !bad.empty()) {
                LogMessage(failureLevel, 0,
                           "OptionParser:  Unrecoverable error while parsing project configuration data parameter "
                           "%s.  Please ensure that the parameter is defined and valid%s%s",
                           option->name, bad.empty() ? "" : "\n", bad.c_str());
                return false;
            }
        }
    }
    return true;
}

// No range is applied here, so "inf" and "nan" reach the caller as they are.
bool ReadFloat(const XMLElement* element, f32& out) {
    const char* text = ElementText(element);
    double v = 0.0;
    if (!text || !RealNumber(element, text, &v)) return false;
    out = f32(v);
    return true;
}

bool ReadChildFloat(const XMLElement* parent, const char* name, f32& out) {
    return ReadFloat(parent && name ? parent->FirstChildElement(name) : nullptr, out);
}

bool ReadChildShort(const XMLElement* parent, const char* name, i16& out) {
    const char* text = ChildText(parent, name);
    i64 v = 0;
    if (!text || !WholeNumber(parent->FirstChildElement(name), text, &v)) return false;
    out = i16(Held(v, INT32_MIN, INT32_MAX));
    return true;
}

bool ReadChildInt(const XMLElement* parent, const char* name, i32& out) {
    const char* text = ChildText(parent, name);
    i64 v = 0;
    if (!text || !WholeNumber(parent->FirstChildElement(name), text, &v)) return false;
    out = i32(Held(v, INT32_MIN, INT32_MAX));
    return true;
}

bool ReadChildBool(const XMLElement* parent, const char* name, u8& out) {
    const char* text = ChildText(parent, name);
    i64 v = 0;
    if (!text || !WholeNumber(parent->FirstChildElement(name), text, &v)) return false;
    out = v != 0 ? 1 : 0;
    return true;
}

bool ReadChildLayer(const XMLElement* parent, const char* name, u8& out, bool forceZero) {
    if (forceZero) {
        out = 0;
        return true;
    }
    const char* text = ChildText(parent, name);
    i64 layer = 0;
    if (!text || !WholeNumber(parent->FirstChildElement(name), text, &layer)) return false;
    // Layer 1 is stored as 0 and layer 6 as 5. A 0 or 7 is refused with `out` unchanged, and since
    // it is a proper number it is neither logged nor counted as a bad one.
    if (layer < 1 || layer > 6) return false;
    out = u8(layer - 1);
    return true;
}

bool ReadChildString(const XMLElement* parent, const char* name, std::string& out) {
    const char* text = ChildText(parent, name);
    if (!text) return false;
    out = text;
    return true;
}

bool ReadText(const XMLElement* element, char* out, size_t maxLength) {
    const char* text = ElementText(element);
    if (!text || !out) return false;
    CopyText(text, out, maxLength);
    return true;
}

bool ReadGuid(const XMLElement* element, u8 out[16]) {
    const char* text = ElementText(element);
    if (!text || !out) return false;
    // Parsed into a local copy so that a text failing part-way cannot leave half an identifier in
    // `out`.
    u8 id[16] = {};
    if (__parse_uuid(text, id) == 0) return false;
    memcpy(out, id, 16);
    return true;
}

bool ReadChildGuid(const XMLElement* parent, const char* name, u8 out[16]) {
    return ReadGuid(parent && name ? parent->FirstChildElement(name) : nullptr, out);
}

// True means only that a text was there. A caller that needs a known word must also compare `out`
// with kEnumUnknown. Unlike most readers here, it overwrites `out` when the child is missing.
bool ReadChildEnum(const XMLElement* parent, const char* name, const EnumNameEntry* table, u8& out) {
    const char* text = ChildText(parent, name);
    if (!text) {
        out = kEnumUnknown;
        return false;
    }
    out = FindEnumCode(text, table);
    return true;
}

bool ReadAttributeEnum(const XMLElement* element, const char* attribute, const EnumNameEntry* table, u8& out) {
    if (!element || !attribute) return false;
    return FindEnumCode(element->Attribute(attribute), table, &out);
}

// Matches anywhere in the name, so the part "Type" accepts both "NeuronType" and "TypeList"; an
// empty part accepts every named element.
bool NameContains(const XMLElement* element, const char* part) {
    if (!element || !part) return false;
    const char* name = element->Name();
    return name && strstr(name, part) != nullptr;
}
