/*
 * Builds WebDAV requests for one account, sends them and turns the replies into signals. A job is
 * configured first; start() then composes headers and body, calls sendRequest() and after that the
 * base class's start(), and finished() judges the reply and emits the outcome. finished() returns
 * true once the outcome is out. The folder listing can return false instead: its body is parsed on
 * a worker thread, the findings come back through a future watcher, and the job then deletes
 * itself. Request bodies are buffers owned by their job, so they stay alive as long as the job
 * does.
 */
#include "networkjobs.h"

#include <QBuffer>
#include <QDomDocument>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QXmlStreamReader>
#include <QtConcurrent/QtConcurrentRun>

#include "directgetreply.h"
#include "filesystem.h"
#include "networkutil_p.h"
#include "serverlimits.h"
#include "xmlnamespaces.h"

namespace VYC {

Q_LOGGING_CATEGORY(lcLsColJob, "skarvelin.sync.networkjob.lscol", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropfindJob, "skarvelin.sync.networkjob.propfind", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProppatchJob, "skarvelin.sync.networkjob.proppatch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMkColJob, "skarvelin.sync.networkjob.mkcol", QtInfoMsg)
Q_LOGGING_CATEGORY(lcEtagJob, "skarvelin.sync.networkjob.etag", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSimpleFileJob, "skarvelin.sync.networkjob.simplefilejob", QtInfoMsg)

namespace {

// What a parse error quotes of the server's answer, which may be huge.
constexpr int loggedXmlBytes = 512;

const QByteArray davNamespace = QByteArrayLiteral("DAV:");

// The PROPFIND body asking for the given properties. With vyPrefix, the
// server's upstream namespace is declared once and used by prefix.
QByteArray propfindBody(const QList<QByteArray> &properties, bool vyPrefix)
{
    // Names and namespaces go into the XML as they are, so the caller must pass text that is valid
    // there.
    QByteArray propStr;
    for (const auto &prop : properties) {
        // The split is at the last colon because a namespace can hold colons itself:
        // "DAV::getetag" gives the namespace "DAV:" and the name "getetag", and "urn:x:size" gives
        // "urn:x" and "size".
        const int colIdx = prop.lastIndexOf(':');
        if (colIdx >= 0) {
            const QByteArray ns = prop.left(colIdx);
            const QByteArray name = prop.mid(colIdx + 1);
            if (vyPrefix && ns == XmlNamespaces::vy)
                propStr += "    <vy:" + name + " />\n";
            else
                propStr += "    <" + name + " xmlns=\"" + ns + "\" />\n";
        } else {
            // A name without a colon belongs to DAV: and uses the prefix d, which both forms of
            // the root element below declare.
            propStr += "    <d:" + prop + " />\n";
        }
    }

    QByteArray xml = "<?xml version=\"1.0\" ?>\n";
    if (vyPrefix)
        xml += QByteArrayLiteral("<d:propfind xmlns:d=\"DAV:\" xmlns:vy=\"") + XmlNamespaces::vy + "\">\n";
    else
        xml += "<d:propfind xmlns:d=\"DAV:\">\n";
    xml += "  <d:prop>\n" + propStr + "  </d:prop>\n</d:propfind>\n";
    return xml;
}

// The buffer belongs to the parent, here the job that sends it. It must outlive the call, because
// the network code reads the body while the request is under way.
QBuffer *bodyBuffer(const QByteArray &data, QObject *parent)
{
    auto *buf = new QBuffer(parent);
    // The data has to be set before open(): QBuffer ignores setData() on an open buffer.
    buf->setData(data);
    buf->open(QIODevice::ReadOnly);
    return buf;
}

// The content of a property element as text: nested elements are written as
// bare tags, text as it is. Leaves the reader on the property's end element.
QString readElementContents(QXmlStreamReader &reader)
{
    // Expects the reader on the property's start element. The level counts the nested elements
    // that are open, so the end tag that takes it to -1 is the property's own. A resourcetype
    // holding an empty collection element goes 0, 1, 0, -1 and yields an opening and a closing
    // collection tag, without prefix or attributes. Broken XML ends the loop through atEnd() with
    // the text read so far.
    QString result;
    int level = 0;
    do {
        const auto type = reader.readNext();
        if (type == QXmlStreamReader::StartElement) {
            level++;
            result += QLatin1Char('<') + reader.name().toString() + QLatin1Char('>');
        } else if (type == QXmlStreamReader::Characters) {
            result += reader.text();
        } else if (type == QXmlStreamReader::EndElement) {
            level--;
            if (level < 0)
                break;
            result += QStringLiteral("</") + reader.name().toString() + QLatin1Char('>');
        }
    } while (!reader.atEnd());
    return result;
}

// All elements of that local name, in any namespace, in document order.
QList<QDomElement> elementsByLocalName(const QDomNode &node, const QString &localName)
{
    // Depth-first: a match comes before the matches inside it, and a match is searched for further
    // ones too. The document must have been parsed with namespace processing, since localName() is
    // empty otherwise.
    QList<QDomElement> result;
    for (auto child = node.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (child.localName() == localName)
            result.append(child);
        result += elementsByLocalName(child, localName);
    }
    return result;
}

// A Depth 1 listing may only name the listed directory itself and its direct
// children. A bare prefix test would let "/A" accept "/AB/x" or "/A/b/c".
bool isInListedDirectory(const QString &href, const QString &expectedPath)
{
    // For the root "/" the base becomes empty and the prefix below "/", so the same test works
    // there.
    QString base = expectedPath;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString entry = href;
    // One slash is taken off, as servers end the path of a folder with it. "/A/b/" becomes "/A/b"
    // and passes for the base "/A".
    if (entry.endsWith(QLatin1Char('/')))
        entry.chop(1);
    if (entry == base)
        return true;
    const QString prefix = base + QLatin1Char('/');
    if (!entry.startsWith(prefix))
        return false;
    const QString rest = entry.mid(prefix.size());
    // The empty case is an href such as "/A//": it loses one slash, still matches the prefix "/A/"
    // and has no name left.
    return !rest.isEmpty() && !rest.contains(QLatin1Char('/'));
}

// The decoded href as a path with "." and ".." segments resolved. An href
// with no such segment and no "//" is that path already; the URL round trip
// is kept for the rest.
QString normalizedHrefPath(const QString &decoded)
{
    // The test is deliberately wide: a hidden file such as "/A/.x" also takes the slower way below
    // and comes out unchanged.
    if (!decoded.startsWith(QLatin1Char('.')) && !decoded.contains(QLatin1String("/."))
        && !decoded.contains(QLatin1String("//"))) {
        return decoded;
    }
    // fromLocalFile() takes the text as a literal path, so a "%", "#" or "?" in a file name is not
    // read as URL syntax. Fully decoded output gives the same form as the short way above.
    return QUrl::fromLocalFile(decoded).adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded);
}

}

LsColXMLParser::LsColXMLParser() = default;

// Has to be called before parse(), and the listing must live until parse() returns. Accepted and
// refused entries go into one list, which keeps their order in the document. The ok flag is left
// for the caller to set from the result of parse().
void LsColXMLParser::collect(ParsedListing *listing)
{
    connect(this, &LsColXMLParser::directoryListingIterated, this, [listing](const QString &href, const QMap<QString, QString> &properties) {
        listing->entries.push_back({ href, properties, false });
    });
    connect(this, &LsColXMLParser::directoryListingRefused, this, [listing](const QString &href) {
        listing->entries.push_back({ href, {}, true });
    });
    connect(this, &LsColXMLParser::directoryListingSubfolders, this, [listing](const QStringList &folders) {
        listing->subfolders = folders;
    });
}

// Walks the answer once and keeps the state of the current response in local variables, emitting
// one signal at the end of each response. It relies on href coming before the propstat blocks, as
// properties are filed under the current href. expectedPath must be decoded like the hrefs;
// fileInfo may be null. On false, entries found before the error have already been emitted, but
// neither the subfolder list nor finishedWithoutError() has.
bool LsColXMLParser::parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath)
{
    QStringList folders;
    QString currentHref;
    // Set while the current response names something outside the listing.
    bool currentHrefRefused = false;
    QMap<QString, QString> currentTmpProperties;
    QMap<QString, QString> currentHttp200Properties;
    bool currentPropsHaveHttp200 = false;
    bool insidePropstat = false;
    bool insideProp = false;
    bool insideMultiStatus = false;

    QXmlStreamReader reader(xml);
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));

    // A listing of thousands of entries passes here tens of times per entry:
    // names are compared in place, and only a property's own name and value
    // are copied out.
    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        if (type != QXmlStreamReader::StartElement && type != QXmlStreamReader::EndElement)
            continue;
        // This refers into the reader's own storage, so it must not be used once the reader has
        // moved on.
        const QStringRef name = reader.name();
        // The structural names count in the DAV: namespace alone, so an element called "status" or
        // "response" in another namespace does not disturb the state.
        const bool inDav = reader.namespaceUri() == QLatin1String("DAV:");

        if (type == QXmlStreamReader::StartElement && inDav) {
            if (name == QLatin1String("href")) {
                // The server percent-encodes hrefs; ".." and "." are resolved
                // before the test, so they cannot lead out of the directory.
                const QString decoded = QUrl::fromPercentEncoding(reader.readElementText().toUtf8());
                // Decoding comes first so that encoded dots count as well: "/A/%2e%2e/x" decodes
                // to "/A/../x" and resolves to "/x", which a listing of "/A" refuses.
                const QString hrefString = normalizedHrefPath(decoded);
                currentHrefRefused = !isInListedDirectory(hrefString, expectedPath);
                if (currentHrefRefused) {
                    // One entry that names something else ("..", a name
                    // holding "/", a grandchild, another folder) is left
                    // out; the rest of the listing is good.
                    qCWarning(lcLsColJob) << "Invalid href" << hrefString << "expected starting with" << expectedPath;
                    QString base = expectedPath;
                    if (!base.endsWith(QLatin1Char('/')))
                        base += QLatin1Char('/');
                    // A refused entry is reported as the server named it, not in resolved form: in
                    // a listing of "/A", "/A/../x" is reported as "../x". An href that does not
                    // start with the folder is reported whole.
                    currentHref = decoded.startsWith(base) && decoded.size() > base.size() ? decoded.mid(base.size()) : decoded;
                } else {
                    currentHref = hrefString;
                }
                continue;
            } else if (name == QLatin1String("response")) {
            } else if (name == QLatin1String("propstat")) {
                insidePropstat = true;
            } else if (name == QLatin1String("status") && insidePropstat) {
                const QString httpStatus = reader.readElementText();
                // In WebDAV the status follows the prop element within its propstat, so the
                // properties wait in the temporary map until the end of the propstat, when this
                // flag is known.
                currentPropsHaveHttp200 = httpStatus.startsWith(QLatin1String("HTTP/1.1 200"));
                continue;
            } else if (name == QLatin1String("prop")) {
                insideProp = true;
                continue;
            } else if (name == QLatin1String("multistatus")) {
                insideMultiStatus = true;
                continue;
            }
        }

        if (type == QXmlStreamReader::StartElement && insidePropstat && insideProp) {
            // Every element inside prop is one property.
            const QString propertyName = name.toString();
            // Reads up to and including the property's end tag, so elements nested in a value,
            // such as an href inside an owner, never reach the tests above. The name was copied
            // before this because the call moves the reader.
            const QString propertyContent = readElementContents(reader);
            if (currentHrefRefused) {
                // Nothing of a refused entry is kept.
            } else if (propertyName == QLatin1String("resourcetype") && propertyContent.contains(QLatin1String("collection"))) {
                // Searching the text is enough, since nested elements were written into it as bare
                // tags. The href is stored before its trailing slash is removed, so a folder sent
                // as "/A/b/" stands here, and as a key of fileInfo, with the slash, while
                // directoryListingIterated() reports "/A/b".
                folders.append(currentHref);
            } else if (propertyName == QLatin1String("size")) {
                bool ok = false;
                // Empty or non-numeric text leaves ok false, and then no size is stored; a made-up
                // 0 would look like a real size.
                const auto size = propertyContent.toLongLong(&ok);
                if (ok && fileInfo)
                    (*fileInfo)[currentHref].size = size;
            } else if (propertyName == QLatin1String("fileid")) {
                if (fileInfo)
                    (*fileInfo)[currentHref].fileId = propertyContent.toUtf8();
            }
            // The key is the local name alone: of two properties with the same name in different
            // namespaces, the later one stays.
            currentTmpProperties.insert(propertyName, propertyContent);
            continue;
        }

        if (type == QXmlStreamReader::EndElement && inDav) {
            if (name == QLatin1String("response")) {
                // A response ends in exactly one of the two signals, and the state is then cleared
                // so that nothing carries over to the next one.
                if (currentHrefRefused) {
                    emit directoryListingRefused(currentHref);
                } else {
                    if (currentHref.endsWith(QLatin1Char('/')))
                        currentHref.chop(1);
                    emit directoryListingIterated(currentHref, currentHttp200Properties);
                }
                currentHref.clear();
                currentHrefRefused = false;
                currentHttp200Properties.clear();
            } else if (name == QLatin1String("propstat")) {
                insidePropstat = false;
                // A block with another status, typically 404 for properties the server does not
                // have, is dropped here, so receivers see just the values the server really gave.
                if (currentPropsHaveHttp200)
                    currentHttp200Properties = currentTmpProperties;
                currentTmpProperties.clear();
                currentPropsHaveHttp200 = false;
            } else if (name == QLatin1String("prop")) {
                insideProp = false;
            }
        }
    }

    if (reader.hasError()) {
        qCWarning(lcLsColJob) << "ERROR" << reader.errorString() << "at line" << reader.lineNumber() << "in"
                              << xml.left(loggedXmlBytes) << (xml.size() > loggedXmlBytes ? "…" : "");
        return false;
    } else if (!insideMultiStatus) {
        // Well-formed XML without a multistatus element, such as an XHTML login page, is a failure
        // and not an empty folder.
        qCWarning(lcLsColJob) << "ERROR no WebDAV response?" << xml.left(loggedXmlBytes)
                              << (xml.size() > loggedXmlBytes ? "…" : "");
        return false;
    } else {
        // The subfolder list goes out before the finish signal, so a receiver has everything when
        // it is told of the end.
        emit directoryListingSubfolders(folders);
        emit finishedWithoutError();
    }
    return true;
}

