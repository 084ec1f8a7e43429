#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

namespace VYC {

// The test server's check of edit-locally requests: the web interface's
// "open locally" hands out a token for one user and one file, and POST
// "apps/files/api/v1/openlocaleditor/<token>" with the file's "path"
// answers 200 exactly once for it. Other answers come from fault rules.
// Owned by TestServer; tests issue tokens from any thread.
class EditLocallyApi
{
public:
    // A token for the user's file (path below the user's root, with or
    // without a leading "/"): the given one, or 128 fresh letters and
    // digits when empty.
    QString issueToken(const QString &user, const QString &path, const QString &token = QString());
    // How many issued tokens are still unused.
    int openTokenCount() const;

    struct Answer
    {
        bool handled = false;
        int ocsStatus = 200;
        QString message;
    };
    // Whether the OCS path after "/ocs/v2.php/" is this API's.
    static bool handles(const QString &endpoint);
    // endpoint: the OCS path after "/ocs/v2.php/"; query: the raw query, or
    // the form body of a POST that came without one.
    Answer handle(const QString &user, const QByteArray &method, const QString &endpoint, const QByteArray &query);

private:
    struct Issued
    {
        QString user;
        QString path;
    };
    mutable QMutex _mutex;
    QHash<QString, Issued> _tokens;
};

} // namespace VYC
