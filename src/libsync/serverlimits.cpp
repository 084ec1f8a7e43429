#include "serverlimits.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QImageReader>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "networkutil_p.h"
#include "picturedecoding.h"
#include "utility.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcServerLimits, "skarvelin.sync.serverlimits", QtInfoMsg)

namespace {
    const char overLimitProperty[] = "brennovaReplyOverLimit";
    const char limitedProperty[] = "brennovaReplyLimit";
    const char compressedProperty[] = "brennovaReplyCompressed";
    constexpr qint64 readAheadBytes = 1024 * 1024;

    bool looksLikeSvg(const QByteArray &data)
    {
        const QByteArray head = data.left(4096).trimmed();
        return head.startsWith("<svg") || ((head.startsWith("<?xml") || head.startsWith("<!")) && head.contains("<svg"));
    }

    // What a log line quotes of a text from the server.
    QString shortened(const QStringRef &text)
    {
        constexpr int shown = 64;
        return text.size() <= shown ? text.toString() : text.left(shown).toString() + QStringLiteral("...");
    }

    // What an SVG from a server may hold. Qt's SVG reader acts on more
    // than it draws: it opens the file an xml-stylesheet instruction names
    // and the one an <image> names, decodes the picture an <image> holds,
    // and expands what a DOCTYPE declares, all while it reads the document
    // and on the thread that draws. So an SVG is drawn only when every part
    // of it is named here: the XML declaration and no other processing
    // instruction, no DOCTYPE, these elements (written without a prefix) and
    // these attributes, comments and text. A link (href) may only point at a
    // part of the document itself ("#id"), and so may url() in any
    // attribute; CSS, in a style attribute or a <style>, is rules and
    // declarations only: no at-rule (@import and its kind) and no escape
    // that could spell one.
    const QSet<QString> &svgElements()
    {
        static const QSet<QString> names = {
            // structure and grouping
            QStringLiteral("svg"), QStringLiteral("g"), QStringLiteral("defs"), QStringLiteral("symbol"),
            QStringLiteral("use"), QStringLiteral("title"), QStringLiteral("desc"), QStringLiteral("style"),
            // shapes
            QStringLiteral("path"), QStringLiteral("rect"), QStringLiteral("circle"), QStringLiteral("ellipse"),
            QStringLiteral("line"), QStringLiteral("polyline"), QStringLiteral("polygon"),
            // text (letter avatars)
            QStringLiteral("text"), QStringLiteral("tspan"),
            // paint and clipping
            QStringLiteral("linearGradient"), QStringLiteral("radialGradient"), QStringLiteral("stop"),
            QStringLiteral("solidColor"), QStringLiteral("clipPath"), QStringLiteral("mask"),
        };
        return names;
    }

    const QSet<QString> &svgAttributes()
    {
        static const QSet<QString> names = {
            // core, document and accessibility
            QStringLiteral("id"), QStringLiteral("class"), QStringLiteral("style"), QStringLiteral("type"),
            QStringLiteral("version"), QStringLiteral("baseProfile"), QStringLiteral("viewBox"),
            QStringLiteral("preserveAspectRatio"), QStringLiteral("xml:space"), QStringLiteral("xml:lang"),
            QStringLiteral("lang"), QStringLiteral("role"), QStringLiteral("focusable"), QStringLiteral("aria-hidden"),
            QStringLiteral("aria-label"),
            // links, checked below
            QStringLiteral("href"), QStringLiteral("xlink:href"),
            // geometry
            QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("width"), QStringLiteral("height"),
            QStringLiteral("x1"), QStringLiteral("y1"), QStringLiteral("x2"), QStringLiteral("y2"),
            QStringLiteral("cx"), QStringLiteral("cy"), QStringLiteral("r"), QStringLiteral("rx"),
            QStringLiteral("ry"), QStringLiteral("fx"), QStringLiteral("fy"), QStringLiteral("d"),
            QStringLiteral("points"), QStringLiteral("pathLength"), QStringLiteral("transform"),
            QStringLiteral("dx"), QStringLiteral("dy"), QStringLiteral("rotate"), QStringLiteral("textLength"),
            QStringLiteral("lengthAdjust"),
            // gradients, clips and masks
            QStringLiteral("offset"), QStringLiteral("gradientUnits"), QStringLiteral("gradientTransform"),
            QStringLiteral("spreadMethod"), QStringLiteral("clipPathUnits"), QStringLiteral("maskUnits"),
            QStringLiteral("maskContentUnits"),
            // presentation
            QStringLiteral("fill"), QStringLiteral("fill-opacity"), QStringLiteral("fill-rule"),
            QStringLiteral("stroke"), QStringLiteral("stroke-width"), QStringLiteral("stroke-opacity"),
            QStringLiteral("stroke-linecap"), QStringLiteral("stroke-linejoin"), QStringLiteral("stroke-miterlimit"),
            QStringLiteral("stroke-dasharray"), QStringLiteral("stroke-dashoffset"), QStringLiteral("opacity"),
            QStringLiteral("color"), QStringLiteral("display"), QStringLiteral("visibility"), QStringLiteral("overflow"),
            QStringLiteral("clip"), QStringLiteral("clip-path"), QStringLiteral("clip-rule"), QStringLiteral("mask"),
            QStringLiteral("stop-color"), QStringLiteral("stop-opacity"), QStringLiteral("solid-color"),
            QStringLiteral("solid-opacity"), QStringLiteral("vector-effect"), QStringLiteral("color-interpolation"),
            QStringLiteral("color-rendering"), QStringLiteral("shape-rendering"), QStringLiteral("text-rendering"),
            QStringLiteral("font-family"), QStringLiteral("font-size"), QStringLiteral("font-style"),
            QStringLiteral("font-weight"), QStringLiteral("font-variant"), QStringLiteral("font-stretch"),
            QStringLiteral("text-anchor"), QStringLiteral("text-decoration"), QStringLiteral("dominant-baseline"),
            QStringLiteral("alignment-baseline"), QStringLiteral("baseline-shift"), QStringLiteral("letter-spacing"),
            QStringLiteral("word-spacing"), QStringLiteral("direction"), QStringLiteral("writing-mode"),
        };
        return names;
    }

    std::atomic<int> decodeBudget { ServerLimits::decodeBudgetMs };
    std::atomic<int> jpegScanLimit { ServerLimits::maxJpegScans };
    std::atomic<int> svgElementLimit { ServerLimits::maxSvgElements };
    std::atomic<int> svgStyleRuleLimit { ServerLimits::maxSvgStyleRules };
    std::atomic<qint64> svgElementRuleLimit { ServerLimits::maxSvgElementRules };

    // The style rules of a style sheet as the SVG reader matches them:
    // each selector of a rule on its own. Comments are left out first, as
    // they may hold anything.
    int styleRules(const QString &css)
    {
        int rules = 0;
        int depth = 0;
        bool selector = false;
        for (int i = 0; i < css.size(); ++i) {
            const QChar c = css.at(i);
            if (c == QLatin1Char('/') && i + 1 < css.size() && css.at(i + 1) == QLatin1Char('*')) {
                const int end = css.indexOf(QLatin1String("*/"), i + 2);
                if (end < 0)
                    break;
                i = end + 1;
            } else if (c == QLatin1Char('{')) {
                rules += depth == 0 ? 1 : 0;
                ++depth;
                selector = false;
            } else if (c == QLatin1Char('}')) {
                depth = qMax(0, depth - 1);
            } else if (depth == 0 && c == QLatin1Char(',')) {
                rules += selector ? 1 : 0;
                selector = false;
            } else if (depth == 0 && !c.isSpace()) {
                selector = true;
            }
        }
        return rules;
    }

