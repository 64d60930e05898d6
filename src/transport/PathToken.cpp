/*
 * Turns relative paths into URL tokens and back, with all the checking on the way back. decode
 * judges the token's characters and length, then the decoded bytes, then the path. The component
 * checks run on the normalised text, which is also what the caller gets, so what was judged is
 * what is used.
 */
#include "transport/PathToken.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>

namespace nookbox::pathtoken {

namespace {

// Counted in token characters: 1024 ASCII characters of path make 1366, while 1400 decode to at
// most 1050 bytes, so a path of multi-byte characters meets this limit before the next one.
constexpr std::size_t kMaxTokenLength = 1400;
constexpr qsizetype kMaxPathLength = 1024;
constexpr qsizetype kMaxComponentLength = 255;

bool isTokenChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// POSIX path normalisation: repeated separators collapse, "." components go, a component
// followed by ".." cancels with it (a relative path keeps its leading ".."), one or two leading
// slashes are kept (three or more become one), an empty result is ".".
QString normalisePosix(const QString &path)
{
    int slashes = 0;
    if (path.startsWith(u'/'))
        slashes = (path.startsWith(u"//") && !path.startsWith(u"///")) ? 2 : 1;
    QStringList out;
    for (const QString &part : path.split(u'/')) {
        if (part.isEmpty() || part == u".")
            continue;
        // A relative path keeps ".." when nothing is left to cancel: "a/../../b" becomes "../b",
        // which decode refuses. An absolute path drops it at the root: "/../a" becomes "/a".
        if (part != u".." || (slashes == 0 && out.isEmpty()) || (!out.isEmpty() && out.back() == u".."))
            out.push_back(part);
        else if (!out.isEmpty())
            out.pop_back();
    }
    const QString joined = QString(slashes, u'/') + out.join(u'/');
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

bool validComponent(const QString &component)
{
    if (component.isEmpty() || component == u"." || component == u".." || component.size() > kMaxComponentLength)
        return false;
    for (QChar c : component) {
        if (c.unicode() < 32 || c.unicode() == 127)
            return false;
    }
    return true;
}

}  // namespace

std::string encode(std::string_view relativePath)
{
    if (relativePath.empty())
        return "-";
    const QByteArray encoded =
        QByteArray(relativePath.data(), qsizetype(relativePath.size()))
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return encoded.toStdString();
}

std::optional<std::string> decode(std::string_view token)
{
    // Tested first because the length check below would refuse it: no Base64 text is one character
    // long, so "-" cannot be the token of another path either.
    if (token == "-")
        return std::string();
    if (token.empty() || token.size() > kMaxTokenLength || !std::all_of(token.begin(), token.end(), isTokenChar))
        return std::nullopt;
    if (token.size() % 4 == 1)
        return std::nullopt;  // no padding can complete this length
    QByteArray padded(token.data(), qsizetype(token.size()));
    // 6 characters get two "=", 8 get none.
    padded.append(QByteArray((4 - padded.size() % 4) % 4, '='));
    const auto decoded = QByteArray::fromBase64Encoding(
        padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // Strict UTF-8: a byte-order mark is a character like any other, not dropped.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = utf8(*decoded);
    if (utf8.hasError())
        return std::nullopt;
    if (text.isEmpty() || text.size() > kMaxPathLength || text.startsWith(u'/'))
        return std::nullopt;
    // A leading "\" becomes "/" only here, after the check for an absolute path; the split below
    // then yields an empty first component, which validComponent refuses.
    text.replace(u'\\', u'/');
    const QString normal = normalisePosix(text);
    if (normal == u"." || normal == u".." || normal.startsWith(u"../"))
        return std::nullopt;
    for (const QString &component : normal.split(u'/')) {
        if (!validComponent(component))
            return std::nullopt;
    }
    return normal.toStdString();
}

}  // namespace nookbox::pathtoken