LsColJob::LsColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplyBytes(ServerLimits::maxFolderListingBytes);
    setRunBound(RunBound::Listing);
}

// For a target given as a full URL. The path stays empty, and start() uses the URL as long as it
// is valid.
LsColJob::LsColJob(AccountPtr account, QUrl url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
    setMaxReplyBytes(ServerLimits::maxFolderListingBytes);
    setRunBound(RunBound::Listing);
}

// Takes effect only if called before start(), which builds the body from this list.
void LsColJob::setProperties(QList<QByteArray> properties)
{
    _properties = properties;
}

QList<QByteArray> LsColJob::properties() const
{
    return _properties;
}

void LsColJob::start()
{
    // The request is sent all the same, with an empty prop element.
    if (_properties.isEmpty())
        qCWarning(lcLsColJob) << "Propfind with no properties!";

    auto *buf = bodyBuffer(propfindBody(_properties, true), this);
    QNetworkRequest req;
    // Depth 1 asks for the folder and its direct children, which is exactly what
    // isInListedDirectory() accepts.
    req.setRawHeader(QByteArrayLiteral("Depth"), QByteArrayLiteral("1"));
    // On a connection of our own the reply's read buffer bounds what is
    // held of a listing sent in chunks, too; with Qt's reader it does not.
    req.setAttribute(DirectGetReply::ExpectedBodySizeAttribute, qint64(-1));
    sendRequest(QByteArrayLiteral("PROPFIND"), _url.isValid() ? _url : makeDavUrl(path()), req, buf);
    AbstractNetworkJob::start();
}