    // The ids in the url()s of a value.
    QStringList urlIds(const QStringRef &value)
    {
        QStringList ids;
        for (int at = value.indexOf(QLatin1String("url"), 0, Qt::CaseInsensitive); at >= 0;
             at = value.indexOf(QLatin1String("url"), at + 3, Qt::CaseInsensitive)) {
            const int hash = value.indexOf(QLatin1Char('#'), at);
            const int close = value.indexOf(QLatin1Char(')'), at);
            if (hash < 0 || close < hash)
                continue;
            QString id = value.mid(hash + 1, close - hash - 1).toString();
            id.remove(QLatin1Char('"'));
            id.remove(QLatin1Char('\''));
            ids << id.trimmed();
        }
        return ids;
    }

    // The ids of the elements an attribute has drawn again: a <use>'s
    // link, a clip path or a mask (each drawn for every element that names
    // it). A paint (a gradient) costs the same wherever it is used.
    QStringList drawnAgain(const QString &element, const QStringRef &name, const QStringRef &value)
    {
        if (name == QLatin1String("href") || name == QLatin1String("xlink:href")) {
            if (element == QLatin1String("use") && value.startsWith(QLatin1Char('#')))
                return { value.mid(1).trimmed().toString() };
            return {};
        }
        if (name == QLatin1String("clip-path") || name == QLatin1String("mask"))
            return urlIds(value);
        if (name != QLatin1String("style"))
            return {};
        QStringList ids;
        for (const QStringRef &declaration : value.split(QLatin1Char(';'))) {
            const int colon = declaration.indexOf(QLatin1Char(':'));
            const QStringRef property = declaration.left(colon).trimmed();
            if (colon > 0 && (property == QLatin1String("clip-path") || property == QLatin1String("mask")))
                ids += urlIds(declaration.mid(colon + 1));
        }
        return ids;
    }

    // One element of an SVG, for what drawing it costs.
    struct SvgNode
    {
        std::vector<int> children;
        QStringList references; // the ids it draws again (<use>) or paints with
    };

    // The elements drawing each of `nodes` walks: itself, its children and
    // what it refers to, again each time; or -1 when an element refers to
    // itself or what holds it. Capped a little above `cap`.
    qint64 drawnElements(const std::vector<SvgNode> &nodes, const QHash<QString, std::vector<int>> &byId, qint64 cap)
    {
        constexpr qint64 unknown = -1;
        constexpr qint64 underway = -2;
        std::vector<qint64> cost(nodes.size(), unknown);
        auto dependencies = [&nodes, &byId](int node) {
            std::vector<int> found = nodes[size_t(node)].children;
            for (const QString &id : nodes[size_t(node)].references) {
                const auto it = byId.constFind(id);
                if (it != byId.constEnd())
                    found.insert(found.end(), it->begin(), it->end());
            }
            return found;
        };
        qint64 total = 0;
        for (int root = 0; root < int(nodes.size()); ++root) {
            if (cost[size_t(root)] != unknown)
                continue;
            // Children before those that hold them, without recursion: a
            // server chooses how deep the elements nest.
            std::vector<std::pair<int, bool>> stack { { root, false } };
            while (!stack.empty()) {
                const auto [node, expanded] = stack.back();
                stack.pop_back();
                if (!expanded) {
                    if (cost[size_t(node)] >= 0)
                        continue;
                    cost[size_t(node)] = underway;
                    stack.emplace_back(node, true);
                    for (const int next : dependencies(node)) {
                        if (cost[size_t(next)] == underway)
                            return -1;
                        if (cost[size_t(next)] == unknown)
                            stack.emplace_back(next, false);
                    }
                } else {
                    qint64 sum = 1;
                    for (const int next : dependencies(node))
                        sum = qMin(cap + 1, sum + cost[size_t(next)]);
                    cost[size_t(node)] = sum;
                }
            }
            // Only the outermost elements are drawn from the document.
            total = qMin(cap + 1, total + cost[size_t(root)]);
        }
        return total;
    }

    // Why a value may not stand in an SVG from a server, or an empty text.
    // Each url() must point into the document ("#id", quoted or not); in
    // CSS, a backslash could spell "url(" or "@import" otherwise.
    QString forbiddenInValue(const QStringRef &value, bool css)
    {
        if (css && value.contains(QLatin1Char('@')))
            return QStringLiteral("holds an at-rule (\"@\") in its CSS");
        if (css && value.contains(QLatin1Char('\\')))
            return QStringLiteral("holds an escape (\"\\\") in its CSS");
        for (int at = value.indexOf(QLatin1String("url"), 0, Qt::CaseInsensitive); at >= 0;
             at = value.indexOf(QLatin1String("url"), at + 3, Qt::CaseInsensitive)) {
            int next = at + 3;
            while (next < value.size() && value.at(next).isSpace())
                ++next;
            if (next >= value.size() || value.at(next) != QLatin1Char('('))
                continue;
            ++next;
            while (next < value.size() && (value.at(next).isSpace() || value.at(next) == QLatin1Char('"')
                       || value.at(next) == QLatin1Char('\'')))
                ++next;
            if (next >= value.size() || value.at(next) != QLatin1Char('#'))
                return QStringLiteral("refers to \"%1\"").arg(shortened(value.mid(at)));
        }
        return {};
    }

