#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QVector>

#include "abstractnetworkjob.h"

namespace VYC {

Q_DECLARE_LOGGING_CATEGORY(lcOcs)

// Base of the GUI's requests to the server's OCS REST API: collects verb,
// parameters and raw headers, sends one request with the JSON format
// selected, and decides success by the OCS status code of the reply against a
// per-job list. Created on the heap without parent by a subclass operation;
// reports once (jobFinished or ocsError) and deletes itself. GUI thread only.
class OcsJob : public AbstractNetworkJob
{
    Q_OBJECT

public:
    explicit OcsJob(AccountPtr account);

    void setVerb(const QByteArray &verb);
    void setParameter(const QString &name, const QString &value);
    void addAcceptedStatusCode(int code);
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);
    // Adds an identifier from a server reply (a share id) below the path as
    // exactly one encoded segment. An empty, "." or ".." segment could address
    // something else: the job then sends nothing and reports ocsError.
    void appendPathSegment(const QString &segment);

    // The OCS status code and message of a reply document; 0 and empty when
    // the document has no "ocs"/"meta"/"statuscode".
    static int jsonStatusCode(const QJsonDocument &json, QString &message);

signals:
    void jobFinished(QJsonDocument reply, int statusCode);
    void ocsError(int statusCode, const QString &message);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

protected slots:
    void start() override;

private slots:
    bool finished() override;

private:
    // The account URL joined with the path and the encoded segments, no query.
    QUrl requestUrl() const;

    QByteArray _verb;
    QHash<QString, QString> _params;
    QVector<int> _passStatusCodes;
    QNetworkRequest _request;
    QStringList _segments; // encoded
    QString _refusedSegment;
    bool _segmentRefused = false;
};

}