// Checks the reply and moves the parsing off this thread. False means the outcome is still to
// come: reportListing() emits it and disposes of the job.
bool LsColJob::finished()
{
    qCInfo(lcLsColJob) << "LSCOL of" << NetworkUtil::loggableUrl(reply()->request().url()) << "FINISHED WITH STATUS"
                       << replyStatusString();

    const QString contentType = reply()->header(QNetworkRequest::ContentTypeHeader).toString();
    const int httpCode = NetworkUtil::httpStatus(reply());
    const bool acceptedType = NetworkUtil::isXmlContentType(contentType);

    // A reply that failed on the way (cut, refused as too large) is not
    // read, even when its status said 207.
    if (httpCode != 207 || !acceptedType || reply()->error() != QNetworkReply::NoError) {
        // wrong content type, wrong HTTP code or any other network error
        emit finishedWithError(reply());
        return true;
    }

    // The server's bytes are read on a worker thread: a listing of
    // thousands of entries takes tens of milliseconds to parse, and several
    // listings answered at once would hold the thread this job lives on
    // (the GUI thread in the program) for all of them. What the parser
    // found is reported here afterwards, in the order it found it.
    // The watcher goes with the job: a job that went meanwhile gets nothing.
    const QByteArray xml = reply()->readAll();
    // Fully decoded, because the parser compares it with decoded hrefs. With an encoded space in
    // it, each entry of a folder named "my docs" would be refused.
    const QString expectedPath = reply()->request().url().path(QUrl::FullyDecoded);
    stopDeadline();
    auto *watcher = new QFutureWatcher<QSharedPointer<ParsedListing>>(this);
    // Connected before setFuture(), so that a parse that ends at once cannot finish unnoticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] { reportListing(*watcher->result()); });
    // The task captures copies and not the job, so it can run on after the job is gone. The parser
    // is created inside the task and thus belongs to the worker thread, where its signals reach
    // the collecting lambdas directly, during parse().
    watcher->setFuture(QtConcurrent::run([xml, expectedPath] {
        auto listing = QSharedPointer<ParsedListing>::create();
        LsColXMLParser parser;
        parser.collect(listing.data());
        listing->ok = parser.parse(xml, &listing->extraFolderInfos, expectedPath);
        return listing;
    }));
    return false;
}

