#include "NeuroProject/OptionParser.h"

#include "varnel/VarnelExports.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// An element "has text" when its first child is a non-empty text node (an empty CDATA
// section counts as no text, like an empty element).
const char* ElementText(const XMLElement* element) {
    const char* text = element ? element->GetText() : nullptr;
    return text && text[0] != '\0' ? text : nullptr;
}

const char* ChildText(const XMLElement* parent, const char* name) {
    return parent && name ? ElementText(parent->FirstChildElement(name)) : nullptr;
}

void CopyText(const char* text, char* out, size_t maxLength) {
    memset(out, 0, maxLength + 1);
    const size_t length = strlen(text);
    if (length > maxLength) LogMessage(LogWarning, 0, "Configuration option string truncated during parsing!");
    memcpy(out, text, length < maxLength ? length : maxLength);
}

bool IsIntegerType(u32 type) { return type >= OptionSmallInt && type <= OptionLongInt; }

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

bool ProjectParser(const XMLDocument* document, const XMLElement* section, const SProjectOption* option,
                   void* destination, SubsectionCallback callback, void* callbackValue) {
    if (!option) return false;
    // Without its section element an option is looked for directly under the root element.
    const XMLElement* container = section ? section : (document ? document->FirstChildElement() : nullptr);

    bool found = false;
    i64 v = 0;
    if (!container) {
        LogMessage(LogWarning, 0, "ProjectLoader: unable to find option %s", option->name);
    } else {
        const XMLElement* element = container->FirstChildElement(option->name);
        const char* text = ElementText(element);
        switch (option->type) {
            case OptionBool:
                if (text) {
                    *static_cast<u8*>(destination) = atoi(text) != 0 ? 1 : 0;
                    found = true;
                }
                break;
            case OptionSmallInt:
            case OptionShortInt:
            case OptionInt:
            case OptionLongInt:
                if (text) {
                    v = atoi(text);
                    found = true;
                }
                break;
            case OptionReal:
                if (text) {
                    *static_cast<f32*>(destination) = f32(atof(text));
                    found = true;
                }
                break;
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
                    const SSubsectionRecord record{callbackValue, option, element, document};
                    found = callback(&record);
                } else {
                    found = true;
                }
                break;
            default:
                LogMessage(LogError, 0, "ProjectParser: internal error");
                return false;
        }
    }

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
    if (IsIntegerType(option->type) && (found || option->hasDefault)) StoreInteger(option->type, v, destination);
    return found;
}

bool ParseOptionSections(const XMLDocument* document, const XMLElement* sectionParent,
                         const SProjectSection* sections, SProjectParams* target, SubsectionCallback callback,
                         void* callbackValue, u8 failureLevel) {
    if (!sections || !target) return false;
    for (const SProjectSection* section = sections; section->name[0] != '\0'; ++section) {
        for (const SProjectOption* option = section->options; option && option->name[0] != '\0'; ++option) {
            const XMLElement* sectionElement = nullptr;
            if (sectionParent) {
                sectionElement = sectionParent->FirstChildElement(section->name);
            } else if (document) {
                sectionElement = document->FirstChildElement(section->name);
            }
            void* destination = reinterpret_cast<u8*>(target) + option->field;
            const bool read = ProjectParser(document, sectionElement, option, destination, callback, callbackValue);
            if (!option->hasDefault && !read) {
                LogMessage(failureLevel, 0,
                           "OptionParser:  Unrecoverable error while parsing project configuration data parameter "
                           "%s.  Please ensure that the parameter is defined and valid",
                           option->name);
                return false;
            }
        }
    }
    return true;
}

bool ReadFloat(const XMLElement* element, f32& out) {
    const char* text = ElementText(element);
    if (!text) return false;
    out = f32(atof(text));
    return true;
}

bool ReadChildFloat(const XMLElement* parent, const char* name, f32& out) {
    return ReadFloat(parent && name ? parent->FirstChildElement(name) : nullptr, out);
}

bool ReadChildShort(const XMLElement* parent, const char* name, i16& out) {
    const char* text = ChildText(parent, name);
    if (!text) return false;
    out = i16(atoi(text));
    return true;
}

bool ReadChildInt(const XMLElement* parent, const char* name, i32& out) {
    const char* text = ChildText(parent, name);
    if (!text) return false;
    out = atoi(text);
    return true;
}

bool ReadChildBool(const XMLElement* parent, const char* name, u8& out) {
    const char* text = ChildText(parent, name);
    if (!text) return false;
    out = atoi(text) != 0 ? 1 : 0;
    return true;
}

bool ReadChildLayer(const XMLElement* parent, const char* name, u8& out, bool forceZero) {
    if (forceZero) {
        out = 0;
        return true;
    }
    const char* text = ChildText(parent, name);
    if (!text) return false;
    const int layer = atoi(text);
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
    u8 id[16] = {};
    if (__parse_uuid(text, id) == 0) return false;
    memcpy(out, id, 16);
    return true;
}

bool ReadChildGuid(const XMLElement* parent, const char* name, u8 out[16]) {
    return ReadGuid(parent && name ? parent->FirstChildElement(name) : nullptr, out);
}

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

bool NameContains(const XMLElement* element, const char* part) {
    if (!element || !part) return false;
    const char* name = element->Name();
    return name && strstr(name, part) != nullptr;
}