    // Tells only once the whole document is there, unless a part that is
    // not allowed comes first; a document that is not well-formed is
    // refused, as what was read before the fault would have been acted on
    // already.
    ServerLimits::PictureHead checkSvgContent(const QByteArray &data, const QString &what)
    {
        auto refuse = [&what](const QString &why) {
            qCWarning(lcServerLimits).noquote() << "Picture" << what << "refused: it is an SVG that" << why;
            return ServerLimits::PictureHead::Refused;
        };
        QXmlStreamReader xml(data);
        // Names are taken as written: a prefix must not make an element or
        // attribute that is not allowed pass for one that is.
        xml.setNamespaceProcessing(false);
        QStringList within; // the elements the reader is in
        std::vector<int> open; // and their nodes
        QString css; // the text of the current <style>
        // What drawing it costs: each element a node, each selector of
        // the style sheets a rule matched against every node.
        const int elementLimit = svgElementLimit.load();
        const int ruleLimit = svgStyleRuleLimit.load();
        int rules = 0;
        std::vector<SvgNode> nodes;
        QHash<QString, std::vector<int>> byId;
        while (!xml.atEnd()) {
            switch (xml.readNext()) {
            case QXmlStreamReader::StartDocument: // the XML declaration
            case QXmlStreamReader::Comment:
                break;
            case QXmlStreamReader::EndElement:
                if (!within.isEmpty()) {
                    if (within.last() == QLatin1String("style")) {
                        rules += styleRules(css);
                        if (rules > ruleLimit)
                            return refuse(QStringLiteral("has more than %1 style rules").arg(ruleLimit));
                    }
                    within.removeLast();
                    open.pop_back();
                }
                break;
            case QXmlStreamReader::Characters:
                if (!within.isEmpty() && within.last() == QLatin1String("style")) {
                    // A comment may split the text: the whole is checked.
                    css += xml.text();
                    const QString why = forbiddenInValue(QStringRef(&css), true);
                    if (!why.isEmpty())
                        return refuse(QStringLiteral("has a <style> that ") + why);
                }
                break;
            case QXmlStreamReader::StartElement: {
                const QString element = xml.qualifiedName().toString();
                const QXmlStreamAttributes attributes = xml.attributes();
                if (element == QLatin1String("image")) {
                    // Named with what it holds, which tells where it came from.
                    const QStringRef source = attributes.hasAttribute(QLatin1String("xlink:href"))
                        ? attributes.value(QLatin1String("xlink:href"))
                        : attributes.value(QLatin1String("href"));
                    return refuse(QStringLiteral("holds a picture: <image> of \"%1\"").arg(shortened(source)));
                }
                if (!svgElements().contains(element))
                    return refuse(QStringLiteral("holds the element <%1>").arg(shortened(xml.qualifiedName())));
                // All a <style> holds is read as CSS, whatever element it is in.
                if (!within.isEmpty() && within.last() == QLatin1String("style"))
                    return refuse(QStringLiteral("holds the element <%1> in a <style>").arg(element));
                if (element == QLatin1String("style"))
                    css.clear();
                if (int(nodes.size()) >= elementLimit)
                    return refuse(QStringLiteral("has more than %1 elements").arg(elementLimit));
                const int node = int(nodes.size());
                nodes.emplace_back();
                if (!open.empty())
                    nodes[size_t(open.back())].children.push_back(node);
                for (const auto &attribute : attributes) {
                    const QStringRef name = attribute.qualifiedName();
                    if (name == QLatin1String("xmlns") || name.startsWith(QLatin1String("xmlns:")))
                        continue; // a namespace is a name, nothing is fetched
                    if (!svgAttributes().contains(name.toString())) {
                        return refuse(QStringLiteral("gives <%1> the attribute %2").arg(element, shortened(name)));
                    }
                    if ((name == QLatin1String("href") || name == QLatin1String("xlink:href"))
                        && !attribute.value().startsWith(QLatin1Char('#'))) {
                        return refuse(QStringLiteral("links to \"%1\"").arg(shortened(attribute.value())));
                    }
                    const QString why = forbiddenInValue(attribute.value(), name == QLatin1String("style"));
                    if (!why.isEmpty())
                        return refuse(QStringLiteral("gives <%1> a %2 that %3").arg(element, name.toString(), why));
                    if (name == QLatin1String("id"))
                        byId[attribute.value().trimmed().toString()].push_back(node);
                    else
                        nodes[size_t(node)].references += drawnAgain(element, name, attribute.value());
                }
                within.append(element);
                open.push_back(node);
                break;
            }
            case QXmlStreamReader::ProcessingInstruction:
                return refuse(
                    QStringLiteral("holds the processing instruction <?%1").arg(shortened(xml.processingInstructionTarget())));
            case QXmlStreamReader::DTD:
                if (!xml.entityDeclarations().isEmpty() || xml.text().contains(QLatin1String("<!ENTITY")))
                    return refuse(QStringLiteral("declares entities"));
                return refuse(QStringLiteral("has a DOCTYPE"));
            case QXmlStreamReader::EntityReference:
                return refuse(QStringLiteral("refers to the entity ") + shortened(xml.name()));
            default: // the end of the document, or a fault
                break;
            }
        }
        if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError)
            return ServerLimits::PictureHead::Incomplete;
        if (xml.hasError())
            return refuse(QStringLiteral("is not well-formed: ") + xml.errorString());
        const qint64 drawn = drawnElements(nodes, byId, elementLimit);
        if (drawn < 0)
            return refuse(QStringLiteral("has an element that draws itself"));
        if (drawn > elementLimit)
            return refuse(QStringLiteral("draws more than %1 elements").arg(elementLimit));
        const qint64 costLimit = svgElementRuleLimit.load();
        if (drawn * rules > costLimit) {
            return refuse(QStringLiteral("draws %1 elements with %2 style rules, more than %3 matches")
                              .arg(drawn)
                              .arg(rules)
                              .arg(costLimit));
        }
        return ServerLimits::PictureHead::Accepted;
    }


    struct JpegScans
    {
        int count = 0;
        bool complete = false; // the end marker was reached
    };

    // The scans of a JPEG, found as its decoder finds them, from marker to
    // marker: a segment is passed over by its length, a scan's coded data
    // (after its header) up to the next marker. Between them the decoder
    // passes over 0xFF fill bytes, stuffed zeros (0xFF 0x00) and any bytes
    // that are no marker, and it takes restart markers as markers without a
    // length; so does this. A marker the decoder does not know stops it with
    // an error: here it is taken as one without a length, so that no length
    // it seems to give hides a scan that follows. Counting stops past
    // `countAbove` and at the end marker, where the decoder stops.
    JpegScans countJpegScans(const QByteArray &data, int countAbove)
    {
        JpegScans scans;
        const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
        const qint64 size = data.size();
        qint64 pos = 2; // after the start marker
        while (pos < size) {
            const void *ff = std::memchr(bytes + pos, 0xFF, size_t(size - pos));
            if (!ff)
                break;
            qint64 at = static_cast<const uchar *>(ff) - bytes;
            while (at < size && bytes[at] == 0xFF)
                ++at;
            if (at >= size)
                break;
            const uchar marker = bytes[at];
            pos = at + 1;
            if (marker == 0xD9) {
                scans.complete = true;
                break;
            }
            // A stuffed zero, what is no marker the decoder knows, the
            // restart markers and a second start marker have no length.
            if (marker < 0xC0 || (marker >= 0xD0 && marker <= 0xD8))
                continue;
            if (marker == 0xDA && ++scans.count > countAbove)
                break;
            if (pos + 2 > size)
                break;
            // The length counts its own two bytes; a smaller one skips nothing.
            pos += qMax(2, (bytes[pos] << 8) | bytes[pos + 1]);
        }
        return scans;
    }

    // What walking a picture's container found.
    struct ContainerWalk
    {
        ServerLimits::PictureHead verdict = ServerLimits::PictureHead::Incomplete;
        QString why; // when refused
        QSize size; // what the picture declares
        QByteArray drawable; // a PNG without the chunks skipped, when asked for
    };

    quint32 bigEndian32(const uchar *at)
    {
        return (quint32(at[0]) << 24) | (quint32(at[1]) << 16) | (quint32(at[2]) << 8) | quint32(at[3]);
    }

    quint16 littleEndian16(const uchar *at)
    {
        return quint16(at[0] | (at[1] << 8));
    }

    const char pngSignature[] = "\x89PNG\r\n\x1a\n";

    // A chunk's type as a log line names it: its four letters, or its
    // bytes in hexadecimal when they are not letters.
    QString chunkName(const QByteArray &type)
    {
        for (const char c : type) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                return QStringLiteral("0x") + QString::fromLatin1(type.toHex());
        }
        return QString::fromLatin1(type);
    }

    // The chunks of a PNG that drawing it needs, and how many bytes each
    // may have. Everything else is ancillary data: text, colour profiles,
    // dates, frames of an animation the decoder does not play. The decoder
    // reads it whole and unpacks what is compressed (a zTXt, iTXt or iCCP
    // chunk unpacks to megabytes from a few hundred bytes, and the decoder
    // keeps every text it finds), before and after the pixels.
    int pngChunkMaxBytes(const QByteArray &type)
    {
        static const QHash<QByteArray, int> needed = {
            { "IHDR", 13 }, { "PLTE", 768 }, { "IDAT", -1 }, { "IEND", 0 }, { "tRNS", 256 },
            { "gAMA", 4 }, { "cHRM", 32 }, { "sRGB", 1 }, { "sBIT", 4 }, { "bKGD", 6 }, { "pHYs", 9 },
        };
        return needed.value(type, -2);
    }

    // Ancillary chunks whose content the decoder unpacks.
    bool pngChunkIsInflated(const QByteArray &type, const uchar *data, quint32 length)
    {
        if (type == "zTXt" || type == "iCCP")
            return true;
        if (type == "iTXt") {
            // keyword, a zero byte, then the compression flag
            const void *end = std::memchr(data, 0, length);
            if (!end)
                return true; // malformed: taken at its worst
            const quint32 flagAt = quint32(static_cast<const uchar *>(end) - data) + 1;
            return flagAt >= length || data[flagAt] != 0;
        }
        return false;
    }

    // Walks a PNG chunk by chunk, as its decoder does, to its end chunk.
    // Chunks drawing needs are checked against their sizes; the others are
    // skipped (left out of `drawable`) when `skip` is set, and otherwise
    // those that would be unpacked refuse the picture. Incomplete until the
    // end chunk.
    ContainerWalk walkPng(const QByteArray &data, bool skip)
    {
        ContainerWalk walk;
        auto refuse = [&walk](const QString &why) {
            walk.verdict = ServerLimits::PictureHead::Refused;
            walk.why = why;
            walk.drawable.clear();
            return walk;
        };
        const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
        const qint64 size = data.size();
        qint64 pos = 8;
        int chunks = 0;
        int ancillary = 0;
        if (skip)
            walk.drawable = data.left(8);
        while (pos + 8 <= size) {
            const quint32 length = bigEndian32(bytes + pos);
            const QByteArray type(data.constData() + pos + 4, 4);
            if (length > 0x7FFFFFFFu)
                return refuse(QStringLiteral("a PNG chunk declares %1 bytes").arg(length));
            if (++chunks > ServerLimits::maxPngChunks)
                return refuse(QStringLiteral("a PNG of more than %1 chunks").arg(ServerLimits::maxPngChunks));
            const qint64 end = pos + 12 + qint64(length);
            if (end > size)
                return walk; // the rest of the chunk is to come
            const uchar *content = bytes + pos + 8;
            if (chunks == 1) {
                if (type != "IHDR" || length != 13)
                    return refuse(QStringLiteral("a PNG that does not begin with its header"));
                walk.size = QSize(int(qMin<quint32>(bigEndian32(content), 0x7FFFFFFF)),
                    int(qMin<quint32>(bigEndian32(content + 4), 0x7FFFFFFF)));
            }
            const int maxBytes = pngChunkMaxBytes(type);
            const bool critical = (uchar(type.at(0)) & 0x20) == 0;
            if (maxBytes == -2 && critical) {
                // The decoder stops at a critical chunk it does not know.
                return refuse(QStringLiteral("a PNG holding the unknown chunk %1").arg(chunkName(type)));
            }
            if (maxBytes >= 0 && length > quint32(maxBytes))
                return refuse(QStringLiteral("a PNG whose %1 chunk has %2 bytes").arg(chunkName(type)).arg(length));
            if (maxBytes == -2) {
                if (!skip) {
                    if (pngChunkIsInflated(type, content, length))
                        return refuse(QStringLiteral("a PNG holding a %1 chunk, which would be unpacked")
                                          .arg(chunkName(type)));
                    if (++ancillary > ServerLimits::maxPngAncillaryChunks)
                        return refuse(QStringLiteral("a PNG of more than %1 chunks drawing does not need")
                                          .arg(ServerLimits::maxPngAncillaryChunks));
                }
            } else if (skip) {
                walk.drawable.append(data.constData() + pos, int(end - pos));
            }
            pos = end;
            if (type == "IEND") {
                walk.verdict = ServerLimits::PictureHead::Accepted;
                return walk;
            }
        }
        return walk;
    }

    // The GIF's own bytes are walked block by block to its trailer, as its
    // decoder reads them: each picture in it (a GIF may hold many) lies
    // within maxImageSide per side, and all of them together within
    // maxGifPixels; only the extensions drawing knows (graphic control,
    // application, comment, plain text) may come between. Incomplete until
    // the trailer.
    ContainerWalk walkGif(const QByteArray &data)
    {
        ContainerWalk walk;
        auto refuse = [&walk](const QString &why) {
            walk.verdict = ServerLimits::PictureHead::Refused;
            walk.why = why;
            return walk;
        };
        const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
        const qint64 size = data.size();
        if (size < 13)
            return walk;
        walk.size = QSize(littleEndian16(bytes + 6), littleEndian16(bytes + 8));
        qint64 pos = 13;
        if (bytes[10] & 0x80)
            pos += 3 * (qint64(2) << (bytes[10] & 7));
        // Sub-blocks: a length byte and that many bytes, to a zero length.
        auto skipSubBlocks = [bytes, size](qint64 at) -> qint64 {
            while (at < size) {
                const int length = bytes[at];
                at += 1 + length;
                if (length == 0)
                    return at;
            }
            return -1;
        };
        qint64 pixels = 0;
        int blocks = 0;
        while (pos < size) {
            if (++blocks > ServerLimits::maxGifBlocks)
                return refuse(QStringLiteral("a GIF of more than %1 blocks").arg(ServerLimits::maxGifBlocks));
            const uchar kind = bytes[pos];
            if (kind == 0x3B) {
                walk.verdict = ServerLimits::PictureHead::Accepted;
                return walk;
            }
            if (kind == 0x21) {
                if (pos + 2 > size)
                    return walk;
                const uchar label = bytes[pos + 1];
                if (label != 0xF9 && label != 0xFF && label != 0xFE && label != 0x01)
                    return refuse(QStringLiteral("a GIF holding the unknown extension %1").arg(label, 2, 16, QLatin1Char('0')));
                pos = skipSubBlocks(pos + 2);
                if (pos < 0)
                    return walk;
                continue;
            }
            if (kind != 0x2C)
                return refuse(QStringLiteral("a GIF holding the unknown block %1").arg(kind, 2, 16, QLatin1Char('0')));
            if (pos + 11 > size)
                return walk;
            const int width = littleEndian16(bytes + pos + 5);
            const int height = littleEndian16(bytes + pos + 7);
            if (width > ServerLimits::maxImageSide || height > ServerLimits::maxImageSide)
                return refuse(QStringLiteral("a GIF holding a picture of %1 x %2 pixels").arg(width).arg(height));
            pixels += qint64(width) * height;
            if (pixels > ServerLimits::maxGifPixels)
                return refuse(QStringLiteral("a GIF of more than %1 pixels in all its pictures").arg(ServerLimits::maxGifPixels));
            const uchar flags = bytes[pos + 9];
            pos += 10;
            if (flags & 0x80)
                pos += 3 * (qint64(2) << (flags & 7));
            pos = pos + 1 <= size ? skipSubBlocks(pos + 1) : -1; // after the code size
            if (pos < 0)
                return walk;
        }
        return walk;
    }
}