// Runs on the job's thread and replays what the parser found, in place of the parser's own
// signals.
void LsColJob::reportListing(const ParsedListing &listing)
{
    // Stored before the first signal, so that receivers can already look up sizes and file ids.
    _extraFolderInfos = listing.extraFolderInfos;
    // A listing cut short reports what it held up to the cut, then fails.
    for (const auto &entry : listing.entries) {
        if (entry.refused)
            emit directoryListingRefused(entry.href);
        else
            emit directoryListingIterated(entry.href, entry.properties);
    }
    // The reply passed on here has status 207 and no network error, since finished() checked both.
    // A receiver must take the failure from the signal, not from reply()->error().
    if (!listing.ok) {
        // XML parse error
        emit finishedWithError(reply());
    } else {
        emit directoryListingSubfolders(listing.subfolders);
        emit finishedWithoutError();
    }
    // Needed because finished() returned false. Deletion is deferred since this runs inside a
    // signal of the watcher, which is a child of the job.
    deleteLater();
}

PropfindJob::PropfindJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void PropfindJob::setProperties(QList<QByteArray> properties)
{
    _properties = properties;
}

QList<QByteArray> PropfindJob::properties() const
{
    return _properties;
}

void PropfindJob::start()
{
    if (_properties.isEmpty())
        qCWarning(lcLsColJob) << "Propfind with no properties!";

    QNetworkRequest req;
    req.setPriority(QNetworkRequest::HighPriority);
    // Depth 0 asks about the resource itself and not its children, so the result can be one flat
    // map.
    req.setRawHeader(QByteArrayLiteral("Depth"), QByteArrayLiteral("0"));

    // Without the shared prefix, a property outside DAV: declares its namespace on its own
    // element.
    auto *buf = bodyBuffer(propfindBody(_properties, false), this);
    sendRequest(QByteArrayLiteral("PROPFIND"), makeDavUrl(path()), req, buf);
    AbstractNetworkJob::start();
}

