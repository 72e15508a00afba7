/*
 * Lets the user pick one value of a bound integer, drawn over the viewer's picture with
 * immediate-mode GL. Cursor moves are mapped to the 640 x 480 area and remembered; clicks and
 * wheel turns are then judged at that remembered point through PartAt. Input changes the bound
 * variable only by way of Step and Choose, and does nothing before AddEnum has bound one. Draw
 * takes its geometry from the same box methods as the hit test, so what is seen and what is
 * clicked agree. Drawing and destroying the bar need the GL context current.
 */
#include "TweakBar.h"

#include "filters/RetinaImage.h"

#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kFontHeight = 13;
// Space around the texts: inside the strip, the value field and a list row.
constexpr float kPadding = 6.0f;

// The drawn width of `text` in the image library's font (its last inked column).
int TextWidth(const std::string& text) {
    if (text.empty()) return 0;
    // The mask allows 13 pixels per character plus a margin: 5 characters get 5 * 13 + 16 = 81
    // columns, 17 rows high. The scan then runs from the right, so the first inked column found
    // gives the width, and trailing spaces do not count.
    CImg<unsigned char> mask(int(text.size()) * kFontHeight + 16, kFontHeight + 4, 1, 1, 0);
    const unsigned char white = 255;
    mask.draw_text(0, 0, "%s", &white, 0, 1.0f, kFontHeight, text.c_str());
    for (int x = mask.width() - 1; x >= 0; --x)
        for (int y = 0; y < mask.height(); ++y)
            if (mask(x, y)) return x + 1;
    return 0;
}

// `text`, cut with "..." at its end where it is wider than `maxWidth`.
std::string Fitted(const std::string& text, int maxWidth) {
    // A limit of 0 or less means no limit. If not even the dots fit, the loop runs the text empty
    // and "..." is returned although it is too wide.
    if (maxWidth <= 0 || TextWidth(text) <= maxWidth) return text;
    std::string cut = text;
    while (!cut.empty() && TextWidth(cut + "...") > maxWidth) cut.pop_back();
    return cut + "...";
}

void Quad(float x0, float y0, float x1, float y1) {
    glBegin(GL_QUADS);
    glVertex2f(x0, y0);
    glVertex2f(x1, y0);
    glVertex2f(x1, y1);
    glVertex2f(x0, y1);
    glEnd();
}

void TexturedQuad(unsigned texture, float x0, float y0, float x1, float y1) {
    // Texturing is on just for this quad and off again afterwards, because the flat quads and
    // arrows drawn next must not pick up the text texture.
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(x0, y0);
    glTexCoord2f(1, 0);
    glVertex2f(x1, y0);
    glTexCoord2f(1, 1);
    glVertex2f(x1, y1);
    glTexCoord2f(0, 1);
    glVertex2f(x0, y1);
    glEnd();
    glDisable(GL_TEXTURE_2D);
}

// An arrow pointing left (`left`) or right, centred in the box.
void Arrow(const CTweakBar::SBox& b, bool left) {
    // With s = 5 the triangle is 6 units wide and 10 high.
    const float cx = (b.x0 + b.x1) * 0.5f, cy = (b.y0 + b.y1) * 0.5f, s = 5.0f;
    glBegin(GL_TRIANGLES);
    if (left) {
        glVertex2f(cx + s * 0.6f, cy - s);
        glVertex2f(cx + s * 0.6f, cy + s);
        glVertex2f(cx - s * 0.6f, cy);
    } else {
        glVertex2f(cx - s * 0.6f, cy - s);
        glVertex2f(cx - s * 0.6f, cy + s);
        glVertex2f(cx + s * 0.6f, cy);
    }
    glEnd();
}

// Capped before the cast: 200 + 96 gives 255, where a bare cast of 296 would wrap to a dark 40.
GLubyte Lighter(int channel, int by) { return GLubyte(std::min(255, channel + by)); }

}  // namespace

