/*
 * Builds Activity values from the JSON a server sends and picks the icon paths for file types.
 * Activity::fromServerJson drives the work in one pass: plain fields first, then the rich subject
 * with its parameters, then previews, then action links. Some later steps read what earlier ones
 * stored, such as the calendar link and the bordered icons, so the order matters. Display texts
 * are cut by rowText, and links are completed from the account's URL by absoluteLink.
 * FileTypeLookup offers the same icon choice by type name and remembers its results.
 */
#include "activity.h"

#include <QJsonArray>
#include <QMimeDatabase>
#include <QMimeType>
#include <QRegularExpression>

#include <cmath>

namespace VYC {

namespace {

// A path without scheme or host; fromServerJson puts the account's URL in front of it for preview
// icons.
const QString fileTypeIconBase = QStringLiteral("/index.php/apps/theming/img/core/filetypes/");

// An id of the server as a 64-bit number: JSON numbers arrive as doubles,
// some servers send digits as text; anything else, or a value beyond the
// 64-bit range, is 0.
qint64 readId(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Converting a double outside the range of qint64 is undefined behaviour, so the bounds
        // sit just inside the limit of about 9.22e18. NaN would pass both comparisons, hence the
        // finite test. The cast below drops a fraction: 12.7 gives 12.
        if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18)
            return 0;
        return static_cast<qint64>(d);
    }
    if (value.isString()) {
        bool ok = false;
        // The whole text has to be a number: "42" gives 42, while "42a" clears ok and ends as 0.
        const qint64 id = value.toString().toLongLong(&ok);
        return ok ? id : 0;
    }
    return 0;
}

// inherits() accepts the type itself, its aliases and its ancestors, so a listed name also covers
// the types derived from it.
bool inheritsAny(const QMimeType &type, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (type.inherits(QString::fromLatin1(name)))
            return true;
    }
    return false;
}

} // namespace

QString Activity::rowText(const QJsonValue &value)
{
    QString text = value.toString();
    // The ellipsis is added after the cut, so a result can be maxRowTextLength + 1 units long.
    // Cutting such a result again removes the ellipsis and puts it back, which makes repeated
    // calls harmless.
    if (text.size() > maxRowTextLength) {
        text.truncate(maxRowTextLength);
        text += QChar(0x2026);
    }
    return text;
}

ActivityLink ActivityLink::fromJson(const QJsonObject &json)
{
    ActivityLink link;
    // The label arrives percent-encoded: "Mark%20read" becomes "Mark read".
    link._label = QUrl::fromPercentEncoding(json.value(QStringLiteral("label")).toString().toUtf8());
    link._link = json.value(QStringLiteral("link")).toString();
    link._verb = json.value(QStringLiteral("type")).toString().toUtf8();
    link._primary = json.value(QStringLiteral("primary")).toBool(false);
    return link;
}

// Identity is type, id and account name. Content such as subject or date is left out, so an
// updated copy of an activity still equals the old one, while the same id under another account
// name does not.
bool operator==(const Activity &a, const Activity &b)
{
    return a._type == b._type && a._id == b._id && a._accountName == b._accountName;
}

// Completes a link with the parts it lacks from the account's URL. For "/apps/files?dir=x" the
// path and query stay as sent and scheme and host are filled in; the account's own path is not put
// in front.
QUrl absoluteLink(const QUrl &accountUrl, const QString &link)
{
    // A server-relative link keeps its query: the lenient parse would take
    // it for a local file path and encode the "?" into the path.
    QUrl url = link.startsWith(QLatin1Char('/')) && !link.startsWith(QLatin1String("//")) ? QUrl(link, QUrl::TolerantMode)
                                                                                            : QUrl::fromUserInput(link);
    // An empty link ends here too, since fromUserInput gives an invalid URL for it. Callers can
    // therefore test the result with isEmpty().
    if (!url.isValid())
        return QUrl();
    if (url.host().isEmpty()) {
        url.setScheme(accountUrl.scheme());
        url.setHost(accountUrl.host(QUrl::FullyDecoded));
    }
    if (url.port() == -1)
        url.setPort(accountUrl.port());
    return url;
}