bool PropfindJob::finished()
{
    qCInfo(lcPropfindJob) << "PROPFIND of" << NetworkUtil::loggableUrl(reply()->request().url()) << "FINISHED WITH STATUS"
                          << replyStatusString();

    const int httpResultCode = NetworkUtil::httpStatus(reply());

    if (httpResultCode == 207) {
        QDomDocument domDocument;
        QString errorMsg;
        int errorLine = -1;
        int errorColumn = -1;

        // Namespace processing (true) is required: the search for DAV: prop elements and the
        // localName() calls further on find nothing without it.
        if (!domDocument.setContent(reply(), true, &errorMsg, &errorLine, &errorColumn)) {
            qCWarning(lcPropfindJob) << "XML parser error: " << errorMsg << errorLine << errorColumn;
            // As with the listing, this signal can carry a reply that arrived intact with status
            // 207 but could not be parsed.
            emit finishedWithError(reply());
        } else {
            emit result(processPropfindDomDocument(domDocument));
        }
    } else {
        qCWarning(lcPropfindJob) << "*not* successful, http result code is" << httpResultCode
                                 << (httpResultCode == 302 ? reply()->header(QNetworkRequest::LocationHeader).toString()
                                                           : QString());
        emit finishedWithError(reply());
    }
    return true;
}