std::string TweakDefinitionValue(const std::string& definition, const std::string& key) {
    size_t at = 0;
    while ((at = definition.find(key + "=", at)) != std::string::npos) {
        // The key counts only at the start or after a space. Looking for "width" in
        // "valueswidth=320" matches at index 6, behind an 's', so that match is skipped and the
        // search goes on.
        const bool wordStart = at == 0 || definition[at - 1] == ' ';
        size_t start = at + key.size() + 1;
        if (!wordStart) {
            at = start;
            continue;
        }
        // A quoted value may contain spaces; without a closing quote it runs to the end of the
        // definition. An unquoted one ends at the next space.
        if (start < definition.size() && definition[start] == '\'') {
            const size_t end = definition.find('\'', start + 1);
            return definition.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        }
        const size_t end = definition.find(' ', start);
        return definition.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return "";
}

CTweakBar::CTweakBar(const char* barName, const char* definition) : name(barName) {
    const std::string d = definition;
    label = TweakDefinitionValue(d, "label");
    if (label.empty()) label = name;
    // sscanf writes just the numbers it can parse, so a missing or partial entry leaves the
    // defaults from the class in place. The colour below works the same way.
    std::sscanf(TweakDefinitionValue(d, "size").c_str(), "%d %d", &width, &height);
    const std::string a = TweakDefinitionValue(d, "alpha");
    if (!a.empty()) alpha = std::atoi(a.c_str());
    std::sscanf(TweakDefinitionValue(d, "color").c_str(), "%d %d %d", &colour[0], &colour[1], &colour[2]);
    lightText = TweakDefinitionValue(d, "text") != "dark";
    const std::string v = TweakDefinitionValue(d, "valueswidth");
    // Has to follow the size, since the parsed width is the upper bound. The lower bound is 2 * 20
    // + 8 = 48: both arrows and a little room between them.
    if (!v.empty()) valuesWidth = std::clamp(std::atoi(v.c_str()), 2 * int(kArrowWidth) + 8, width);
}

CTweakBar::~CTweakBar() {
    // The textures belong to the viewer's context, which is current while the bar goes.
    for (STextTexture* t : {&labelText_, &valueText_, &listText_})
        if (t->id) glDeleteTextures(1, &t->id);
}

void CTweakBar::AddEnum(const char*, const std::vector<STweakEnumValue>& enumValues, int32_t* bound,
                        const char* definition) {
    // Copies the entries but not the label characters, and keeps the bound pointer: the label
    // strings and the variable must outlive the bar's use of them. A second call replaces the
    // first enumeration.
    values = enumValues;
    variable = bound;
    const std::string incr = TweakDefinitionValue(definition, "keyIncr");
    const std::string decr = TweakDefinitionValue(definition, "keyDecr");
    keyIncr = incr.size() == 1 ? incr[0] : 0;
    keyDecr = decr.size() == 1 ? decr[0] : 0;
}

int CTweakBar::CurrentIndex() const {
    if (!variable) return 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i].value == *variable) return int(i);
    // A value that is not in the list counts as index 0. With the list 8 to 12 and the variable at
    // 1, one step forward therefore selects 9, while CurrentLabel shows an empty text.
    return 0;
}

void CTweakBar::Step(int by) {
    if (!variable || values.empty()) return;
    const int n = int(values.size());
    // Wraps in both directions. The extra + n is for C++'s negative remainder: from index 0 of 12,
    // a step of -1 gives (-1 + 12) % 12 = 11.
    const int at = ((CurrentIndex() + by) % n + n) % n;
    *variable = values[size_t(at)].value;
    // An open list keeps its mark on the value just stepped to.
    if (listOpen_) marked_ = at;
}

void CTweakBar::Choose(int index) {
    if (!variable || index < 0 || index >= int(values.size())) return;
    *variable = values[size_t(index)].value;
}

bool CTweakBar::OnChar(unsigned codepoint) {
    // Checked before the narrowing to char: code point 316 would otherwise be cut to 60, which is
    // '<'.
    if (!variable || values.empty() || codepoint > 127) return false;
    const char c = char(codepoint);
    if (c != keyIncr && c != keyDecr) return false;
    Step(c == keyIncr ? 1 : -1);
    return true;
}