QString mimeTypeIconPath(const QMimeType &mimeType)
{
    if (!mimeType.isValid())
        return fileTypeIconBase + QStringLiteral("file.svg");
    const QString name = mimeType.name();
    QString file;
    // The order of the tests decides. A type derived from text/plain takes the text icon even if
    // its name starts with "image" or belongs to a later group.
    if (mimeType.inherits(QStringLiteral("text/plain"))) {
        file = QStringLiteral("text.svg");
    } else if (name.startsWith(QLatin1String("image"))) {
        file = QStringLiteral("image.svg");
    } else if (name.startsWith(QLatin1String("audio"))) {
        file = QStringLiteral("audio.svg");
    } else if (name.startsWith(QLatin1String("video"))) {
        file = QStringLiteral("video.svg");
    } else if (inheritsAny(mimeType,
                   { "application/vnd.oasis.opendocument.text", "application/msword",
                       "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                       "application/vnd.openxmlformats-officedocument.wordprocessingml.template",
                       "application/vnd.ms-word.document.macroEnabled.12", "application/vnd.ms-word.template.macroEnabled.12",
                       "application/vnd.apple.pages" })) {
        file = QStringLiteral("x-office-document.svg");
    } else if (mimeType.inherits(QStringLiteral("application/vnd.oasis.opendocument.graphics"))) {
        file = QStringLiteral("x-office-drawing.svg");
    } else if (inheritsAny(mimeType,
                   { "application/vnd.oasis.opendocument.presentation", "application/vnd.ms-powerpoint",
                       "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                       "application/vnd.openxmlformats-officedocument.presentationml.template",
                       "application/vnd.openxmlformats-officedocument.presentationml.slideshow",
                       "application/vnd.ms-powerpoint.addin.macroEnabled.12",
                       "application/vnd.ms-powerpoint.presentation.macroEnabled.12",
                       "application/vnd.ms-powerpoint.template.macroEnabled.12",
                       "application/vnd.ms-powerpoint.slideshow.macroEnabled.12", "application/vnd.apple.keynote" })) {
        file = QStringLiteral("x-office-presentation.svg");
    } else if (inheritsAny(mimeType,
                   { "application/vnd.oasis.opendocument.spreadsheet", "application/vnd.ms-excel",
                       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                       "application/vnd.openxmlformats-officedocument.spreadsheetml.template",
                       "application/vnd.ms-excel.sheet.macroEnabled.12", "application/vnd.ms-excel.template.macroEnabled.12",
                       "application/vnd.ms-excel.addin.macroEnabled.12", "application/vnd.ms-excel.sheet.binary.macroEnabled.12",
                       "application/vnd.apple.numbers" })) {
        // There is no spreadsheet icon on the server.
        file = QStringLiteral("x-office-document.svg");
    } else if (mimeType.inherits(QStringLiteral("application/pdf"))) {
        file = QStringLiteral("application-pdf.svg");
    } else {
        file = QStringLiteral("file.svg");
    }
    return fileTypeIconBase + file;
}

// The default match mode may open the file and look at its content when the name does not settle
// the type, so this can cost disk access.
QString FileTypeLookup::mimeTypeNameForFile(const QString &localPath) const
{
    return _db.mimeTypeForFile(localPath).name();
}

QString FileTypeLookup::iconPathForMimeTypeName(const QString &mimeTypeName)
{
    auto it = _iconByType.constFind(mimeTypeName);
    // Each type name is resolved once. An unknown name yields an invalid type and thus file.svg,
    // and that answer is cached as well.
    if (it == _iconByType.constEnd())
        it = _iconByType.insert(mimeTypeName, mimeTypeIconPath(_db.mimeTypeForName(mimeTypeName)));
    return *it;
}

