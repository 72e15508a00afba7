/*
 * Turns the raw values a client passes into stored items whose value is text, and reads such text
 * back into records, colours, addresses, dates and times. MakeGridItem is the way in: it checks
 * the kind, then picks the formatter for it, so an item holds its own strings and none of the
 * caller's pointers. Most formatters have a parser beside them that must accept exactly what the
 * formatter writes, so the two change together. The parsers report malformed text through their
 * result, except ParseFileDescription and TimeRecordOf, which leave the fields they cannot read
 * empty or 0. The functions share no changing state.
 */
#include "frontend/PropertyGridItems.h"

#include <QRegularExpression>

#include <cwchar>

namespace {

// The date and time forms are fixed, not the user's locale: a value is read back in the same
// form it was written, whatever the locale says.
constexpr const char* kDateFormat = "MM/dd/yyyy";
// With AP present, hh counts on the 12-hour clock: 13:05:09 is written "01:05:09 PM", which
// ParseTimeText turns back into hour 13.
constexpr const char* kTimeFormat = "hh:mm:ss AP";

// An empty part is written as "?", so each label of a file description is followed by something;
// PartFromQuestion undoes this on reading.
QString PartOrQuestion(const QString& part) { return part.isEmpty() ? QStringLiteral("?") : part; }

QString PartFromQuestion(const QString& part) { return part == QLatin1String("?") ? QString() : part; }

// The number after "label:" in a font text, or nullopt.
std::optional<int> FontField(const QString& text, const char* label) {
    // The \s* lets one pattern read both "Width: 5" and "Orientation:  5", which FontText writes
    // with two spaces. The label is matched with its case, anywhere in the text.
    const QRegularExpression re(QString::fromLatin1(label) + QStringLiteral(":\\s*(-?\\d+)"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    bool ok = false;
    const int v = m.captured(1).toInt(&ok);
    // Digits that overflow an int match the pattern but fail the conversion, and count as a
    // missing field.
    return ok ? std::optional<int>(v) : std::nullopt;
}

}  // namespace

QString FromWide(const wchar_t* text) { return text ? QString::fromWCharArray(text) : QString(); }

QStringList ChoicesFromWide(const wchar_t* list) {
    QStringList choices;
    if (!list) return choices;
    // Each step passes one string and its null: "a", null, "b", null, null gives two choices. An
    // empty choice cannot occur inside a list, since it is what ends it.
    for (const wchar_t* p = list; *p; p += wcslen(p) + 1) choices << QString::fromWCharArray(p);
    return choices;
}

// A range test, so it relies on the accepted kinds being numbered without gaps from GridKindText
// to GridKindNumber; a new kind outside those ends is refused by MakeGridItem.
bool GridKindAccepted(int kind) { return kind >= GridKindText && kind <= GridKindNumber; }

// The kind decides what request.value means: a number for colours, checks and addresses, and a
// pointer to a string or record for the others. A kind that does not match its value would
// therefore make the casts below read the wrong memory. Strings and records are copied into text
// here, so the caller's memory is not needed after the return.
std::optional<SGridItem> MakeGridItem(const SGridItemSpec& request) {
    if (!GridKindAccepted(request.kind)) return std::nullopt;
    SGridItem item;
    item.category = FromWide(request.category);
    item.name = FromWide(request.name);
    item.description = FromWide(request.description);
    item.kind = request.kind;
    switch (request.kind) {
    case GridKindList:
    case GridKindEditableList:
        item.choices = ChoicesFromWide(request.extra);
        item.value = FromWide(reinterpret_cast<const wchar_t*>(request.value));
        break;
    case GridKindColour:
        item.value = ColourText(u32(request.value));
        break;
    case GridKindFont: {
        const auto* font = reinterpret_cast<const SGridFontSpec*>(request.value);
        // A null font pointer still gives a complete font text, with zeros and an empty face,
        // which ParseFontText accepts.
        SGridFontSpec empty{};
        item.value = FontText(font ? *font : empty);
        break;
    }
    case GridKindFile: {
        const auto* file = reinterpret_cast<const SGridFileSpec*>(request.value);
        SGridFileParts parts;
        if (file) {
            parts.title = FromWide(file->title);
            parts.path = FromWide(file->path);
            // The double-null list becomes one string with nulls between its parts, the form
            // SGridFileParts keeps; the last part has no null after it.
            parts.filter = ChoicesFromWide(file->filter).join(QLatin1Char('\0'));
            parts.defaultExtension = FromWide(file->defaultExtension);
        }
        // The value is the path alone, while the title, filter and default extension are kept only
        // in the description in extra.
        item.value = parts.path;
        item.extra = FileDescriptionText(parts);
        break;
    }
    case GridKindCheck:
        item.value = request.value != 0 ? QStringLiteral("T") : QStringLiteral("F");
        item.extra = QStringLiteral("F");
        break;
    case GridKindIpAddress:
        item.value = IpText(u32(request.value));
        break;
    case GridKindDate:
    case GridKindTime:
    case GridKindDateTime: {
        const auto* time = reinterpret_cast<const SGridTime*>(request.value);
        // Unlike a font or file, a date or time has no empty form, so a null record refuses the
        // whole item.
        if (!time) return std::nullopt;
        const std::optional<QString> text = TimeRecordText(*time, request.kind);
        if (!text) return std::nullopt;
        item.value = *text;
        break;
    }
    default:
        item.value = FromWide(reinterpret_cast<const wchar_t*>(request.value));
        break;
    }
    return item;
}

// The top byte of the colour is ignored here, and ColourRefOf leaves it 0, so neither direction
// carries an alpha.
QColor ColourOf(u32 c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

u32 ColourRefOf(const QColor& c) { return u32(c.red()) | u32(c.green()) << 8 | u32(c.blue()) << 16; }

// 0x00FF8040 becomes "64,128,255": the low byte, red, is written first.
QString ColourText(u32 colour) {
    return QStringLiteral("%1,%2,%3").arg(colour & 0xFF).arg((colour >> 8) & 0xFF).arg((colour >> 16) & 0xFF);
}

bool ParseColourText(const QString& text, u32* colour) {
    const QStringList parts = text.split(QLatin1Char(','));
    // split keeps empty parts, so "1,,2" passes this count and fails below, where an empty part is
    // not a number.
    if (parts.size() != 3) return false;
    u32 c = 0;
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        const int v = parts[i].trimmed().toInt(&ok);
        if (!ok || v < 0 || v > 255) return false;
        // Part i goes to byte i: "64,128,255" builds 0x40, then 0x8040, then 0xFF8040. The
        // caller's colour is written only after all three parts pass.
        c |= u32(v) << (8 * i);
    }
    *colour = c;
    return true;
}

QString FontText(const SGridFontSpec& font) {
    // wcsnlen stops at the end of the array, so a face name that fills it without a null is not
    // read past its end.
    QString face = QString::fromWCharArray(font.faceName, int(wcsnlen(font.faceName, std::size(font.faceName))));
    if (face.size() > 31) face.truncate(31);
    // Each field after the first starts on a new line with a leading space. The line break also
    // ends the face name for ParseFontText, which reads up to the next \r or \n.
    const QString n = QStringLiteral("\r\n ");
    return QStringLiteral("Height: ") + QString::number(font.height) + n + QStringLiteral("Width: ") +
           QString::number(font.width) + n + QStringLiteral("Escapement: ") + QString::number(font.escapement) + n +
           QStringLiteral("Orientation:  ") + QString::number(font.orientation) + n + QStringLiteral("Weight: ") +
           QString::number(font.weight) + n + QStringLiteral("Italic: ") + QString::number(font.italic) + n +
           QStringLiteral("Underline: ") + QString::number(font.underline) + n + QStringLiteral("StrikeOut: ") +
           QString::number(font.strikeOut) + n + QStringLiteral("CharSet: ") + QString::number(font.charSet) + n +
           QStringLiteral("OutPrecision: ") + QString::number(font.outPrecision) + n +
           QStringLiteral("ClipPrecision: ") + QString::number(font.clipPrecision) + n + QStringLiteral("Quality: ") +
           QString::number(font.quality) + n + QStringLiteral("PitchAndFamily: ") +
           QString::number(font.pitchAndFamily) + n + QStringLiteral("FaceName: ") + face + n +
           QStringLiteral("Color: ") + QString::number(i32(font.colour));
}

// All fourteen numbers and the face name must be present, though the face may be empty. The record
// is built in a local, so a failed parse leaves the caller's font untouched.
bool ParseFontText(const QString& text, SGridFontSpec* font) {
    static const char* const kIntFields[] = {"Height", "Width", "Escapement", "Orientation", "Weight"};
    static const char* const kByteFields[] = {"Italic",       "Underline",     "StrikeOut", "CharSet",
                                              "OutPrecision", "ClipPrecision", "Quality",   "PitchAndFamily"};
    SGridFontSpec f{};
    // These pointers pair by index with the label arrays above; a field added or moved in one must
    // be added or moved in the other.
    i32* ints[] = {&f.height, &f.width, &f.escapement, &f.orientation, &f.weight};
    u8* bytes[] = {&f.italic, &f.underline, &f.strikeOut, &f.charSet, &f.outPrecision, &f.clipPrecision, &f.quality,
                   &f.pitchAndFamily};
    for (size_t i = 0; i < std::size(kIntFields); ++i) {
        const auto v = FontField(text, kIntFields[i]);
        if (!v) return false;
        *ints[i] = *v;
    }
    for (size_t i = 0; i < std::size(kByteFields); ++i) {
        const auto v = FontField(text, kByteFields[i]);
        if (!v) return false;
        *bytes[i] = u8(*v);
    }
    const auto colour = FontField(text, "Color");
    if (!colour) return false;
    // FontText writes the colour as a signed number so that it fits the int FontField reads:
    // 0xFF000000 is written as -16777216, and this cast restores the same bits.
    f.colour = u32(*colour);
    const QRegularExpressionMatch face = QRegularExpression(QStringLiteral("FaceName: ([^\\r\\n]*)")).match(text);
    if (!face.hasMatch()) return false;
    // The cut to 31 leaves room for the terminator, which toWCharArray does not write itself.
    const QString name = face.captured(1).left(31);
    name.toWCharArray(f.faceName);
    f.faceName[name.size()] = 0;
    *font = f;
    return true;
}

int FontPointSize(i32 height) {
    // The pixel height at 96 pixels per inch, rounded as the system's MulDiv does.
    const i64 pixels = -i64(height);
    // Adding 48, half of 96, before the division rounds to the nearest point: height -16 gives
    // 1200 / 96 = 12, and -14 (10.5 points) gives 1056 / 96 = 11. The 64-bit product cannot
    // overflow for any i32 height.
    return int((pixels * 72 + 48) / 96);
}

QString FontDisplayText(const SGridFontSpec& font) {
    if (font.height >= 0) return QString();
    return QString::fromWCharArray(font.faceName, int(wcsnlen(font.faceName, std::size(font.faceName)))) +
           QLatin1Char(' ') + QString::number(FontPointSize(font.height));
}

QString FileDescriptionText(const SGridFileParts& parts) {
    QString filter = parts.filter;
    // A null inside the text would end it early for code that reads it as a C string, so tabs
    // separate the filter parts here and ParseFileDescription turns them back.
    filter.replace(QLatin1Char('\0'), QLatin1Char('\t'));
    return QStringLiteral("Title: ") + PartOrQuestion(parts.title) + QStringLiteral("\r\nPath: ") +
           PartOrQuestion(parts.path) + QStringLiteral("\r\nFilter: ") + PartOrQuestion(filter) +
           QStringLiteral("\r\nDefault Extension: ") + PartOrQuestion(parts.defaultExtension);
}

// Lines are recognised by their label, not their position. A missing line leaves its part empty,
// and of two lines with the same label the later one wins.
SGridFileParts ParseFileDescription(const QString& text) {
    SGridFileParts parts;
    for (const QString& line : text.split(QStringLiteral("\r\n"))) {
        auto take = [&line](const char* label, QString* to) {
            const QString prefix = QString::fromLatin1(label);
            if (line.startsWith(prefix)) *to = PartFromQuestion(line.mid(prefix.size()));
        };
        take("Title: ", &parts.title);
        take("Path: ", &parts.path);
        take("Filter: ", &parts.filter);
        take("Default Extension: ", &parts.defaultExtension);
    }
    parts.filter.replace(QLatin1Char('\t'), QLatin1Char('\0'));
    parts.defaultExtension = parts.defaultExtension.trimmed();
    return parts;
}

QString IpText(u32 address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

std::optional<u32> ParseIpText(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    u32 address = 0;
    for (const QString& raw : parts) {
        QString part = raw;
        part.remove(QLatin1Char(' '));
        part.remove(QLatin1Char('_'));
        if (part.isEmpty() || part.size() > 3) return std::nullopt;
        bool ok = false;
        const int v = part.toInt(&ok);
        if (!ok || v < 0 || v > 255) return std::nullopt;
        // Each number pushes the earlier ones up a byte, so after four rounds the first is in the
        // top byte, as IpText expects.
        address = (address << 8) | u32(v);
    }
    return address;
}

QString DateText(const QDate& date) { return date.toString(QString::fromLatin1(kDateFormat)); }

QString TimeText(const QTime& time) { return time.toString(QString::fromLatin1(kTimeFormat)); }

// Accepts shorter forms than DateText writes, such as "3/5/2024". The year is taken literally:
// "3/5/24" is the year 24.
std::optional<QDate> ParseDateText(const QString& text) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^\\s*(\\d{1,2})/(\\d{1,2})/(\\d{1,4})\\s*$")).match(text);
    if (!m.hasMatch()) return std::nullopt;
    // QDate takes year, month, day, while the text has month, day, year, hence the order of the
    // captures. Dates such as 02/30 match the pattern and are refused by isValid.
    const QDate date(m.captured(3).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
    if (!date.isValid()) return std::nullopt;
    return date;
}

// Without a suffix the hour is read on a 24-hour clock, so "13:05:00" is accepted while "13:05:00
// PM" is not.
std::optional<QTime> ParseTimeText(const QString& text) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^\\s*(\\d{1,2}):(\\d{1,2}):(\\d{1,2})\\s*([AaPp][Mm])?\\s*$")).match(text);
    if (!m.hasMatch()) return std::nullopt;
    int hour = m.captured(1).toInt();
    const QString suffix = m.captured(4).toUpper();
    if (!suffix.isEmpty()) {
        // A 12-hour clock: 12 AM is midnight, 12 PM noon.
        if (hour < 1 || hour > 12) return std::nullopt;
        if (suffix == QLatin1String("AM")) hour = hour % 12;
        // 12 PM gives 0 + 12 = 12 and 1 PM gives 1 + 12 = 13.
        if (suffix == QLatin1String("PM")) hour = hour % 12 + 12;
    }
    const QTime time(hour, m.captured(2).toInt(), m.captured(3).toInt());
    if (!time.isValid()) return std::nullopt;
    return time;
}

// Only the half that the kind uses is checked, so a date record with an impossible hour still
// gives its date.
std::optional<QString> TimeRecordText(const SGridTime& t, int kind) {
    const QDate date(t.year, t.month, t.day);
    const QTime time(t.hour, t.minute, t.second);
    switch (kind) {
    case GridKindDate:
        if (!date.isValid()) return std::nullopt;
        return DateText(date);
    case GridKindTime:
        if (!time.isValid()) return std::nullopt;
        return TimeText(time);
    case GridKindDateTime:
        if (!date.isValid() || !time.isValid()) return std::nullopt;
        return DateText(date) + QLatin1Char(' ') + TimeText(time);
    default:
        return std::nullopt;
    }
}

SGridTime TimeRecordOf(const QString& text, int kind) {
    SGridTime t{};
    QString datePart = text, timePart = text;
    if (kind == GridKindDateTime) {
        // The cut is at the first space, because the time has one of its own before AM or PM:
        // "03/05/2024 01:02:03 PM" splits into the date and "01:02:03 PM". Without a space the
        // time part is empty and its fields stay 0.
        const int space = text.indexOf(QLatin1Char(' '));
        datePart = space < 0 ? text : text.left(space);
        timePart = space < 0 ? QString() : text.mid(space + 1);
    }
    if (kind == GridKindDate || kind == GridKindDateTime) {
        // The two halves are read independently: if one does not parse, its fields stay 0 and the
        // other is still filled in. There is no error result, so an unreadable time looks the same
        // as midnight.
        if (const auto date = ParseDateText(datePart)) {
            t.year = u16(date->year());
            t.month = u16(date->month());
            t.day = u16(date->day());
        }
    }
    if (kind == GridKindTime || kind == GridKindDateTime) {
        if (const auto time = ParseTimeText(timePart)) {
            t.hour = u16(time->hour());
            t.minute = u16(time->minute());
            t.second = u16(time->second());
        }
    }
    return t;
}
