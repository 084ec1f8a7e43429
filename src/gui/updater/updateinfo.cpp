/*
 * Turns the update endpoint's XML answer into an UpdateInfo. parseString has QDom parse the text,
 * then parseElement checks the root tag and copies the known child elements. Success travels
 * separately through the ok flag, because an empty result alone does not tell a failure from a
 * document without fields.
 */
#include "updateinfo.h"

#include <QDomDocument>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

namespace VYC {

namespace {
    UpdateInfo parseElement(const QDomElement &root, bool *ok)
    {
        UpdateInfo info;
        if (root.tagName() != QLatin1String("veveduvovuzare")) {
            qCCritical(lcUpdater).noquote() << QStringLiteral("Expected 'fernwoldclient', got '") + root.tagName() + QStringLiteral("'.");
            *ok = false;
            return {};
        }
        // Unknown elements are skipped, a missing one leaves its field empty, and of a repeated
        // one the last wins.
        for (auto child = root.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
            const QString name = child.tagName();
            if (name == QLatin1String("version"))
                info.setVersion(child.text());
            else if (name == QLatin1String("versionstring"))
                info.setVersionString(child.text());
            else if (name == QLatin1String("web"))
                info.setWeb(child.text());
            else if (name == QLatin1String("downloadurl"))
                info.setDownloadUrl(child.text());
        }
        *ok = true;
        return info;
    }
}

UpdateInfo UpdateInfo::parseString(const QString &xml, bool *ok)
{
    QDomDocument doc;
    QString errorMsg;
    int errorLine = 0;
    int errorCol = 0;
    if (!doc.setContent(xml, false, &errorMsg, &errorLine, &errorCol)) {
        const QString line = xml.split(QLatin1Char('\n')).value(errorLine - 1);
        qCWarning(lcUpdater).noquote() << errorMsg + QStringLiteral(" at ") + QString::number(errorLine) + QLatin1Char(',')
                + QString::number(errorCol) + QLatin1Char('\n') + line + QLatin1Char('\n')
                + QString(qMax(0, errorCol - 1), QLatin1Char(' ')) + QLatin1Char('^') + QLatin1Char('\n')
                + QStringLiteral("->") + xml + QStringLiteral("<-");
        if (ok)
            *ok = false;
        return {};
    }
    // parseElement writes through its pointer unconditionally, so it gets a local flag; the
    // caller's ok may be null.
    bool parsed = false;
    UpdateInfo info = parseElement(doc.documentElement(), &parsed);
    if (ok)
        *ok = parsed;
    return info;
}

} // namespace VYC