// The account may be null: the account name then stays empty, links gain no host and the activity
// does not count as the current user's.
Activity Activity::fromServerJson(const QJsonObject &json, const AccountPtr &account)
{
    Activity activity;
    activity._type = ActivityType;
    const QString user = json.value(QStringLiteral("user")).toString();
    const QUrl accountUrl = account ? account->url() : QUrl();

    activity._eventType = json.value(QStringLiteral("type")).toString();
    activity._objectType = json.value(QStringLiteral("object_type")).toString();
    activity._objectId = json.value(QStringLiteral("object_id")).toInt(0);
    activity._objectName = json.value(QStringLiteral("object_name")).toString();
    activity._id = readId(json.value(QStringLiteral("activity_id")));
    activity._subject = rowText(json.value(QStringLiteral("subject")));
    activity._message = rowText(json.value(QStringLiteral("message")));
    activity._filePath = json.value(QStringLiteral("object_name")).toString();
    activity._accountName = account ? account->displayName() : QString();
    activity._link = absoluteLink(accountUrl, json.value(QStringLiteral("link")).toString());
    activity._dateTime = QDateTime::fromString(json.value(QStringLiteral("datetime")).toString(), Qt::ISODate);
    activity._iconUrl = json.value(QStringLiteral("icon")).toString();
    // Without the test for an empty user, an activity lacking that field would match an account
    // whose davUser is empty.
    activity._isCurrentUserFileActivity =
        activity._objectType == QLatin1String("files") && account && !user.isEmpty() && user == account->davUser();
    // Counts the keys of a JSON object: two keys give true, one gives false. An array or a missing
    // value converts to an empty object and gives false.
    activity._multipleObjects = json.value(QStringLiteral("objects")).toObject().size() > 1;

    const QJsonArray rich = json.value(QStringLiteral("subject_rich")).toArray();
    // Expects the text at index 0 and the parameters, keyed by marker name, at index 1. With fewer
    // elements the rich and resolved subjects keep their defaults.
    if (rich.size() > 1) {
        activity._richSubject = rowText(rich.at(0));
        const QJsonObject parameters = rich.at(1).toObject();
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            const QJsonObject p = it.value().toObject();
            RichSubjectParameter parameter;
            parameter._type = p.value(QStringLiteral("type")).toString();
            parameter._id = p.value(QStringLiteral("id")).toString();
            parameter._name = rowText(p.value(QStringLiteral("name")));
            parameter._path = p.value(QStringLiteral("path")).toString();
            parameter._link = absoluteLink(accountUrl, p.value(QStringLiteral("link")).toString());
            activity._subjectRichParameters.insert(it.key(), QVariant::fromValue(parameter));
            // The first parameter with a usable link supplies it, because the activity's link is
            // no longer empty afterwards. A link sent with the activity itself takes precedence.
            if (activity._objectType == QLatin1String("calendar") && activity._link.isEmpty())
                activity._link = parameter._link;
        }

        // Markers are found in the text as the server sent it; each one is
        // replaced everywhere by its parameter's name.
        QString resolved = activity._richSubject;
        static const QRegularExpression marker(QStringLiteral("({[a-zA-Z0-9]*})"));
        static const QRegularExpression braces(QStringLiteral("[{}]"));
        // With user named Ann and file named a.txt, "{user} shared {file}" becomes "Ann shared
        // a.txt". Matching runs over the stored text while replacements go into the copy, so the
        // iteration is not disturbed. Names with characters other than ASCII letters and digits,
        // such as "{user-1}", do not match and stay as they are.
        auto matches = marker.globalMatch(activity._richSubject);
        while (matches.hasNext()) {
            const QString found = matches.next().captured(1);
            QString name = found;
            name.remove(braces);
            // A marker without a parameter is replaced by the name of a default-constructed one.
            const auto parameter = activity._subjectRichParameters.value(name).value<RichSubjectParameter>();
            resolved.replace(found, parameter._name, Qt::CaseSensitive);
        }
        // Inserted names can make the text longer than the limit again, so it is cut a second
        // time.
        activity._resolvedSubject = rowText(resolved);
    }

    const QJsonArray previews = json.value(QStringLiteral("previews")).toArray();
    for (const auto &value : previews) {
        const QJsonObject p = value.toObject();
        PreviewData preview;
        preview._link = p.value(QStringLiteral("link")).toString();
        preview._mimeType = p.value(QStringLiteral("mimeType")).toString();
        preview._fileId = p.value(QStringLiteral("fileId")).toInt(0);
        preview._view = p.value(QStringLiteral("view")).toString();
        preview._filename = p.value(QStringLiteral("filename")).toString();
        // Text and PDF previews show a file type icon instead of the source sent by the server:
        // "application/pdf" leads to application-pdf.svg. The account's URL is prepended whole, so
        // its path is kept here, unlike in absoluteLink.
        if (preview._mimeType.contains(QLatin1String("text/")) || preview._mimeType.contains(QLatin1String("/pdf"))) {
            preview._source = accountUrl.toString() + mimeTypeIconPath(QMimeDatabase().mimeTypeForName(preview._mimeType));
            preview._isMimeTypeIcon = true;
        } else {
            preview._source = p.value(QStringLiteral("source")).toString();
            preview._isMimeTypeIcon = p.value(QStringLiteral("isMimeTypeIcon")).toBool(false);
        }
        activity._previews.append(preview);
    }

    // Has to follow the preview loop, as the bundled bordered icons are used when there is at
    // least one preview. An icon that matches none of the three names keeps the server's URL.
    if (!activity._previews.isEmpty()) {
        if (activity._iconUrl.contains(QLatin1String("add-color.svg")))
            activity._iconUrl = QStringLiteral("qrc:///client/theme/colored/add-bordered.svg");
        else if (activity._iconUrl.contains(QLatin1String("delete-color.svg")))
            activity._iconUrl = QStringLiteral("qrc:///client/theme/colored/delete-bordered.svg");
        else if (activity._iconUrl.contains(QLatin1String("change.svg")))
            activity._iconUrl = QStringLiteral("qrc:///client/theme/colored/change-bordered.svg");
    }

    // Links keep the server's order. An element that is not an object still adds a link, built
    // from empty values.
    const QJsonArray actions = json.value(QStringLiteral("actions")).toArray();
    for (const auto &action : actions)
        activity._links.append(ActivityLink::fromJson(action.toObject()));

    return activity;
}

} // namespace VYC
