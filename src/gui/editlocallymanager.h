#pragma once

#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUrl>

namespace VYC {

class EditLocallyJob;

// Takes the "zv://open" links of the server's web interface and runs one
// EditLocallyJob per request token. One instance for the process, created
// on first use and never destroyed; GUI thread only.
class EditLocallyManager : public QObject
{
    Q_OBJECT
public:
    // The parts of a link: user id, path relative to the user's server
    // root, request token. Each may be empty.
    struct EditLocallyInputData
    {
        QString userId;
        QString relPath;
        QString token;
    };

    static EditLocallyManager *instance();

    static EditLocallyInputData parseEditLocallyUrl(const QUrl &url);

    // A text that may hold an edit-locally link, with the value of every
    // "token" query item replaced by its length: the token is a secret and
    // never reaches a log.
    static QString withoutToken(const QString &text);

    // The registered jobs, for tests.
    int jobCount() const { return _jobs.size(); }

public slots:
    void editLocally(const QUrl &url);

private slots:
    void createJob(const QString &userId, const QString &relPath, const QString &token);

private:
    EditLocallyManager() = default;

    void removeJob(const QString &token, const EditLocallyJob *job);

    QHash<QString, QSharedPointer<EditLocallyJob>> _jobs;
};

} // namespace VYC