namespace {
    // QNetworkReply::setError is protected: a reply this module aborted is
    // given the reason, so that whoever reads the reply's error sees it.
    struct ReplyErrorAccess : QNetworkReply
    {
        static void set(QNetworkReply *reply, QNetworkReply::NetworkError code, const QString &text)
        {
            (reply->*(&ReplyErrorAccess::setError))(code, text);
        }
    };
}

QString ServerLimits::replyTooLargeText(qint64 maxBytes)
{
    return QCoreApplication::translate("ServerLimits", "The server's reply is larger than %1 and was refused")
        .arg(Utility::octetsToString(maxBytes));
}

QString ServerLimits::replyCompressedText()
{
    return QCoreApplication::translate("ServerLimits", "The server's reply came compressed, which was not asked for, and was refused");
}

QString ServerLimits::replyRefusedText(const QNetworkReply *reply, qint64 maxBytes)
{
    return reply && reply->property(compressedProperty).toBool() ? replyCompressedText() : replyTooLargeText(maxBytes);
}

void ServerLimits::askForUncompressedReply(QNetworkRequest *request)
{
    if (request && !request->hasRawHeader(QByteArrayLiteral("Accept-Encoding")))
        request->setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
}

void ServerLimits::limitReplySize(QNetworkReply *reply, qint64 maxBytes)
{
    if (!reply)
        return;
    const bool connected = reply->property(limitedProperty).isValid();
    if (maxBytes <= 0) {
        // Lifted: the read buffer is the caller's again.
        if (connected)
            reply->setProperty(limitedProperty, qint64(0));
        return;
    }
    reply->setProperty(limitedProperty, maxBytes);
    // Qt reads no further ahead than the buffer holds (give or take one of
    // its blocks of at most 128 KiB): reaching past the limit tells that the
    // body is too large.
    reply->setReadBufferSize(maxBytes + readAheadBytes);

    auto check = [reply](qint64 received) {
        const qint64 limit = reply->property(limitedProperty).toLongLong();
        // A HEAD answer announces the length of a body it does not carry.
        const QVariant length = reply->operation() == QNetworkAccessManager::HeadOperation
            ? QVariant()
            : reply->header(QNetworkRequest::ContentLengthHeader);
        const qint64 size = qMax(qMax(received, reply->bytesAvailable()), length.isValid() ? length.toLongLong() : -1);
        // Whatever unpacks it (the network layer, when the request did not
        // ask for a plain reply), a compressed body may grow to any size.
        const QByteArray encoding = reply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed().toLower();
        const bool compressed = !encoding.isEmpty() && encoding != "identity";
        if (limit <= 0 || (size <= limit && !compressed) || reply->property(overLimitProperty).toBool() || reply->isFinished())
            return;
        reply->setProperty(overLimitProperty, true);
        reply->setProperty(compressedProperty, compressed);
        if (compressed) {
            qCWarning(lcServerLimits).noquote() << "Reply from" << NetworkUtil::loggableUrl(reply->request().url())
                                                << "comes compressed (" << QString::fromLatin1(encoding.left(32))
                                                << "): refused";
        } else {
            qCWarning(lcServerLimits) << "Reply from" << NetworkUtil::loggableUrl(reply->request().url()) << "is larger than"
                                      << limit << "bytes (" << size << "announced or received ): refused";
        }
        QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [reply, limit] {
            ReplyErrorAccess::set(reply, QNetworkReply::UnknownContentError, replyRefusedText(reply, limit));
        });
        reply->abort();
    };
    if (!connected) {
        // Qt starts a request with a body only later (queued), and its
        // network thread misses a buffer size given before: said again once
        // the request is under way, before an answer can arrive.
        auto sayAgain = [reply] {
            const qint64 limit = reply->property(limitedProperty).toLongLong();
            if (limit > 0)
                reply->setReadBufferSize(limit + readAheadBytes);
        };
        QMetaObject::invokeMethod(reply, sayAgain, Qt::QueuedConnection);
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, sayAgain);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [sayAgain, check] {
            sayAgain();
            check(0);
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [check] { check(0); });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [check](qint64 received, qint64) { check(received); });
    }
    // What arrived before the limit was set counts too.
    check(0);
}

