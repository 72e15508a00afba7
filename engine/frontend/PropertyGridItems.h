#pragma once
// The property grid's stored items and the text forms of their values: what the grid keeps of a
// property, how each kind's value becomes its value text and how the text is read back.
#include "frontend/PropertyGrid.h"

#include <QColor>
#include <QDate>
#include <QString>
#include <QStringList>
#include <QTime>

#include <optional>
#include <string>

/// One stored property.
struct SGridItem {
    QString category;
    QString name;
    QStringList choices;   ///< list kinds
    QString extra;         ///< file kinds: the file-dialog description; check kinds: the highlight
    QString description;
    QString value;         ///< the value text
    int kind = GridKindText;
};

/// A string of the interface (null is empty).
QString FromWide(const wchar_t* text);
/// A null-separated list ended by an empty string.
QStringList ChoicesFromWide(const wchar_t* list);

/// Whether a kind is one a client may add.
bool GridKindAccepted(int kind);
/// Makes the stored item of what a client passes; nullopt for a value the kind cannot hold (a date that does
/// not exist).
std::optional<SGridItem> MakeGridItem(const SGridItemSpec& request);

/// "%d,%d,%d" of a colour whose red is the low byte, and back (false for a malformed text).
QString ColourText(u32 colour);
bool ParseColourText(const QString& text, u32* colour);
/// The toolkit's colour of a colour whose red is the low byte, and back.
QColor ColourOf(u32 colour);
u32 ColourRefOf(const QColor& colour);

/// The font text of a font record, and back (false for a malformed text). A face name longer
/// than 31 characters is cut, as the record holds at most that.
QString FontText(const SGridFontSpec& font);
bool ParseFontText(const QString& text, SGridFontSpec* font);
/// "%ls %d": the face and the point size of a font text; empty when the height is not negative.
QString FontDisplayText(const SGridFontSpec& font);
/// Point size of a font height (negative pixels) at 96 pixels per inch.
int FontPointSize(i32 height);

/// The file-dialog description of a file item, and its four parts read back.
struct SGridFileParts {
    QString title, path, filter, defaultExtension;  ///< the filter with nulls between its parts
};
QString FileDescriptionText(const SGridFileParts& parts);
SGridFileParts ParseFileDescription(const QString& text);

/// "%d.%d.%d.%d" of an address whose first number is the top byte, and back.
QString IpText(u32 address);
/// The address of a text whose four numbers are all present and at most 255; nullopt otherwise.
std::optional<u32> ParseIpText(const QString& text);

/// The text forms of dates and times: month/day/year, and hh:mm:ss with AM or PM.
QString DateText(const QDate& date);
QString TimeText(const QTime& time);
std::optional<QDate> ParseDateText(const QString& text);
std::optional<QTime> ParseTimeText(const QString& text);
/// The value text of a time record for a date, time or date-and-time kind; nullopt for a record
/// that names no real date or time.
std::optional<QString> TimeRecordText(const SGridTime& time, int kind);
/// The time record of a value text (fields the kind does not carry are 0).
SGridTime TimeRecordOf(const QString& text, int kind);