// Flattens the answer to one map from local name to text, taken from every DAV: prop element of
// the document. If a name occurs twice, the later value replaces the earlier one. An empty
// document gives an empty map.
QVariantMap PropfindJob::processPropfindDomDocument(const QDomDocument &domDocument)
{
    QVariantMap items;
    if (!domDocument.hasChildNodes())
        return items;

    const auto props = domDocument.documentElement().elementsByTagNameNS(QStringLiteral("DAV:"), QStringLiteral("prop"));
    for (int i = 0; i < props.count(); ++i) {
        const auto prop = props.at(i).toElement();
        for (auto child = prop.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
            const QString key = child.localName();
            // Tags are nested elements, so text() would run them together: "red" and "blue" would
            // become "redblue". They are stored as a list instead.
            if (key == QLatin1String("tags")) {
                items.insert(key, processTagsInPropfindDomDocument(domDocument));
            } else if (key == QLatin1String("system-tags")) {
                QVariantList systemTags;
                // The maps are appended one by one because the result needs a list of QVariant,
                // and a list of QVariantMap does not convert to that by itself.
                for (const auto &tag : processSystemTagsInPropfindDomDocument(domDocument))
                    systemTags.append(tag);
                items.insert(key, systemTags);
            } else {
                items.insert(key, child.text());
            }
        }
    }
    return items;
}

QStringList PropfindJob::processTagsInPropfindDomDocument(const QDomDocument &domDocument)
{
    QStringList tags;
    for (const auto &element : elementsByLocalName(domDocument, QStringLiteral("tag")))
        tags.append(element.text());
    return tags;
}

// Each tag becomes a map of its text, under "tag", and its attributes. An element with the text
// "work" and the attribute id="3" gives tag = "work" and id = "3".
QList<QVariantMap> PropfindJob::processSystemTagsInPropfindDomDocument(const QDomDocument &domDocument)
{
    QList<QVariantMap> systemTags;
    for (const auto &element : elementsByLocalName(domDocument, QStringLiteral("system-tag"))) {
        QVariantMap tag;
        tag.insert(QStringLiteral("tag"), element.text());
        const auto attributes = element.attributes();
        for (int j = 0; j < attributes.count(); ++j) {
            const auto attribute = attributes.item(j).toAttr();
            // An attribute without a local name is stored under its full name, so that it does not
            // end up under an empty key.
            const QString name = attribute.localName().isEmpty() ? attribute.name() : attribute.localName();
            tag.insert(name, attribute.value());
        }
        systemTags.append(tag);
    }
    return systemTags;
}

ProppatchJob::ProppatchJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void ProppatchJob::setProperties(QMap<QByteArray, QByteArray> properties)
{
    _properties = properties;
}

QMap<QByteArray, QByteArray> ProppatchJob::properties() const
{
    return _properties;
}

// Escapes the ampersand, both angle brackets and the double quote, which suits element text and
// attribute values in double quotes. A caller uses it for plain text before setProperties(),
// because start() does not escape values.
QByteArray ProppatchJob::xmlEscaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

