#include "svgcheck.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QXmlStreamReader>

#include <vector>

#include "picturelimits.h"

namespace VYC {

bool Pictures::looksLikeSvg(const QByteArray &data)
{
    const QByteArray head = data.left(4096).trimmed();
    return head.startsWith("<svg") || ((head.startsWith("<?xml") || head.startsWith("<!")) && head.contains("<svg"));
}

namespace {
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
}

Pictures::SvgCheck Pictures::checkSvg(const QByteArray &data)
{
    auto refuse = [](const QString &why) { return SvgCheck { PictureHead::Refused, why }; };
    QXmlStreamReader xml(data);
    // Names are taken as written: a prefix must not make an element or
    // attribute that is not allowed pass for one that is.
    xml.setNamespaceProcessing(false);
    QStringList within; // the elements the reader is in
    std::vector<int> open; // and their nodes
    QString css; // the text of the current <style>
    // What drawing it costs: each element a node, each selector of
    // the style sheets a rule matched against every node.
    const DecodeLimits limits = decodeLimits();
    const int elementLimit = limits.svgElements;
    const int ruleLimit = limits.svgStyleRules;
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
        return SvgCheck { PictureHead::Incomplete, {} };
    if (xml.hasError())
        return refuse(QStringLiteral("is not well-formed: ") + xml.errorString());
    const qint64 drawn = drawnElements(nodes, byId, elementLimit);
    if (drawn < 0)
        return refuse(QStringLiteral("has an element that draws itself"));
    if (drawn > elementLimit)
        return refuse(QStringLiteral("draws more than %1 elements").arg(elementLimit));
    const qint64 costLimit = limits.svgElementRules;
    if (drawn * rules > costLimit) {
        return refuse(QStringLiteral("draws %1 elements with %2 style rules, more than %3 matches")
                          .arg(drawn)
                          .arg(rules)
                          .arg(costLimit));
    }
    return SvgCheck { PictureHead::Accepted, {} };
}

} // namespace VYC