bool ServerLimits::replyOverLimit(const QNetworkReply *reply)
{
    return reply && reply->property(overLimitProperty).toBool();
}

namespace {
    // The check of checkPictureHead; with `drawable` given, the chunks of a
    // PNG that drawing does not need are left out of what it gets rather
    // than refuse the picture.
    ServerLimits::PictureHead checkPicture(
        const QByteArray &head, const QString &what, bool svgAtDeclaredSize, bool *isSvg, QByteArray *drawable)
    {
        using PictureHead = ServerLimits::PictureHead;
        if (isSvg)
            *isSvg = false;
        // A compressed SVG would unpack to any size: not taken.
        if (head.startsWith("\x1f\x8b")) {
            qCWarning(lcServerLimits) << "Picture" << what << "refused: compressed data";
            return PictureHead::Refused;
        }
        // A PNG and a GIF are walked before any decoder sees them: reading
        // even the size of a PNG reads every chunk before its pixels.
        const bool png = head.startsWith(QByteArray::fromRawData(pngSignature, 8));
        const bool gif = head.startsWith("GIF87a") || head.startsWith("GIF89a");
        if (png || gif) {
            ContainerWalk walk = png ? walkPng(head, drawable != nullptr) : walkGif(head);
            if (walk.verdict == PictureHead::Refused) {
                qCWarning(lcServerLimits).noquote() << "Picture" << what << "refused: it is" << walk.why;
                return PictureHead::Refused;
            }
            if (walk.size.width() > ServerLimits::maxImageSide || walk.size.height() > ServerLimits::maxImageSide) {
                qCWarning(lcServerLimits) << "Picture" << what << "refused: it declares" << walk.size.width() << "x"
                                          << walk.size.height() << "pixels, more than" << ServerLimits::maxImageSide
                                          << "per side";
                return PictureHead::Refused;
            }
            if (walk.verdict == PictureHead::Incomplete || walk.size.isEmpty())
                return PictureHead::Incomplete;
            if (drawable)
                *drawable = png ? walk.drawable : head;
            return PictureHead::Accepted;
        }
        QBuffer buffer;
        buffer.setData(head);
        buffer.open(QIODevice::ReadOnly);
        // No name is given: the format is told by the content alone.
        QImageReader reader(&buffer);
        const QByteArray format = reader.format();
        const bool svg = looksLikeSvg(head) || format == "svg";
        if (isSvg)
            *isSvg = svg;
        if (svg) {
            // Before anything reads it as an SVG, even for its size.
            const PictureHead content = checkSvgContent(head, what);
            if (content == PictureHead::Accepted && drawable)
                *drawable = head;
            if (content != PictureHead::Accepted || !svgAtDeclaredSize)
                return content;
        }
        if (!svg) {
            // The formats whose header states the size of what is decoded;
            // a PNG or GIF is told by its signature above.
            static const QByteArrayList taken = { "jpeg", "jpg", "bmp", "webp" };
            if (format.isEmpty())
                return PictureHead::Incomplete;
            if (!taken.contains(format)) {
                qCWarning(lcServerLimits).noquote() << "Picture" << what << "refused:" << format.toUpper()
                                                    << "pictures are not taken from a server";
                return PictureHead::Refused;
            }
        }
        const QSize declared = reader.size();
        if (!declared.isValid() || declared.isEmpty())
            return PictureHead::Incomplete;
        if (declared.width() > ServerLimits::maxImageSide || declared.height() > ServerLimits::maxImageSide) {
            qCWarning(lcServerLimits) << "Picture" << what << "refused: it declares" << declared.width() << "x"
                                      << declared.height() << "pixels, more than" << ServerLimits::maxImageSide << "per side";
            return PictureHead::Refused;
        }
        if (format == "jpeg" || format == "jpg") {
            // Told only by the whole file, except when there are too many.
            const int limit = jpegScanLimit.load();
            const JpegScans scans = countJpegScans(head, limit);
            if (scans.count > limit) {
                qCWarning(lcServerLimits) << "Picture" << what << "refused: a JPEG of more than" << limit << "scans";
                return PictureHead::Refused;
            }
            if (!scans.complete)
                return PictureHead::Incomplete;
        }
        if (drawable)
            *drawable = head;
        return PictureHead::Accepted;
    }

    // decodeImage once the picture is known to be complete and taken.
    QImage decodeDrawable(const QByteArray &data, bool svg, const QSize &drawSize, const QString &what)
    {
        QString why;
        const QImage image = PictureDecoding::decodeAccepted(data, svg, drawSize, ServerLimits::maxSvgSide, &why);
        if (image.isNull())
            qCWarning(lcServerLimits).noquote() << "Picture" << what << why;
        return image;
    }
}

ServerLimits::PictureHead ServerLimits::checkPictureHead(
    const QByteArray &head, const QString &what, bool svgAtDeclaredSize, bool *isSvg)
{
    return checkPicture(head, what, svgAtDeclaredSize, isSvg, nullptr);
}

QImage ServerLimits::decodeImage(const QByteArray &data, const QSize &drawSize, const QString &what, bool *isSvg)
{
    if (isSvg)
        *isSvg = false;
    if (data.size() > maxImageBytes) {
        qCWarning(lcServerLimits) << "Picture" << what << "refused:" << data.size() << "bytes, more than" << maxImageBytes;
        return {};
    }
    // A decoder may run out of memory (Qt's containers then throw), or
    // throw for a reason of its own: it is this picture that fails, never
    // the program. Nothing is logged while memory may still be short.
    bool failed = false;
    QImage image;
    try {
        bool svg = false;
        QByteArray drawable;
        switch (checkPicture(data, what, false, &svg, &drawable)) {
        case PictureHead::Refused:
            return {};
        case PictureHead::Incomplete:
            qCWarning(lcServerLimits) << "Picture" << what << "refused: no known format and readable size, or cut short";
            return {};
        case PictureHead::Accepted:
            break;
        }
        if (isSvg)
            *isSvg = svg;
        image = decodeDrawable(drawable, svg, drawSize, what);
    } catch (const std::bad_alloc &) {
        failed = true;
    } catch (...) {
        failed = true;
    }
    if (failed) {
        image = QImage();
        qCWarning(lcServerLimits) << "Picture" << what << "dropped: its decoder failed, out of memory or otherwise";
        if (isSvg)
            *isSvg = false;
    }
    return image;
}

