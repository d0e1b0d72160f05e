/*
 * Maps a task's tag to a card style through fixed tables. decode reads "tag" from the metadata
 * JSON with JsonRecordReader. forMetadata passes that tag to forTag, which matches it in lower
 * case against kTagStyles and otherwise falls back to the general style. colorHex and colorRgba
 * look the token's colour name up in kColors and use the gray value for any name not listed there.
 */
#include "core/board/BL_TaskStyleToken.h"

#include "core/common/Json.h"
#include "core/common/JsonRecord.h"

namespace {

struct TagStyle
{
    const char16_t *tag;
    const char16_t *label;
    const char16_t *colorName;
    const char16_t *iconName;
};

// Tags are compared after lower-casing only, so these keys must be lower case to ever match.
constexpr TagStyle kTagStyles[] = {
    {u"urgent", u"Urgent", u"red", u"bolt.fill"},
    {u"research", u"Research", u"blue", u"magnifyingglass"},
    {u"build", u"Agent task", u"green", u"hammer.fill"},
};
constexpr TagStyle kGeneralStyle = {u"default", u"General", u"gray", u"square.grid.2x2"};

struct NamedColor
{
    const char16_t *name;
    quint32 rgb;
};

// Each colorName used in kTagStyles and kGeneralStyle must appear here, or it gets the fallback
// value.
constexpr NamedColor kColors[] = {
    {u"red", 0xFF453A},
    {u"blue", 0x0A84FF},
    {u"green", 0x30D158},
    {u"gray", 0x8E8E93},
};
constexpr quint32 kFallbackRgb = 0x8E8E93;

BL_TaskStyleToken tokenOf(const TagStyle &style)
{
    return BL_TaskStyleToken {
        QString::fromUtf16(style.label), QString::fromUtf16(style.colorName), QString::fromUtf16(style.iconName)};
}

quint32 rgbOf(const QString &colorName)
{
    for (const auto &color : kColors)
        if (colorName == QStringView(color.name))
            return color.rgb;
    return kFallbackRgb;
}

} // namespace

Result<BL_TaskTagMetadata> BL_TaskTagMetadata::decode(const QByteArray &metadata)
{
    QString parseError;
    const auto object = Json::parseObject(metadata, &parseError);
    if (!object)
        return Error::make(parseError.isEmpty() ? QStringLiteral("Task metadata is not a JSON object.") : parseError);
    JsonRecordReader reader(*object, QStringLiteral("BL_TaskTagMetadata"));
    BL_TaskTagMetadata decoded;
    decoded.tag = reader.optionalString(QStringLiteral("tag"));
    // A "tag" that is present but not a text makes the reader fail, and so the whole decode fails.
    if (!reader.ok())
        return Error::make(reader.error());
    return decoded;
}

BL_TaskStyleToken BL_TaskStyleToken::forTag(const std::optional<QString> &tag)
{
    if (!tag)
        return tokenOf(kGeneralStyle);
    const QString lowered = tag->toLower();
    for (const auto &style : kTagStyles)
        if (lowered == QStringView(style.tag))
            return tokenOf(style);
    return tokenOf(kGeneralStyle);
}

BL_TaskStyleToken BL_TaskStyleToken::forMetadata(const QByteArray &metadata)
{
    const auto decoded = BL_TaskTagMetadata::decode(metadata);
    // A failed decode becomes no tag, which forTag maps to the general style.
    return forTag(decoded ? decoded->tag : std::nullopt);
}

QString BL_TaskStyleToken::colorHex() const
{
    // Blue 0x0A84FF formats as "#0a84ff" and upper-cases to "#0A84FF"; the width 6 with '0' fill
    // keeps leading zeros for values below 0x100000.
    return QStringLiteral("#%1").arg(rgbOf(colorName), 6, 16, QLatin1Char('0')).toUpper();
}

quint32 BL_TaskStyleToken::colorRgba() const
{
    // The alpha byte is always 0xFF, so the colour is fully opaque.
    return 0xFF000000u | rgbOf(colorName);
}