void ProppatchJob::start()
{
    if (_properties.isEmpty())
        qCWarning(lcProppatchJob) << "Proppatch with no properties!";

    QByteArray propStr;
    for (auto it = _properties.constBegin(); it != _properties.constEnd(); ++it) {
        const QByteArray &keyName = it.key();
        QByteArray keyNs;
        QByteArray localName = keyName;
        // Keys are split as in propfindBody(), but a key without a colon gets no namespace here
        // instead of DAV:.
        const int colIdx = keyName.lastIndexOf(':');
        if (colIdx >= 0) {
            keyNs = keyName.left(colIdx);
            localName = keyName.mid(colIdx + 1);
        }
        propStr += "    <" + localName;
        if (!keyNs.isEmpty())
            propStr += " xmlns=\"" + keyNs + "\" ";
        // The value is inserted unchanged, which lets a caller set nested XML as a value. Plain
        // text with a "<" or "&" in it has to be escaped beforehand.
        propStr += ">" + it.value() + "</" + localName + ">\n";
    }
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propertyupdate xmlns:d=\"DAV:\">\n"
                           "  <d:set><d:prop>\n"
        + propStr + "  </d:prop></d:set>\n"
                    "</d:propertyupdate>\n";

    auto *buf = bodyBuffer(xml, this);
    sendRequest(QByteArrayLiteral("PROPPATCH"), makeDavUrl(path()), QNetworkRequest(), buf);
    AbstractNetworkJob::start();
}

bool ProppatchJob::finished()
{
    qCInfo(lcProppatchJob) << "PROPPATCH of" << NetworkUtil::loggableUrl(reply()->request().url()) << "FINISHED WITH STATUS"
                           << replyStatusString();

    const int httpResultCode = NetworkUtil::httpStatus(reply());
    // The HTTP status alone decides; the body, where WebDAV gives a status for each property, is
    // not read here.
    if (httpResultCode == 207) {
        emit success();
    } else {
        qCWarning(lcProppatchJob) << "*not* successful, http result code is" << httpResultCode
                                  << (httpResultCode == 302 ? reply()->header(QNetworkRequest::LocationHeader).toString()
                                                            : QString());
        emit finishedWithError();
    }
    return true;
}

MkColJob::MkColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

MkColJob::MkColJob(AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _extraHeaders(extraHeaders)
{
}

MkColJob::MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
    , _extraHeaders(extraHeaders)
{
}

void MkColJob::start()
{
    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("Content-Length"), QByteArrayLiteral("0"));
    // Set after Content-Length, so an extra header of the same name replaces the value above.
    for (auto it = _extraHeaders.constBegin(); it != _extraHeaders.constEnd(); ++it)
        req.setRawHeader(it.key(), it.value());

    sendRequest(QByteArrayLiteral("MKCOL"), _url.isValid() ? _url : makeDavUrl(path()), req);
    AbstractNetworkJob::start();
}

bool MkColJob::finished()
{
    qCInfo(lcMkColJob) << "MKCOL of" << NetworkUtil::loggableUrl(reply()->request().url()) << "FINISHED WITH STATUS"
                       << replyStatusString();

    // Judged by the network error and not by one status code. A folder that already exists, which
    // WebDAV answers with 405, therefore ends in finishedWithError(), and the receiver has to tell
    // that case apart.
    if (reply()->error() != QNetworkReply::NoError)
        emit finishedWithError(reply());
    else
        emit finishedWithoutError();
    return true;
}

RequestEtagJob::RequestEtagJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void RequestEtagJob::start()
{
    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("Depth"), QByteArrayLiteral("0"));

    // resourcetype is requested along with the ETag so that finished() can also tell whether the
    // path is a folder.
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propfind xmlns:d=\"DAV:\">\n"
                           "  <d:prop>\n"
                           "    <d:getetag/>\n"
                           "    <d:resourcetype/>\n"
                           "  </d:prop>\n"
                           "</d:propfind>\n";
    auto *buf = bodyBuffer(xml, this);
    sendRequest(QByteArrayLiteral("PROPFIND"), makeDavUrl(path()), req, buf);

    // An error already present at this point is just logged; the result is still emitted from
    // finished().
    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcEtagJob) << "request network error: " << reply()->errorString();
    AbstractNetworkJob::start();
}