// At the default size this is x 16 to 516 and y 16 to 48.
CTweakBar::SBox CTweakBar::StripBox() const { return {kLeft, kTop, kLeft + float(width), kTop + float(height)}; }

CTweakBar::SBox CTweakBar::ValueBox() const {
    const SBox s = StripBox();
    // Placed from the strip's right edge: with the defaults x runs from 516 - 6 - 320 = 190 to 510
    // and y from 21 to 43.
    return {s.x1 - kPadding - float(valuesWidth), s.y0 + 5.0f, s.x1 - kPadding, s.y1 - 5.0f};
}

CTweakBar::SBox CTweakBar::ListBox() const {
    const SBox v = ValueBox();
    const float top = StripBox().y1 + 2.0f;
    // Uses the width that OpenList computed, so the box is meaningful only after the list has been
    // opened. With 12 rows it spans y 50 to 242.
    return {v.x0, top, v.x0 + listWidth_, top + kRowHeight * float(values.size())};
}

ETweakPart CTweakBar::PartAt(float x, float y, int* row) const {
    if (listOpen_) {
        const SBox l = ListBox();
        if (l.Contains(x, y)) {
            // At y = 70 with the list's top at 50, 20 / 16 gives row 1. The min keeps rounding at
            // the lower edge from yielding a row past the last. `row` is written in this branch
            // alone, so callers preset it.
            if (row) *row = std::min(int((y - l.y0) / kRowHeight), int(values.size()) - 1);
            return ETweakPart::ListRow;
        }
    }
    const SBox v = ValueBox();
    if (v.Contains(x, y)) {
        if (x < v.x0 + kArrowWidth) return ETweakPart::Previous;
        if (x >= v.x1 - kArrowWidth) return ETweakPart::Next;
        return ETweakPart::Value;
    }
    return StripBox().Contains(x, y) ? ETweakPart::Strip : ETweakPart::None;
}

void CTweakBar::OnWindowSize(int w, int h) {
    // At least 1, because OnMousePos divides by both.
    windowWidth_ = std::max(1, w);
    windowHeight_ = std::max(1, h);
}

bool CTweakBar::OnMousePos(double x, double y) {
    // In a window 1280 wide, x = 640 becomes 320. The result is stored for OnMouseButton and
    // OnMouseWheel, which get no position of their own.
    cursorX_ = float(x * kAreaWidth / windowWidth_);
    cursorY_ = float(y * kAreaHeight / windowHeight_);
    hoverRow_ = -1;
    hover_ = PartAt(cursorX_, cursorY_, &hoverRow_);
    // The mark follows the cursor over the rows and stays on the last one when the cursor leaves
    // the list, so Enter still has a row to pick.
    if (hover_ == ETweakPart::ListRow) marked_ = hoverRow_;
    return hover_ != ETweakPart::None;
}

void CTweakBar::OpenList() {
    if (values.empty()) return;
    // Starts at the value field's width, so the list is never narrower than the field unless the
    // limit below applies: 640 - 190 = 450 with the default layout. Labels too long for that are
    // cut when they are rendered.
    int widest = valuesWidth;
    for (const STweakEnumValue& v : values) widest = std::max(widest, TextWidth(v.label) + 2 * int(kPadding));
    // Within the area the bar is drawn in.
    listWidth_ = std::min(float(widest), kAreaWidth - ValueBox().x0);
    listOpen_ = true;
    marked_ = CurrentIndex();
}