namespace {
    // Pictures handed to the decoder server at once: those its children
    // decode, and as many that wait there, so that it starts the next
    // child as soon as one ends. The rest wait here.
    constexpr int handedPictures = 2 * DecoderServer::children;
    // What a decoder writes back: its picture's width and height, then its
    // pixels, or a short text saying why there is no picture.
    constexpr qint64 decodedHeaderBytes = 2 * sizeof(quint32);
    constexpr qint64 maxDecodedBytes = decodedHeaderBytes + qint64(4) * ServerLimits::maxImageSide * ServerLimits::maxImageSide;

    std::atomic<int> decoderFaultHook { int(ServerLimits::DecoderFault::None) };

    // Set once the program ends: no picture is taken any more.
    std::atomic<bool> decodingStopped { false };

    // One picture for a decoder, from the request until it is handed over
    // or dropped.
    struct DecodeRequest
    {
        QByteArray data;
        bool svg = false;
        QSize drawSize;
        QString what;
        int budgetMs = 0;
        QPointer<QObject> watch; // until the requester is gone
        bool forgotten = false; // the requester is gone: nothing to tell
        bool started = false; // a child decodes it
        // Its bytes, while it waits for a child, here or in the server.
        qint64 waitingBytes = 0;
        // While the decoder server has it: its number with the decoder server, the
        // pipe its decoder writes to, what came through it, its budget.
        quint32 id = 0;
        int output = -1;
        bool outputEnded = false;
        QByteArray decoded;
        bool dropped = false;
        QSocketNotifier *outputNotifier = nullptr;
        QTimer *budget = nullptr;
    };
    using Request = std::shared_ptr<DecodeRequest>;

    // The decoder server: one process, started once and again whenever it
    // has ended, that forks a limited child for each picture (see the
    // picture decoder's program). It gets its own limits and the closing of
    // every file but its socket to the program in the child, after the fork
    // and before its program is run, so they hold from its first
    // instruction. Only calls that are safe between a fork and an exec are
    // made here.
    class DecoderServerProcess : public QProcess
    {
    public:
        DecoderServerProcess(int control, QObject *parent)
            : QProcess(parent)
            , _control(control)
        {
        }