bool RequestEtagJob::finished()
{
    qCInfo(lcEtagJob) << "Request Etag of" << NetworkUtil::loggableUrl(reply()->request().url()) << "FINISHED WITH STATUS"
                      << replyStatusString();

    const int httpCode = NetworkUtil::httpStatus(reply());
    if (httpCode == 207) {
        QXmlStreamReader reader(reply());
        reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
        QByteArray etag;
        while (!reader.atEnd()) {
            const auto type = reader.readNext();
            if (type == QXmlStreamReader::StartElement && reader.namespaceUri() == QLatin1String("DAV:")) {
                if (reader.name() == QLatin1String("getetag")) {
                    const auto etagText = reader.readElementText().toUtf8();
                    const auto parsedTag = parseEtag(etagText.constData());
                    // If parsing leaves nothing, the text is kept as sent, so that a tag the
                    // server did give does not look like a missing one.
                    etag += parsedTag.isEmpty() ? etagText : parsedTag;
                } else if (reader.name() == QLatin1String("collection")) {
                    // An element named collection appears inside resourcetype for folders. The
                    // flag is only ever raised here, and this happens before the signals below, so
                    // receivers can rely on it.
                    _isCollection = true;
                }
            }
        }
        // The Date header, without the accessor's check: it may be absent.
        const auto serverTime = QDateTime::fromString(QString::fromUtf8(_responseTimestamp), Qt::RFC2822Date);
        // If the header is absent or unreadable, the time is an invalid QDateTime, which receivers
        // must be ready for. This signal is sent for status 207 alone, while finishedWithResult()
        // follows in either case, carrying the tag or the error.
        emit etagRetrieved(etag, serverTime);
        emit finishedWithResult(etag);
    } else {
        emit finishedWithResult(HttpError{ httpCode, errorString() });
    }
    return true;
}

EntityExistsJob::EntityExistsJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void EntityExistsJob::start()
{
    sendRequest(QByteArrayLiteral("HEAD"), makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

bool EntityExistsJob::finished()
{
    // Emitted whatever the outcome, a 404 included: the receiver has to read the answer from the
    // reply's status or error.
    emit exists(reply());
    return true;
}

SimpleFileJob::SimpleFileJob(AccountPtr account, const QString &filePath, QObject *parent)
    : AbstractNetworkJob(account, filePath, parent)
{
}

// Resolves the job's path to its WebDAV URL and leaves the rest to the overload that takes a URL.
QNetworkReply *SimpleFileJob::startRequest(const QByteArray &verb, const QNetworkRequest req, QIODevice *requestBody)
{
    return startRequest(verb, makeDavUrl(path()), req, requestBody);
}

QNetworkReply *SimpleFileJob::startRequest(
    const QByteArray &verb, const QUrl &url, const QNetworkRequest req, QIODevice *requestBody)
{
    // Remembered for the log line in finished(), since this class serves any verb.
    _verb = verb;
    const auto reply = sendRequest(verb, url, req, requestBody);

    if (reply->error() != QNetworkReply::NoError)
        qCWarning(lcSimpleFileJob) << verb << " Network error: " << reply->errorString();
    AbstractNetworkJob::start();
    // The reply is returned so that the caller can connect to it while it is running.
    return reply;
}

bool SimpleFileJob::finished()
{
    qCInfo(lcSimpleFileJob) << _verb << "for" << NetworkUtil::loggableUrl(reply()->request().url()) << "FINISHED WITH STATUS"
                            << replyStatusString();
    emit finishedSignal(reply());
    return true;
}

DeleteJob::DeleteJob(AccountPtr account, const QString &path, QObject *parent)
    : SimpleFileJob(account, path, parent)
{
}

// Leaves the path empty; start() sends the request to this URL if it is valid.
DeleteJob::DeleteJob(AccountPtr account, const QUrl &url, QObject *parent)
    : SimpleFileJob(account, QString(), parent)
    , _url(url)
{
}

void DeleteJob::start()
{
    QNetworkRequest req;
    // The header is left out altogether when no token is set, rather than sent with an empty
    // value.
    if (!_folderToken.isEmpty())
        req.setRawHeader(QByteArrayLiteral("e2e-token"), _folderToken);

    if (_url.isValid())
        startRequest(QByteArrayLiteral("DELETE"), _url, req);
    else
        startRequest(QByteArrayLiteral("DELETE"), req);
}

QByteArray DeleteJob::folderToken() const
{
    return _folderToken;
}

// Must be called before start(), which copies the token into the request.
void DeleteJob::setFolderToken(const QByteArray &folderToken)
{
    _folderToken = folderToken;
}

}