bool CTweakBar::OnMouseButton(int button, bool pressed) {
    if (button != 0 || !variable || values.empty()) return false;
    int row = -1;
    const ETweakPart part = PartAt(cursorX_, cursorY_, &row);
    // Everything happens on the press; a release only reports whether it was over the bar.
    if (!pressed) return part != ETweakPart::None;
    // While the list is open, a click on an arrow or on the value just closes it, without a step
    // or a reopening.
    if (listOpen_) {
        // A click picks an entry or closes the list, wherever it lands.
        if (part == ETweakPart::ListRow) Choose(row);
        listOpen_ = false;
        marked_ = -1;
        return part != ETweakPart::None;
    }
    switch (part) {
        case ETweakPart::Previous: Step(-1); break;
        case ETweakPart::Next: Step(1); break;
        case ETweakPart::Value: OpenList(); break;
        case ETweakPart::Strip: break;
        default: return false;
    }
    return true;
}

bool CTweakBar::OnMouseWheel(double steps) {
    if (!variable || values.empty() || steps == 0.0) return false;
    if (PartAt(cursorX_, cursorY_) == ETweakPart::None) return false;
    // Only the sign counts: a small fractional turn moves a whole entry, and so does a large one.
    Step(steps > 0 ? 1 : -1);
    return true;
}

bool CTweakBar::OnKey(ETweakKey key, bool pressed) {
    // The keys work with the list open only. Up and Down stop at the ends, unlike Step, which
    // wraps, and the variable stays as it is until Enter.
    if (!pressed || !listOpen_ || values.empty()) return false;
    const int last = int(values.size()) - 1;
    switch (key) {
        case ETweakKey::Up: marked_ = std::max(0, marked_ - 1); return true;
        case ETweakKey::Down: marked_ = std::min(last, marked_ + 1); return true;
        case ETweakKey::Home: marked_ = 0; return true;
        case ETweakKey::End: marked_ = last; return true;
        case ETweakKey::Enter:
            Choose(marked_);
            listOpen_ = false;
            marked_ = -1;
            return true;
        default: return false;
    }
}

std::string CTweakBar::CurrentLabel() const {
    if (!variable) return "";
    for (const STweakEnumValue& v : values)
        if (v.value == *variable) return v.label;
    return "";
}

