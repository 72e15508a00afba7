#include "anatomy/RegionNames.h"

#include <cstring>
#include <string>

namespace {

const char kRegionWords[40][16] = {
    "sts",         "pars",         "pole",          "banks",         "cuneus",        "caudal",
    "medial",      "middle",       "insula",        "frontal",       "isthmus",       "putamen",
    "lateral",     "lingual",      "rostral",       "anterior",      "inferior",      "superior",
    "parietal",    "temporal",     "thalamus",      "fusiform",      "brainstem",     "posterior",
    "cingulate",   "occipital",    "orbitalis",     "precuneus",     "transverse",    "entorhinal",
    "precentral",  "hippocampus",  "opercularis",   "paracentral",   "postcentral",   "triangularis",
    "supramarginal", "orbitofrontal", "pericalcarine", "parahippocampal"};

bool IsRegionWord(const std::string& word) {
    for (const char* w : kRegionWords)
        if (word == w) return true;
    return false;
}

}  // namespace

bool SplitRegionName(char* name, size_t capacity) {
    if (!name || capacity == 0) return false;
    // Built in a string rather than a fixed buffer: the spaces make the name longer.
    std::string result, word;
    for (size_t i = 0; i < capacity && name[i]; ++i) {
        result += name[i];
        word += name[i];
        if (IsRegionWord(word)) {
            result += ' ';
            word.clear();
        }
    }
    if (!result.empty() && result.back() == ' ') result.pop_back();
    // A cut name would be another region's name or none: keep the unsplit one.
    if (result.size() >= capacity) return false;
    memset(name, 0, capacity);
    memcpy(name, result.data(), result.size());
    return true;
}
