#pragma once
// A small tweak bar for the viewer: a translucent strip at the top of the window with the bar's
// label and the chosen view in a value field. The field's arrows step through the values, a click
// on the value opens the list of all of them, the wheel over the bar steps too, and '<' and '>'
// (the enumeration's keys) step from anywhere. The viewer hands the bar its window's mouse
// buttons, cursor positions, wheel, keys and characters; positions are in window pixels, which the
// bar maps onto the 640 x 480 area it is drawn in.
#include <cstdint>
#include <string>
#include <vector>

struct STweakEnumValue {
    int32_t value;
    const char* label;
};

/// Keys the bar acts on (the viewer maps its window system's key codes to these).
enum class ETweakKey { Up, Down, Enter, Home, End, Other };

/// What lies under a point of the bar.
enum class ETweakPart { None, Strip, Previous, Next, Value, ListRow };

class CTweakBar {
public:
    /// `definition` in the bar's own syntax: label='..' size='w h' text=light alpha='a' color='r g b'
    /// valueswidth=n.
    CTweakBar(const char* name, const char* definition);
    ~CTweakBar();
    CTweakBar(const CTweakBar&) = delete;
    CTweakBar& operator=(const CTweakBar&) = delete;

    /// Binds the enumerated variable `name` to `variable`; its definition gives keyIncr and keyDecr.
    void AddEnum(const char* name, const std::vector<STweakEnumValue>& values, int32_t* variable,
                 const char* definition);
    /// A typed character; true when the bar used it.
    bool OnChar(unsigned codepoint);
    /// The window's size in pixels (positions are mapped by it).
    void OnWindowSize(int width, int height);
    /// The cursor moved to (x, y) in window pixels; true while it is over the bar or its list.
    bool OnMousePos(double x, double y);
    /// A mouse button went down (`pressed`) or up at the last cursor position; true when the bar
    /// used it. The left button (0) steps with the arrows, opens the list on the value, picks a
    /// list entry, and closes the list anywhere else.
    bool OnMouseButton(int button, bool pressed);
    /// The wheel turned by `steps` (positive away from the user) at the last cursor position: over
    /// the bar or its list it steps through the values, forward for positive steps.
    bool OnMouseWheel(double steps);
    /// A key went down (or repeats): with the list open, Up and Down move its mark, Home and End go
    /// to its ends, Enter picks the marked value.
    bool OnKey(ETweakKey key, bool pressed);
    /// Draws the strip (and the open list) in the 640 x 480 area (orthographic, y down).
    void Draw(int windowWidth, int windowHeight);

    /// The label of the current value.
    std::string CurrentLabel() const;
    /// What lies under (x, y) of the 640 x 480 area; `row` gets the list row for ListRow.
    ETweakPart PartAt(float x, float y, int* row = nullptr) const;
    bool ListOpen() const { return listOpen_; }
    /// The list row the mark is on (-1 with the list closed).
    int MarkedRow() const { return listOpen_ ? marked_ : -1; }

    std::string name;
    std::string label;
    int width = 500, height = 32;
    int valuesWidth = 320;
    int alpha = 200;
    int colour[3] = {32, 32, 64};
    bool lightText = true;
    std::vector<STweakEnumValue> values;
    int32_t* variable = nullptr;
    char keyIncr = 0, keyDecr = 0;

    /// The area the bar is drawn in, and the strip's place in it.
    static constexpr float kAreaWidth = 640.0f, kAreaHeight = 480.0f;
    static constexpr float kLeft = 16.0f, kTop = 16.0f;
    static constexpr float kArrowWidth = 20.0f, kRowHeight = 16.0f;

    struct SBox {
        float x0, y0, x1, y1;
        bool Contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    };
    SBox StripBox() const;
    SBox ValueBox() const;
    SBox ListBox() const;

private:
    struct STextTexture {
        unsigned id = 0;
        int width = 0, height = 0;
        std::string text;
    };
    int CurrentIndex() const;
    void Step(int by);
    void Choose(int index);
    void OpenList();
    /// Renders `lines` (one per row of `rowHeight`) into `texture` as an alpha mask when they
    /// changed; `maxWidth` cuts each line to fit ("..." at its end).
    void RenderText(STextTexture& texture, const std::vector<std::string>& lines, int rowHeight, int maxWidth);

    bool listOpen_ = false;
    int marked_ = -1;
    int windowWidth_ = 640, windowHeight_ = 480;
    float cursorX_ = -1.0f, cursorY_ = -1.0f;
    ETweakPart hover_ = ETweakPart::None;
    int hoverRow_ = -1;
    float listWidth_ = 0.0f;
    STextTexture labelText_, valueText_, listText_;
};

/// The value of `key='...'` in a definition string ("" when absent).
std::string TweakDefinitionValue(const std::string& definition, const std::string& key);