void CTweakBar::RenderText(STextTexture& texture, const std::vector<std::string>& lines, int rowHeight,
                           int maxWidth) {
    std::string key;
    // The key is made of the uncut lines, each ended by a newline. Row height and maximum width
    // are not part of it, so a change of those alone keeps the existing texture.
    for (const std::string& l : lines) key += l + '\n';
    if (texture.id && key == texture.text) return;
    std::vector<std::string> shown;
    int w = 1;
    for (const std::string& l : lines) {
        shown.push_back(Fitted(l, maxWidth));
        // Two extra columns leave a pixel free on both sides, since the text is drawn from x = 1.
        // Starting w at 1 keeps the texture valid for an empty label.
        w = std::max(w, TextWidth(shown.back()) + 2);
    }
    const int h = std::max(1, rowHeight * int(lines.size()));
    CImg<unsigned char> mask(w, h, 1, 1, 0);
    const unsigned char white = 255;
    // Each line is centred in its row: for a row of 16 the offset is (16 - 13) / 2 = 1, for the 32
    // of the strip 9.
    for (size_t i = 0; i < shown.size(); ++i)
        mask.draw_text(1, int(i) * rowHeight + (rowHeight - kFontHeight) / 2, "%s", &white, 0, 1.0f, kFontHeight,
                       shown[i].c_str());
    if (!texture.id) glGenTextures(1, &texture.id);
    glBindTexture(GL_TEXTURE_2D, texture.id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The mask has one byte per pixel and no row padding. With an alignment of 4, a width of 5
    // would be read as 8 bytes per row and slant the text.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // An alpha texture carries coverage only, so the text takes its colour from the glColor set
    // before the quad.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, w, h, 0, GL_ALPHA, GL_UNSIGNED_BYTE, mask.data());
    texture.width = w;
    texture.height = h;
    texture.text = key;
}

void CTweakBar::Draw(int, int) {
    const SBox strip = StripBox(), field = ValueBox();
    const SBox previous{field.x0, field.y0, field.x0 + kArrowWidth, field.y1};
    const SBox next{field.x1 - kArrowWidth, field.y0, field.x1, field.y1};
    const float textWidth = field.x0 - strip.x0 - 2.0f * kPadding;
    // With the default layout the label has 190 - 16 - 12 = 162 units and the value 320 - 40 - 4 =
    // 276 before they are cut.
    RenderText(labelText_, {label}, height, int(textWidth));
    RenderText(valueText_, {CurrentLabel()}, int(field.y1 - field.y0), int(field.x1 - field.x0 - 2.0f * kArrowWidth - 4.0f));
    const GLubyte ink = lightText ? 230 : 20;
    const int r = colour[0], g = colour[1], b = colour[2];

    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Later shapes cover earlier ones: strip, field, arrows, texts, and the open list last.
    glDisable(GL_TEXTURE_2D);
    // The strip, the value field and its arrows (lighter under the cursor).
    glColor4ub(GLubyte(r), GLubyte(g), GLubyte(b), GLubyte(alpha));
    Quad(strip.x0, strip.y0, strip.x1, strip.y1);
    const int fieldLift = hover_ == ETweakPart::Value ? 56 : 36;
    glColor4ub(Lighter(r, fieldLift), Lighter(g, fieldLift), Lighter(b, fieldLift), 230);
    Quad(field.x0, field.y0, field.x1, field.y1);
    for (const auto& [box, part] : {std::pair{previous, ETweakPart::Previous}, std::pair{next, ETweakPart::Next}}) {
        const int lift = hover_ == part ? 96 : 64;
        glColor4ub(Lighter(r, lift), Lighter(g, lift), Lighter(b, lift), 240);
        Quad(box.x0 + 1.0f, box.y0 + 1.0f, box.x1 - 1.0f, box.y1 - 1.0f);
        glColor4ub(ink, ink, ink, 255);
        Arrow(box, part == ETweakPart::Previous);
    }
    glColor4ub(ink, ink, ink, 255);
    const float labelY = strip.y0;
    TexturedQuad(labelText_.id, strip.x0 + kPadding, labelY, strip.x0 + kPadding + float(labelText_.width),
                 labelY + float(labelText_.height));
    // Centred in the field: a texture 100 wide starts at (190 + 510 - 100) / 2 = 300.
    const float valueX = (field.x0 + field.x1 - float(valueText_.width)) * 0.5f;
    TexturedQuad(valueText_.id, valueX, field.y0, valueX + float(valueText_.width), field.y0 + float(valueText_.height));

    if (listOpen_) {
        const SBox list = ListBox();
        std::vector<std::string> labels;
        for (const STweakEnumValue& v : values) labels.emplace_back(v.label);
        RenderText(listText_, labels, int(kRowHeight), int(list.x1 - list.x0 - 2.0f * kPadding));
        glColor4ub(GLubyte(r), GLubyte(g), GLubyte(b), 240);
        Quad(list.x0, list.y0, list.x1, list.y1);
        const int current = CurrentIndex();
        // The marked row comes second and is lighter. If both are the same row it gets the marked
        // colour twice, and a mark of -1 is skipped.
        for (int row : {current, marked_}) {
            if (row < 0) continue;
            const int lift = row == marked_ ? 80 : 40;
            glColor4ub(Lighter(r, lift), Lighter(g, lift), Lighter(b, lift), 250);
            Quad(list.x0, list.y0 + float(row) * kRowHeight, list.x1, list.y0 + float(row + 1) * kRowHeight);
        }
        glColor4ub(ink, ink, ink, 255);
        TexturedQuad(listText_.id, list.x0 + kPadding, list.y0, list.x0 + kPadding + float(listText_.width),
                     list.y0 + float(listText_.height));
    }
    // The viewer's picture quad sets neither texturing nor colour itself. Left with texturing off
    // it would be a flat area, and with the ink colour it would be tinted.
    glDisable(GL_BLEND);
    glEnable(GL_TEXTURE_2D);
    glColor4ub(255, 255, 255, 255);
}
