/*
 * Serves image previews and the direct-editing endpoints that a desktop client calls. Both work on
 * the caller's tree: a preview finds its file by id and scales it, while opening an editor finds
 * the file by path and returns a URL. The list of editors set by a test is the only state, and
 * neither request changes it.
 */
#include "shellapi.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

#include <functional>

#include "davtree.h"

namespace VYC {

namespace {

    // The node of a file id in either form the server hands out: the "id"
    // form (number and instance) or the plain number.
    const DavNode *nodeOfFileId(const DavTree *tree, const QString &fileId)
    {
        if (fileId.isEmpty() || !tree)
            return nullptr;
        bool numeric = false;
        const quint64 number = fileId.toULongLong(&numeric);
        const DavNode *found = nullptr;
        // Walks the tree depth first and compares both forms of the id at each node. Once a match
        // is stored, the calls still pending return at once.
        std::function<void(const DavNode *)> walk = [&](const DavNode *node) {
            if (found)
                return;
            if (tree->fileIdOf(node) == fileId || (numeric && node->id == number)) {
                found = node;
                return;
            }
            for (const auto &child : node->children)
                walk(child.second.get());
        };
        walk(tree->root());
        return found;
    }

} // namespace

ServerResponse ShellApi::preview(const QByteArray &query, const DavTree *tree) const
{
    const QUrlQuery q(QString::fromUtf8(query));
    const auto *node = nodeOfFileId(tree, q.queryItemValue(QStringLiteral("fileId")));
    const int x = q.queryItemValue(QStringLiteral("x")).toInt();
    const int y = q.queryItemValue(QStringLiteral("y")).toInt();
    ServerResponse r;
    // A size that is missing or unreadable converts to 0 and is refused here together with unknown
    // ids and folders.
    if (!node || node->isDir || x < 1 || y < 1) {
        r.status = 404;
        return r;
    }
    QImage image;
    const auto content = tree->openContent(node);
    if (!content || !image.loadFromData(content->readAll())) {
        // What the server answers for a file it makes no preview of.
        r.body = "[]";
        r.setHeader("Content-Type", "application/json; charset=utf-8");
        return r;
    }
    // The buffer writes straight into the answer's body. The aspect ratio is kept, so a 400x200
    // picture asked for at 100x100 comes out as 100x50.
    QBuffer buffer(&r.body);
    buffer.open(QIODevice::WriteOnly);
    image.scaled(x, y, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(&buffer, "PNG");
    r.setHeader("Content-Type", "image/png");
    return r;
}

ShellApi::Answer ShellApi::directEditing(const QByteArray &method, const QString &api, const QByteArray &query,
    const QString &origin, const DavTree *tree) const
{
    // "handled" stays false for paths and methods that are not served here, which tells the OCS
    // layer to try its next handler.
    Answer a;
    if (api == QLatin1String("apps/files/api/v1/directEditing") && method == "GET") {
        QJsonObject editors;
        for (const auto &e : _editors) {
            editors.insert(e.id, QJsonObject{ { QStringLiteral("id"), e.id }, { QStringLiteral("name"), e.name },
                                     { QStringLiteral("mimetypes"), QJsonArray::fromStringList(e.mimetypes) },
                                     { QStringLiteral("optionalMimetypes"), QJsonArray::fromStringList(e.optionalMimetypes) } });
        }
        a.handled = true;
        a.data = QJsonObject{ { QStringLiteral("editors"), editors }, { QStringLiteral("creators"), QJsonObject() } };
        return a;
    }
    if (api == QLatin1String("apps/files/api/v1/directEditing/open") && method == "POST") {
        a.handled = true;
        const QUrlQuery q(QString::fromUtf8(query));
        const QString path = q.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
        const QString editorId = q.queryItemValue(QStringLiteral("editorId"), QUrl::FullyDecoded);
        bool known = false;
        for (const auto &e : _editors)
            known = known || e.id == editorId;
        const DavNode *node = tree ? tree->find(path) : nullptr;
        // An unknown editor, a missing file and a folder all get the same 403, so the message does
        // not tell a client which of them it was.
        if (!known || !node || node->isDir) {
            a.ocsStatus = 403;
            a.message = QStringLiteral("Cannot open the file with this editor");
            return a;
        }
        const QString url = origin + QStringLiteral("/index.php/apps/files/directEditing/") + QString::number(node->id)
            + QStringLiteral("?editor=") + editorId;
        a.data = QJsonObject{ { QStringLiteral("url"), url } };
        return a;
    }
    return a;
}

} // namespace VYC
