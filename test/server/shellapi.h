#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVector>

#include "serverexchange.h"

namespace VYC {

class DavTree;

// What the test server offers the desktop's shell integration: previews of
// image files scaled to a size, and direct editors (listed in the
// capabilities, opened through a URL). Owned by TestServer; lives on its
// thread.
class ShellApi
{
public:
    struct Editor
    {
        QString id;
        QString name;
        QStringList mimetypes;
        QStringList optionalMimetypes;
    };

    // Direct editors; none by default. The capabilities name the listing
    // once there is one.
    QVector<Editor> editors() const { return _editors; }
    void setEditors(const QVector<Editor> &editors) { _editors = editors; }

    // GET "/index.php/core/preview" with "fileId", "x" and "y".
    ServerResponse preview(const QByteArray &query, const DavTree *tree) const;

    struct Answer
    {
        bool handled = false;
        int ocsStatus = 200;
        QJsonValue data;
        QString message;
    };
    // The OCS endpoints below "apps/files/api/v1/directEditing".
    Answer directEditing(const QByteArray &method, const QString &api, const QByteArray &query, const QString &origin,
        const DavTree *tree) const;

private:
    QVector<Editor> _editors;
};

} // namespace VYC
