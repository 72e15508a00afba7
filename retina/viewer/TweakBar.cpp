#include "TweakBar.h"

#include "filters/RetinaImage.h"

#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>

std::string TweakDefinitionValue(const std::string& definition, const std::string& key) {
    size_t at = 0;
    while ((at = definition.find(key + "=", at)) != std::string::npos) {
        const bool wordStart = at == 0 || definition[at - 1] == ' ';
        size_t start = at + key.size() + 1;
        if (!wordStart) {
            at = start;
            continue;
        }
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
    std::sscanf(TweakDefinitionValue(d, "size").c_str(), "%d %d", &width, &height);
    const std::string a = TweakDefinitionValue(d, "alpha");
    if (!a.empty()) alpha = std::atoi(a.c_str());
    std::sscanf(TweakDefinitionValue(d, "color").c_str(), "%d %d %d", &colour[0], &colour[1], &colour[2]);
    lightText = TweakDefinitionValue(d, "text") != "dark";
}

void CTweakBar::AddEnum(const char*, const std::vector<STweakEnumValue>& enumValues, int32_t* bound,
                        const char* definition) {
    values = enumValues;
    variable = bound;
    const std::string incr = TweakDefinitionValue(definition, "keyIncr");
    const std::string decr = TweakDefinitionValue(definition, "keyDecr");
    keyIncr = incr.size() == 1 ? incr[0] : 0;
    keyDecr = decr.size() == 1 ? decr[0] : 0;
}

bool CTweakBar::OnChar(unsigned codepoint) {
    if (!variable || values.empty() || codepoint > 127) return false;
    const char c = char(codepoint);
    if (c != keyIncr && c != keyDecr) return false;
    size_t at = 0;
    while (at < values.size() && values[at].value != *variable) ++at;
    if (at == values.size()) at = 0;
    if (c == keyIncr)
        at = (at + 1) % values.size();
    else
        at = (at + values.size() - 1) % values.size();
    *variable = values[at].value;
    return true;
}

std::string CTweakBar::CurrentLabel() const {
    if (!variable) return "";
    for (const STweakEnumValue& v : values)
        if (v.value == *variable) return v.label;
    return "";
}

void CTweakBar::Draw(int, int) {
    const std::string text = label + "    View: " + CurrentLabel();
    if (text != drawn_ || !texture_) {
        // The text is drawn by the image library into an alpha mask, uploaded when it changes.
        CImg<unsigned char> mask(width, height, 1, 1, 0);
        const unsigned char white = 255;
        mask.draw_text(6, (height - 13) / 2, "%s", &white, 0, 1.0f, 13, text.c_str());
        if (!texture_) glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, width, height, 0, GL_ALPHA, GL_UNSIGNED_BYTE, mask.data());
        drawn_ = text;
    }
    const float x0 = 16, y0 = 16, x1 = x0 + float(width), y1 = y0 + float(height);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_TEXTURE_2D);
    glColor4ub(GLubyte(colour[0]), GLubyte(colour[1]), GLubyte(colour[2]), GLubyte(alpha));
    glBegin(GL_QUADS);
    glVertex2f(x0, y0);
    glVertex2f(x1, y0);
    glVertex2f(x1, y1);
    glVertex2f(x0, y1);
    glEnd();
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture_);
    const GLubyte ink = lightText ? 230 : 20;
    glColor4ub(ink, ink, ink, 255);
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
    glDisable(GL_BLEND);
    glColor4ub(255, 255, 255, 255);
}