    protected:
        void setupChildProcess() override
        {
            // Its children get their CPU time and address space from it;
            // the server itself has no core file either.
            const rlimit memory { rlim_t(DecoderServer::childAddressSpace), rlim_t(DecoderServer::childAddressSpace) };
            const rlimit core { 0, 0 };
            if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0)
                ::_exit(127);
            // It does not outlive the program, also when the program is
            // killed: the kernel ends it with its parent, and its children
            // with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Its input is its socket to the program; its output goes
            // nowhere and its error output is shut.
            if (::dup2(_control, STDIN_FILENO) < 0)
                ::_exit(127);
            ::close(STDERR_FILENO);
            // Every other file the program has open (sockets, the journal,
            // the keychain's connection) is closed as the server starts; so
            // is the pipe through which Qt learns that it started.
#ifdef SYS_close_range
            if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0)
                return;
#endif
            rlimit files {};
            const long last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? long(files.rlim_cur) : 65536;
            for (long fd = 3; fd < last; ++fd) {
                const int flags = ::fcntl(int(fd), F_GETFD);
                if (flags >= 0)
                    ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
            }
        }

    private:
        int _control;
    };

    // Hands the requester its picture once, on its thread. A child of the
    // requester's context: a requester that goes drops its picture.
    class DecodeWatch : public QObject
    {
    public:
        DecodeWatch(QObject *context, ServerLimits::DecodedImage done, std::function<void()> gone)
            : QObject(context)
            , _done(std::move(done))
            , _gone(std::move(gone))
        {
        }

        ~DecodeWatch() override
        {
            if (_done && _gone)
                _gone();
        }

        // The last this object does: `done` may delete the context, and
        // with it this object.
        void finish(const QImage &image, bool isSvg)
        {
            if (!_done)
                return;
            const ServerLimits::DecodedImage done = std::move(_done);
            _done = nullptr;
            deleteLater();
            done(image, isSvg);
        }

    private:
        ServerLimits::DecodedImage _done;
        std::function<void()> _gone;
    };

    // The decoders at work and the pictures that wait for one. Lives on the
    // application's main thread.
    class DecoderPool : public QObject
    {
    public:
        // The pool, made on first use while the application exists.
        static DecoderPool *instance()
        {
            QPointer<DecoderPool> &pool = slot();
            if (!pool && QCoreApplication::instance()) {
                pool = new DecoderPool;
                // Deleted with the application: its decoders are ended.
                pool->setParent(QCoreApplication::instance());
            }
            return pool;
        }

        void add(const Request &request)
        {
            if (_waitingBytes + request->data.size() > ServerLimits::maxWaitingDecodeBytes) {
                qCWarning(lcServerLimits) << "Picture" << request->what << "dropped:" << _waitingBytes
                                          << "bytes of pictures wait to be decoded already";
                deliver(request, {});
                return;
            }
            _waitingBytes += request->data.size();
            request->waitingBytes = request->data.size();
            _waiting.push_back(request);
            startNext();
        }

        // The requester is gone: its picture waits no longer, or its decoder
        // is ended.
        void forget(DecodeRequest *request)
        {
            for (auto it = _waiting.begin(); it != _waiting.end(); ++it) {
                if (it->get() == request) {
                    stopsWaiting(*request);
                    _waiting.erase(it);
                    return;
                }
            }
            request->forgotten = true;
            if (_running.contains(request->id))
                endDecoder(request->id);
        }

        bool stop(int waitMs)
        {
            _waiting.clear();
            _waitingBytes = 0;
            const auto decoders = _running;
            const auto atWork = std::count_if(decoders.cbegin(), decoders.cend(), [](const Request &request) { return request->started; });
            if (atWork > 0)
                qCInfo(lcServerLimits) << "Ending" << atWork << (atWork == 1 ? "picture decoder" : "picture decoders") << "still at work";
            // Their requesters get nothing: the program is ending. The
            // server's end ends its children (the kernel kills them with it).
            _running.clear();
            QElapsedTimer clock;
            clock.start();
            bool ended = true;
            // The server ends and reaps them first, so that none is left for
            // the system to reap; its own end would end them all the same.
            QSet<quint32> left;
            for (const Request &request : decoders) {
                if (request->started)
                    left.insert(request->id);
                endDecoder(request->id);
            }
            while (!left.isEmpty() && _control >= 0 && clock.elapsed() < waitMs) {
                pollfd watched { _control, POLLIN, 0 };
                if (::poll(&watched, 1, int(waitMs - clock.elapsed())) <= 0)
                    continue;
                DecoderServer::Reply reply;
                const ssize_t got = ::recv(_control, &reply, sizeof reply, MSG_DONTWAIT);
                if (got == 0)
                    break;
                if (got == sizeof reply && reply.event == DecoderServer::Ended)
                    left.remove(reply.id);
            }
            if (_server) {
                _server->disconnect();
                _server->kill();
                ended = _server->state() == QProcess::NotRunning || _server->waitForFinished(waitMs);
            }
            // A child has ended once the pipe it writes to is shut.
            for (const Request &request : decoders) {
                while (request->output >= 0 && !request->outputEnded) {
                    drain(*request);
                    const qint64 left = waitMs - clock.elapsed();
                    if (request->outputEnded || left <= 0)
                        break;
                    pollfd watched { request->output, POLLIN, 0 };
                    ::poll(&watched, 1, int(left));
                }
                ended = ended && request->outputEnded;
                release(*request);
            }
            closeServer();
            _waitingBytes = 0;
            return ended;
        }

        // The pool if there is one.
        static DecoderPool *existing() { return slot(); }

    private:
        DecoderPool() = default;

        static QPointer<DecoderPool> &slot()
        {
            static QPointer<DecoderPool> pool;
            return pool;
        }

        ~DecoderPool() override
        {
            for (const Request &request : qAsConst(_running))
                release(*request);
            _running.clear();
            if (_server) {
                _server->disconnect();
                _server->kill();
                _server->waitForFinished(1000);
            }
            closeServer();
        }

        static void deliver(const Request &request, const QImage &image)
        {
            if (auto *watch = static_cast<DecodeWatch *>(request->watch.data())) {
                // From the event loop: `done` may delete what called this.
                const bool svg = request->svg;
                QMetaObject::invokeMethod(watch, [watch, image, svg] { watch->finish(image, svg); }, Qt::QueuedConnection);
            }
        }

        void startNext()
        {
            while (_running.size() < handedPictures && !_waiting.empty()) {
                const Request request = _waiting.front();
                _waiting.pop_front();
                start(request);
            }
        }

        // The server, started when there is none (the first picture, or
        // the one after it ended).
        bool startServer()
        {
            if (_server && _server->state() != QProcess::NotRunning)
                return true;
            closeServer();
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
                return false;
            _control = ends[0];
            _server = new DecoderServerProcess(ends[1], this);
            _server->setProgram(ServerLimits::pictureDecoderProgram());
            _server->setArguments({ QStringLiteral("--serve") });
            // Nothing of the program's environment (its proxy, its session's
            // addresses) reaches the decoders. An empty environment would be
            // the program's own to Qt: it has the one neutral variable.
            QProcessEnvironment environment;
            environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
            _server->setProcessEnvironment(environment);
            _server->setWorkingDirectory(QStringLiteral("/"));
            _server->setStandardInputFile(QProcess::nullDevice());
            _server->setStandardOutputFile(QProcess::nullDevice());
            _server->setStandardErrorFile(QProcess::nullDevice());
            QProcess *server = _server;
            connect(_server, &QProcess::errorOccurred, this, [this, server](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart && server == _server)
                    serverEnded(QStringLiteral("dropped: the picture decoder %1 could not be started: %2")
                                    .arg(server->program(), server->errorString()));
            });
            connect(_server, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, [this, server] {
                if (server == _server)
                    serverEnded(QStringLiteral("dropped: the picture decoder ended while it was decoded"));
            });
            _server->start(QIODevice::NotOpen);
            ::close(ends[1]);
            _controlNotifier = new QSocketNotifier(_control, QSocketNotifier::Read, this);
            connect(_controlNotifier, &QSocketNotifier::activated, this, &DecoderPool::readServer);
            return true;
        }

        void closeServer()
        {
            delete _controlNotifier;
            _controlNotifier = nullptr;
            if (_control >= 0)
                ::close(_control);
            _control = -1;
            if (_server) {
                _server->disconnect();
                if (_server->state() != QProcess::NotRunning)
                    _server->kill();
                _server->deleteLater();
                _server = nullptr;
            }
        }

        // The server is gone, and with it the children it had: their
        // pictures are dropped. The next picture starts another.
        void serverEnded(const QString &why)
        {
            const auto decoders = _running;
            _running.clear();
            for (const Request &request : decoders) {
                drop(*request, request, why);
                release(*request);
            }
            closeServer();
            startNext();
        }

        void start(const Request &request)
        {
            request->id = ++_lastId;
            _running.insert(request->id, request);
            if (!startServer()) {
                finish(request, QStringLiteral("dropped: the picture decoder could not be started"));
                return;
            }
            // The picture, as a file the child reads; the pipe it writes to.
            const int input = ::memfd_create("picture", MFD_CLOEXEC);
            int pipe[2] = { -1, -1 };
            bool ready = input >= 0 && ::pipe2(pipe, O_CLOEXEC) == 0;
            for (qint64 written = 0; ready && written < request->data.size();) {
                const ssize_t n = ::write(input, request->data.constData() + written, size_t(request->data.size() - written));
                if (n < 0 && errno == EINTR)
                    continue;
                ready = n > 0;
                written += n;
            }
            ready = ready && ::lseek(input, 0, SEEK_SET) == 0;
            request->data = QByteArray();
            if (ready) {
                DecoderServer::Request message;
                message.op = DecoderServer::Decode;
                message.id = request->id;
                message.svg = request->svg ? 1 : 0;
                message.width = qMax(request->drawSize.width(), 0);
                message.height = qMax(request->drawSize.height(), 0);
                switch (ServerLimits::DecoderFault(decoderFaultHook.load())) {
                case ServerLimits::DecoderFault::None:
                    break;
                case ServerLimits::DecoderFault::Abort:
                    message.fault = DecoderServer::Abort;
                    break;
                case ServerLimits::DecoderFault::Hang:
                    message.fault = DecoderServer::Hang;
                    break;
                }
                // Its own end, should the program's not come: a little
                // after its budget.
                message.wallSeconds = quint32(request->budgetMs / 1000 + 2);
                ready = send(message, { input, pipe[1] });
            }
            if (input >= 0)
                ::close(input);
            if (pipe[1] >= 0)
                ::close(pipe[1]);
            request->output = pipe[0];
            if (!ready) {
                finish(request, QStringLiteral("dropped: it could not be handed to the picture decoder"));
                return;
            }
            ::fcntl(request->output, F_SETFL, ::fcntl(request->output, F_GETFL) | O_NONBLOCK);
            // Room for an avatar's pixels at once, where the system allows
            // it: the decoder then writes and ends without waiting for us.
            ::fcntl(request->output, F_SETPIPE_SZ, 1024 * 1024);
            request->outputNotifier = new QSocketNotifier(request->output, QSocketNotifier::Read, this);
            connect(request->outputNotifier, &QSocketNotifier::activated, this, [this, request] {
                drain(*request);
                if (request->decoded.size() > maxDecodedBytes)
                    drop(*request, request, QStringLiteral("dropped: its decoder wrote more than a picture"));
                if (request->outputEnded || request->dropped)
                    request->outputNotifier->setEnabled(false);
            });
            request->budget = new QTimer(this);
            request->budget->setSingleShot(true);
            connect(request->budget, &QTimer::timeout, this, [this, request] {
                drop(*request, request, QStringLiteral("dropped: not decoded within %1 ms").arg(request->budgetMs));
            });
        }

        bool send(const DecoderServer::Request &message, std::initializer_list<int> files)
        {
            if (_control < 0)
                return false;
            iovec part { const_cast<DecoderServer::Request *>(&message), sizeof message };
            msghdr header {};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
            if (files.size() > 0) {
                header.msg_control = control;
                header.msg_controllen = CMSG_SPACE(files.size() * sizeof(int));
                cmsghdr *rights = CMSG_FIRSTHDR(&header);
                rights->cmsg_level = SOL_SOCKET;
                rights->cmsg_type = SCM_RIGHTS;
                rights->cmsg_len = CMSG_LEN(files.size() * sizeof(int));
                std::memcpy(CMSG_DATA(rights), files.begin(), files.size() * sizeof(int));
            }
            for (;;) {
                const ssize_t sent = ::sendmsg(_control, &header, MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR)
                    continue;
                return sent == ssize_t(sizeof message);
            }
        }

        void endDecoder(quint32 id)
        {
            DecoderServer::Request message;
            message.op = DecoderServer::End;
            message.id = id;
            send(message, {});
        }

        // Reads what a decoder wrote so far.
        static void drain(DecodeRequest &request)
        {
            char buffer[64 * 1024];
            while (request.output >= 0 && !request.outputEnded) {
                const ssize_t got = ::read(request.output, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    return;
                if (got == 0) {
                    request.outputEnded = true;
                    return;
                }
                if (request.decoded.size() <= maxDecodedBytes)
                    request.decoded.append(buffer, int(got));
            }
        }

        // No picture: one log line, the decoder ended, the requester told.
        void drop(DecodeRequest &state, const Request &request, const QString &why)
        {
            if (state.dropped)
                return;
            state.dropped = true;
            if (_running.contains(state.id))
                endDecoder(state.id);
            if (request->forgotten)
                return;
            qCWarning(lcServerLimits).noquote() << "Picture" << request->what << why;
            deliver(request, {});
        }

        // Its bytes no longer wait (a child has it, or it is gone).
        void stopsWaiting(DecodeRequest &request)
        {
            _waitingBytes -= request.waitingBytes;
            request.waitingBytes = 0;
        }

        void release(DecodeRequest &request)
        {
            stopsWaiting(request);
            delete request.outputNotifier;
            request.outputNotifier = nullptr;
            delete request.budget;
            request.budget = nullptr;
            if (request.output >= 0)
                ::close(request.output);
            request.output = -1;
        }

        // Its decoder is done with it; the next picture may have one.
        void finish(const Request &request, const QString &why)
        {
            if (!why.isEmpty())
                drop(*request, request, why);
            _running.remove(request->id);
            release(*request);
            startNext();
        }

        void readServer()
        {
            for (;;) {
                DecoderServer::Reply reply;
                const ssize_t got = ::recv(_control, &reply, sizeof reply, MSG_DONTWAIT);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    // Its end comes as the server process's end.
                    if (got == 0 && _controlNotifier)
                        _controlNotifier->setEnabled(false);
                    return;
                }
                if (got != sizeof reply)
                    continue;
                const Request request = _running.value(reply.id);
                if (!request)
                    continue;
                if (reply.event == DecoderServer::Started) {
                    request->started = true;
                    stopsWaiting(*request);
                    // The budget runs from the decoder's start.
                    if (request->budget && !request->dropped)
                        request->budget->start(request->budgetMs);
                } else if (reply.event == DecoderServer::Ended) {
                    decoderEnded(request, reply.value);
                } else if (reply.event == DecoderServer::Dropped) {
                    // Asked for by us: its requester is gone.
                    finish(request, QString());
                }
            }
        }

        void decoderEnded(const Request &request, int status)
        {
            // What it wrote is all in the pipe by now.
            drain(*request);
            if (status == -1) {
                finish(request, QStringLiteral("dropped: the picture decoder could not start a decoder for it"));
            } else if (!WIFEXITED(status)) {
                finish(request, QStringLiteral("dropped: its decoder was ended (by its CPU or memory limit, or a fault)"));
            } else if (WEXITSTATUS(status) != 0) {
                // A decoder that found no picture says why, briefly.
                finish(request, QString::fromUtf8(request->decoded.left(256)).simplified());
            } else if (!request->dropped) {
                const QImage image = decodedImage(request->decoded);
                if (image.isNull()) {
                    finish(request, QStringLiteral("dropped: its decoder wrote no picture"));
                } else {
                    request->dropped = true;
                    deliver(request, image);
                    finish(request, QString());
                }
            } else {
                finish(request, QString());
            }
        }

        // Width, height, then the pixels as ARGB32, row after row.
        static QImage decodedImage(const QByteArray &output)
        {
            if (output.size() < decodedHeaderBytes)
                return {};
            quint32 width = 0;
            quint32 height = 0;
            std::memcpy(&width, output.constData(), sizeof width);
            std::memcpy(&height, output.constData() + sizeof width, sizeof height);
            if (width == 0 || height == 0 || width > quint32(ServerLimits::maxImageSide)
                || height > quint32(ServerLimits::maxImageSide)
                || output.size() != decodedHeaderBytes + qint64(4) * width * height)
                return {};
            QImage image(int(width), int(height), QImage::Format_ARGB32);
            if (image.isNull())
                return {};
            const char *pixels = output.constData() + decodedHeaderBytes;
            for (int y = 0; y < int(height); ++y)
                std::memcpy(image.scanLine(y), pixels + qint64(y) * width * 4, width * 4);
            return image;
        }

        std::deque<Request> _waiting;
        qint64 _waitingBytes = 0;
        QHash<quint32, Request> _running;
        quint32 _lastId = 0;
        DecoderServerProcess *_server = nullptr;
        int _control = -1;
        QSocketNotifier *_controlNotifier = nullptr;
    };
}

