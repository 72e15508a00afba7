#pragma once
// A small tweak bar for the viewer: a translucent strip at the top of the window with the bar's
// label and the chosen view, stepped with '<' and '>'.
#include <cstdint>
#include <string>
#include <vector>

struct STweakEnumValue {
    int32_t value;
    const char* label;
};

class CTweakBar {
public:
    /// `definition` in the bar's own syntax: label='..' size='w h' text=light alpha='a' color='r g b'.
    CTweakBar(const char* name, const char* definition);
    /// Binds the enumerated variable `name` to `variable`; its definition gives keyIncr and keyDecr.
    void AddEnum(const char* name, const std::vector<STweakEnumValue>& values, int32_t* variable,
                 const char* definition);
    /// A typed character; true when the bar used it.
    bool OnChar(unsigned codepoint);
    /// Draws the strip in a window of the given size (orthographic, y down).
    void Draw(int windowWidth, int windowHeight);
    /// The label of the current value.
    std::string CurrentLabel() const;

    std::string name;
    std::string label;
    int width = 500, height = 32;
    int alpha = 200;
    int colour[3] = {32, 32, 64};
    bool lightText = true;
    std::vector<STweakEnumValue> values;
    int32_t* variable = nullptr;
    char keyIncr = 0, keyDecr = 0;

private:
    unsigned texture_ = 0;
    std::string drawn_;
};

/// The value of `key='...'` in a definition string ("" when absent).
std::string TweakDefinitionValue(const std::string& definition, const std::string& key);