QString ServerLimits::pictureDecoderProgram()
{
    // Beside the program that runs it, in the build as once installed;
    // never looked up on the PATH.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/brennova-picturedecoder");
}

void ServerLimits::decodeImageLater(
    const QByteArray &data, const QSize &drawSize, const QString &what, QObject *context, DecodedImage done)
{
    if (!context || !done)
        return;
    DecoderPool *pool = DecoderPool::instance();
    auto request = std::make_shared<DecodeRequest>();
    request->what = what;
    request->drawSize = drawSize;
    request->budgetMs = decodeBudget.load();
    auto *watch = new DecodeWatch(context, std::move(done), [request] {
        if (DecoderPool *pool = DecoderPool::existing())
            pool->forget(request.get());
    });
    request->watch = watch;
    const auto deliverNothing = [watch] {
        QMetaObject::invokeMethod(watch, [watch] { watch->finish({}, false); }, Qt::QueuedConnection);
    };
    if (decodingStopped.load() || !pool || QThread::currentThread() != pool->thread()) {
        if (!decodingStopped.load())
            qCWarning(lcServerLimits) << "Picture" << what << "dropped: pictures are decoded for the main thread only";
        deliverNothing();
        return;
    }
    if (data.size() > maxImageBytes) {
        qCWarning(lcServerLimits) << "Picture" << what << "refused:" << data.size() << "bytes, more than" << maxImageBytes;
        deliverNothing();
        return;
    }
    // The check comes first, here: it is quick, and what it refuses no
    // decoder sees. What it lets through is decoded in a process of its own.
    bool svg = false;
    QByteArray drawable;
    switch (checkPicture(data, what, false, &svg, &drawable)) {
    case PictureHead::Refused:
        deliverNothing();
        return;
    case PictureHead::Incomplete:
        qCWarning(lcServerLimits) << "Picture" << what << "refused: no known format and readable size, or cut short";
        deliverNothing();
        return;
    case PictureHead::Accepted:
        break;
    }
    request->svg = svg;
    request->data = drawable;
    pool->add(request);
}

bool ServerLimits::stopDecoding(int waitMs)
{
    decodingStopped.store(true);
    DecoderPool *pool = DecoderPool::existing();
    return !pool || pool->stop(waitMs);
}

ServerLimits::DecoderFault ServerLimits::decoderFault()
{
    return DecoderFault(::VYC::decoderFaultHook.load());
}

void ServerLimits::setDecoderFault(DecoderFault fault)
{
    decoderFaultHook.store(int(fault));
}

ServerLimits::DecodeLimits ServerLimits::decodeLimits()
{
    DecodeLimits limits;
    limits.budgetMs = decodeBudget.load();
    limits.jpegScans = jpegScanLimit.load();
    limits.svgElements = svgElementLimit.load();
    limits.svgStyleRules = svgStyleRuleLimit.load();
    limits.svgElementRules = svgElementRuleLimit.load();
    return limits;
}

void ServerLimits::setDecodeLimits(const DecodeLimits &limits)
{
    decodeBudget.store(limits.budgetMs);
    jpegScanLimit.store(limits.jpegScans);
    svgElementLimit.store(limits.svgElements);
    svgStyleRuleLimit.store(limits.svgStyleRules);
    svgElementRuleLimit.store(limits.svgElementRules);
}

} // namespace VYC
