/*
 * Network jobs that move end-to-end encryption state between the client and the server: folder
 * metadata, folder locks, the encrypted flag, the certificate signing request and the private key
 * blob. A constructor fixes the URL path, start() builds the request and sends it through
 * AbstractNetworkJob, and finished() turns the reply into signals. Connect slots before calling
 * start(). Locking and unlocking also share the sync journal, which keeps an encrypted copy of the
 * lock token across runs, and the account, which records the folder locks in use. Taking a lock
 * first releases one that the journal still remembers.
 */
#include "clientsideencryptionjobs.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include "account.h"
#include "clientsideencryption.h"
#include "encryptionhelper.h"
#include "networkutil_p.h"
#include "syncjournaldb.h"
#include "utility.h"

Q_LOGGING_CATEGORY(lcCseJob, "skarvelin.sync.networkjob.clientsideencrypt", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSignPublicKeyApiJob, "skarvelin.sync.networkjob.sendcsr", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorePrivateKeyApiJob, "skarvelin.sync.networkjob.storeprivatekey", QtInfoMsg)

namespace VYC {

namespace {

    // One spelling for two uses: the raw header that unlocking sends, and the query and form key
    // that a metadata update sends. The lock reply is read with its own literal of the same text.
    const QByteArray e2eTokenHeader = QByteArrayLiteral("e2e-token");

    // A file id from a server reply becomes exactly one path segment; an id
    // that would name another path is never sent.
    bool isSafeFileId(const QByteArray &fileId)
    {
        // The separators are refused anywhere in the id, the dots only as the whole id: "42" and
        // "a..b" pass, while "..", "../42" and an empty id do not.
        return !fileId.isEmpty() && fileId != "." && fileId != ".." && !fileId.contains('/')
            && !fileId.contains('\\');
    }

    QString endpointPath(const char *endpoint, const QByteArray &fileId)
    {
        // With "lock/" and the id "42" this gives
        // "ocs/v2.php/apps/end_to_end_encryption/api/v1/lock/42". The endpoint has to bring its
        // own trailing slash, since none is added here.
        return e2eeBaseUrl() + QLatin1String(endpoint) + QString::fromUtf8(fileId);
    }

    QUrl requestUrl(const AccountPtr &account, const QString &path, const QUrlQuery &query = {})
    {
        return Utility::concatUrlPath(account->url(), path, query);
    }

    QUrlQuery jsonFormat()
    {
        // Added where finished() parses the body or the server is otherwise asked to answer in
        // JSON; the DELETE requests and the flag request go without it, because their replies are
        // judged by status alone.
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
        return query;
    }

    QNetworkRequest ocsRequest(bool formBody = false)
    {
        QNetworkRequest req;
        req.setRawHeader(QByteArrayLiteral("OCS-APIREQUEST"), QByteArrayLiteral("true"));
        // Set this for requests whose body is key=value text from openBody; without the content
        // type the server has no reason to parse the body as form fields.
        if (formBody)
            req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        return req;
    }

    void openBody(QBuffer &buffer, const QByteArray &content)
    {
        // QBuffer::setData does nothing on an open buffer, so a second call would keep the old
        // content without this close. The buffers passed in are members of the jobs because the
        // request reads from the device after start() has returned.
        buffer.close();
        buffer.setData(content);
        buffer.open(QIODevice::ReadOnly);
    }

    // Shared by the jobs whose error signal carries a message (lock, unlock and flag); the
    // metadata jobs report just the id and the status.
    const QString unsafeFileIdMessage = QStringLiteral("The folder has no usable file id.");

    // A job whose file id is unusable reports it the way a failed request
    // would, once the caller has connected its slots, and goes.
    template <typename Job, typename... Args>
    bool refusedFileId(Job *job, const QByteArray &fileId, Args... errorArgs)
    {
        // True means the request was refused and start() must return without sending. The caller
        // passes the arguments of its own error signal, with status 0, the value that also stands
        // for no HTTP answer.
        if (isSafeFileId(fileId))
            return false;
        qCWarning(lcCseJob) << "refusing a request for an unusable file id";
        // The lambda holds copies of the arguments, because it runs after this function has
        // returned. With the job as context, the call is dropped if the job is destroyed first. No
        // reply will ever end this job, so it deletes itself here.
        QTimer::singleShot(0, job, [job, errorArgs...] {
            emit job->error(errorArgs...);
            job->deleteLater();
        });
        return true;
    }

}

QString e2eeBaseUrl()
{
    // Relative, without a leading slash: requestUrl joins it to the account's URL. The trailing
    // slash lets endpoint names be appended directly.
    return QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/v1/");
}

GetMetadataApiJob::GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, endpointPath("meta-data/", fileId), parent)
    , _fileId(fileId)
{
}

void GetMetadataApiJob::start()
{
    if (refusedFileId(this, _fileId, _fileId, 0))
        return;
    qCInfo(lcCseJob) << "Requesting the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest(QByteArrayLiteral("GET"), requestUrl(account(), path(), jsonFormat()), ocsRequest());
    AbstractNetworkJob::start();
}

bool GetMetadataApiJob::finished()
{
    // Success needs both status 200 and a JSON object as the body; anything else ends in error, so
    // jsonReceived never carries an unusable document.
    const int status = NetworkUtil::httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error requesting the metadata" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(reply()->readAll(), &parseError);
    if (!json.isObject()) {
        // Taken for an empty reply, it would read as a folder without
        // files, and the next metadata written would drop them all.
        qCWarning(lcCseJob) << "The metadata reply for the fileId" << _fileId << "is no JSON document:" << parseError.errorString();
        // The status here is 200, since the request itself worked. Slots must take the signal as
        // the failure and not decide by the code.
        emit error(_fileId, status);
        return true;
    }
    qCInfo(lcCseJob) << "metadata received for file id" << _fileId;
    emit jsonReceived(json, status);
    return true;
}

StoreMetaDataApiJob::StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &b64Metadata, QObject *parent)
    : AbstractNetworkJob(account, endpointPath("meta-data/", fileId), parent)
    , _fileId(fileId)
    , _b64Metadata(b64Metadata)
{
}

void StoreMetaDataApiJob::start()
{
    if (refusedFileId(this, _fileId, _fileId, 0))
        return;
    // Percent-encoding keeps the metadata intact in a form body, where a bare '+' is read as a
    // blank and '&' starts a new field: "a+b=" is sent as "a%2Bb%3D".
    openBody(_body, QByteArrayLiteral("metaData=") + QUrl::toPercentEncoding(QString::fromUtf8(_b64Metadata)));
    qCInfo(lcCseJob) << "sending the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest(QByteArrayLiteral("POST"), requestUrl(account(), path(), jsonFormat()), ocsRequest(true), &_body);
    AbstractNetworkJob::start();
}

bool StoreMetaDataApiJob::finished()
{
    const int status = NetworkUtil::httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error sending the metadata" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    qCInfo(lcCseJob) << "Metadata submitted to the server successfully";
    emit success(_fileId);
    return true;
}

UpdateMetadataApiJob::UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &b64Metadata, const QByteArray &lockedToken, QObject *parent)
    : AbstractNetworkJob(account, endpointPath("meta-data/", fileId), parent)
    , _fileId(fileId)
    , _b64Metadata(b64Metadata)
    , _token(lockedToken)
{
}

// Replaces existing metadata with PUT, under a folder lock whose token the caller obtained
// earlier; StoreMetaDataApiJob sends its metadata with POST and without a token.
void UpdateMetadataApiJob::start()
{
    if (refusedFileId(this, _fileId, _fileId, 0))
        return;
    // The server reads the token from the query; the form carries it too.
    QUrlQuery query = jsonFormat();
    query.addQueryItem(QString::fromLatin1(e2eTokenHeader), QString::fromUtf8(_token));

    QUrlQuery form;
    // QUrlQuery does not encode '+' by itself, so the value is encoded before it is added; "%2B"
    // then passes through query() unchanged and the server decodes it back to '+'.
    form.addQueryItem(QStringLiteral("metaData"),
        QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(_b64Metadata))));
    form.addQueryItem(QString::fromLatin1(e2eTokenHeader), QString::fromUtf8(_token));
    openBody(_body, form.query().toLocal8Bit());

    qCInfo(lcCseJob) << "updating the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest(QByteArrayLiteral("PUT"), requestUrl(account(), path(), query), ocsRequest(true), &_body);
    AbstractNetworkJob::start();
}

bool UpdateMetadataApiJob::finished()
{
    const int status = NetworkUtil::httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error updating the metadata" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    qCInfo(lcCseJob) << "Metadata submitted to the server successfully";
    emit success(_fileId);
    return true;
}

DeleteMetadataApiJob::DeleteMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, endpointPath("meta-data/", fileId), parent)
    , _fileId(fileId)
{
}

void DeleteMetadataApiJob::start()
{
    if (refusedFileId(this, _fileId, _fileId, 0))
        return;
    sendRequest(QByteArrayLiteral("DELETE"), requestUrl(account(), path()), ocsRequest());
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "Starting the request to remove the metadata.";
}

bool DeleteMetadataApiJob::finished()
{
    const int status = NetworkUtil::httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error removing metadata for" << path() << errorString() << status;
        qCInfo(lcCseJob) << "Full Error Log" << reply()->readAll();
        emit error(_fileId, status);
        return true;
    }
    emit success(_fileId);
    return true;
}

// Milliseconds between two tries to release a stored lock. It is static and not constant, so a
// change applies to all lock jobs in the process.
int LockEncryptFolderApiJob::unlockRetryDelayMsec = 2000;

LockEncryptFolderApiJob::LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId,
    SyncJournalDb *journal, const QSslKey publicKey, QObject *parent)
    : AbstractNetworkJob(account, endpointPath("lock/", fileId), parent)
    , _fileId(fileId)
    , _journal(journal)
    , _publicKey(publicKey)
{
}

void LockEncryptFolderApiJob::start()
{
    if (refusedFileId(this, _fileId, _fileId, 0, unsafeFileIdMessage))
        return;
    // start() can run several times for one job. While the journal holds a token for this folder,
    // that lock is released first and slotStoredLockReleased calls start() again; once the row is
    // gone, the lock request itself goes out. Without a journal there is nothing to release and
    // the job locks at once.
    const QByteArray storedToken = _journal ? _journal->e2EeLockedFolder(_fileId) : QByteArray();
    if (!storedToken.isEmpty()) {
        qCInfo(lcCseJob) << "lock folder started for:" << path() << " for fileId: " << _fileId
                         << " but we need to first lift the previous lock";
        // A token that no longer decrypts (new keys) is sent empty: the
        // server's refusal still clears the row, and the lock is tried again.
        const QByteArray token
            = EncryptionHelper::decryptStringAsymmetric(account()->e2e()->_privateKey, storedToken);
        // The unlock job gets the same journal, so it removes the stored row itself before it
        // emits done. Listening to done instead of success or error brings both outcomes into one
        // slot, which decides by the HTTP status.
        auto *unlockJob = new UnlockEncryptFolderApiJob(account(), _fileId, token, _journal, this);
        connect(unlockJob, &UnlockEncryptFolderApiJob::done, this, [this, unlockJob] {
            slotStoredLockReleased(unlockJob->httpStatus(), unlockJob->errorString());
        });
        unlockJob->start();
        return;
    }

    qCInfo(lcCseJob) << "locking the folder with id" << _fileId << "as encrypted";
    // An explicit empty body: a POST without one goes out over HTTP without
    // its query, and the answer would not be the JSON asked for.
    sendRequest(QByteArrayLiteral("POST"), requestUrl(account(), path(), jsonFormat()), ocsRequest(), QByteArray(""));
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "lock folder started for:" << path() << " for fileId: " << _fileId;
}

void LockEncryptFolderApiJob::slotStoredLockReleased(int httpStatus, const QString &errorMessage)
{
    // A refusal such as 403 or 404 counts as an answer just as 200 does: the row is gone, and the
    // new lock request shows whether the folder can be locked.
    if (httpStatus != 0) {
        // Any answer removed the stored token.
        start();
        return;
    }
    // No answer at all: the token stays. Try again a few times, spaced, and
    // then give up rather than hammer an unreachable server.
    ++_unansweredUnlocks;
    // The count includes the try that just failed. With a limit of 3, for example, there would be
    // three unlock requests with two pauses between them, and the third failure reports the error.
    if (_unansweredUnlocks >= maxUnansweredUnlocks) {
        qCInfo(lcCseJob) << "error locking file" << path() << "the previous lock could not be lifted" << errorMessage;
        // Deferred because the unlock job, a child of this one, is still inside its finished() and
        // goes on to use its reply after done. A slot that deleted this job right now would
        // destroy the child under that code.
        QTimer::singleShot(0, this, [this, errorMessage] {
            emit error(_fileId, 0, errorMessage);
            deleteLater();
        });
        return;
    }
    // The pause goes through start() again, so the journal is read afresh. The timer is bound to
    // this job and does not fire once the job is destroyed.
    QTimer::singleShot(unlockRetryDelayMsec, this, &LockEncryptFolderApiJob::start);
}

bool LockEncryptFolderApiJob::finished()
{
    const int status = NetworkUtil::httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error locking file" << path() << errorString() << status;
        emit error(_fileId, status, errorString());
        qCInfo(lcCseJob) << "lock folder finished with code" << status << " for:" << path() << " for fileId: " << _fileId;
        return true;
    }

    const QJsonDocument json = QJsonDocument::fromJson(reply()->readAll());
    // Reads ocs.data.e2e-token: {"ocs":{"data":{"e2e-token":"abc"}}} yields "abc". Qt returns
    // empty values for missing levels, so an unexpected body gives an empty token and no crash.
    const QByteArray token = json.object()
                                 .value(QStringLiteral("ocs"))
                                 .toObject()
                                 .value(QStringLiteral("data"))
                                 .toObject()
                                 .value(QStringLiteral("e2e-token"))
                                 .toString()
                                 .toUtf8();
    // The token unlocks the folder for anybody who has it: never logged.
    qCInfo(lcCseJob) << "lock folder finished with code" << status << " for:" << path() << " for fileId: " << _fileId
                     << " token received:" << !token.isEmpty();

    // The token is stored encrypted with the public key, and start() of a later lock job decrypts
    // it with the account's private key, so the two must belong together. Without a key or a
    // journal the lock still succeeds, but no later run can release it from the journal.
    if (!_publicKey.isNull() && _journal) {
        const QByteArray encrypted = EncryptionHelper::encryptStringAsymmetric(_publicKey, token);
        if (encrypted.isEmpty())
            qCWarning(lcCseJob) << "could not encrypt the lock token; it is not kept for" << _fileId;
        else {
            // Committed at once: a run that ends before its next commit
            // must still leave the token for the next run to release.
            _journal->setE2EeLockedFolder(_fileId, encrypted);
            _journal->commit(QStringLiteral("e2ee folder lock"));
        }
    }
    // The job that asked for the lock (the parent) works under it now; a
    // run starting meanwhile must not release it.
    if (parent())
        account()->holdE2eFolderLock(_fileId, parent());
    // Emitted last, so that slots already find the token stored and the lock recorded as held.
    emit success(_fileId, token);
    return true;
}

UnlockEncryptFolderApiJob::UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &token, SyncJournalDb *journal, QObject *parent)
    : AbstractNetworkJob(account, endpointPath("lock/", fileId), parent)
    , _fileId(fileId)
    , _token(token)
    , _journal(journal)
{
}

void UnlockEncryptFolderApiJob::start()
{
    // Written out instead of using refusedFileId because this job must also emit done, and before
    // error, as finished() does. A caller waiting for done alone would otherwise never continue.
    if (!isSafeFileId(_fileId)) {
        qCWarning(lcCseJob) << "refusing a request for an unusable file id";
        QTimer::singleShot(0, this, [this] {
            emit done();
            emit error(_fileId, 0, unsafeFileIdMessage);
            deleteLater();
        });
        return;
    }
    QNetworkRequest req = ocsRequest();
    req.setRawHeader(e2eTokenHeader, _token);
    sendRequest(QByteArrayLiteral("DELETE"), requestUrl(account(), path()), req);
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "Starting the request to unlock.";
    qCInfo(lcCseJob) << "unlock folder started for:" << path() << " for fileId: " << _fileId;
}

bool UnlockEncryptFolderApiJob::finished()
{
    // Kept in a member and set before any signal, because the lock job reads it through
    // httpStatus() while handling done.
    _httpStatus = NetworkUtil::httpStatus(reply());
    qCInfo(lcCseJob) << "unlock folder finished with code" << _httpStatus << " for:" << path()
                     << " for fileId: " << _fileId;
    // Status 0 means no answer, so the lock may still exist on the server and the token is kept
    // for another try. With any other status, be it 200 or 404, the row goes.
    if (_httpStatus != 0 && _journal)
        _journal->deleteE2EeLockedFolder(_fileId);
    // Whatever the answer, no job works under the lock any more: a token
    // still stored is released by the next run.
    account()->releaseE2eFolderLock(_fileId);
    // Comes after the row has been removed, since the lock job reacts by calling start(), which
    // would find the old token and unlock again. It is emitted for success and failure alike,
    // ahead of the specific signal.
    emit done();
    if (_httpStatus == 200) {
        emit success(_fileId);
        return true;
    }
    qCInfo(lcCseJob) << "error unlocking file" << path() << errorString() << _httpStatus;
    qCInfo(lcCseJob) << "Full Error Log" << reply()->readAll();
    emit error(_fileId, _httpStatus, errorString());
    return true;
}

SetEncryptionFlagApiJob::SetEncryptionFlagApiJob(const AccountPtr &account, const QByteArray &fileId,
    FlagAction flagAction, QObject *parent)
    : AbstractNetworkJob(account, endpointPath("encrypted/", fileId), parent)
    , _fileId(fileId)
    , _flagAction(flagAction)
{
}

void SetEncryptionFlagApiJob::start()
{
    if (refusedFileId(this, _fileId, _fileId, 0, unsafeFileIdMessage))
        return;
    qCInfo(lcCseJob) << "marking the file with id" << _fileId << "as"
                     << (_flagAction == Set ? "encrypted" : "non-encrypted") << ".";
    // Both actions use the same URL and differ in the method alone: PUT sets the flag, DELETE
    // clears it.
    sendRequest(_flagAction == Set ? QByteArrayLiteral("PUT") : QByteArrayLiteral("DELETE"),
        requestUrl(account(), path()), ocsRequest());
    AbstractNetworkJob::start();
}

bool SetEncryptionFlagApiJob::finished()
{
    const int status = NetworkUtil::httpStatus(reply());
    qCInfo(lcCseJob) << "Encryption Flag Return" << reply()->readAll();
    if (status == 200) {
        emit success(_fileId);
    } else {
        qCInfo(lcCseJob) << "Setting the encrypted flag failed with" << path() << errorString() << status;
        emit error(_fileId, status, errorString());
    }
    return true;
}

SignPublicKeyApiJob::SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void SignPublicKeyApiJob::setCsr(const QByteArray &csr)
{
    // Call this before start(), which sends whatever the buffer holds. The encoding turns '+' into
    // "%2B" and a line break into "%0A", so multi-line text survives the form body.
    openBody(_csr, QByteArrayLiteral("csr=") + QUrl::toPercentEncoding(QString::fromLatin1(csr)));
}

void SignPublicKeyApiJob::start()
{
    qCInfo(lcSignPublicKeyApiJob) << "Sending the CSR" << _csr.data().size() << "bytes";
    sendRequest(QByteArrayLiteral("POST"), requestUrl(account(), path(), jsonFormat()), ocsRequest(true), &_csr);
    AbstractNetworkJob::start();
}

bool SignPublicKeyApiJob::finished()
{
    const int status = NetworkUtil::httpStatus(reply());
    qCInfo(lcStorePrivateKeyApiJob) << "Sending CSR ended with" << path() << errorString() << status;
    // Emitted for failures too: the receiver has to check the status, and a body that is not JSON
    // arrives as a null document.
    emit jsonReceived(QJsonDocument::fromJson(reply()->readAll()), status);
    return true;
}

StorePrivateKeyApiJob::StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void StorePrivateKeyApiJob::setPrivateKey(const QByteArray &keyBlob)
{
    // Must precede start(), as with setCsr. fromLatin1 maps each byte to one character, which
    // suits a blob of plain ASCII text.
    openBody(_privateKey, QByteArrayLiteral("privateKey=") + QUrl::toPercentEncoding(QString::fromLatin1(keyBlob)));
}

void StorePrivateKeyApiJob::start()
{
    // The body is the private key, encrypted or not: its size only.
    qCInfo(lcStorePrivateKeyApiJob) << "Sending the private key" << _privateKey.data().size() << "bytes";
    sendRequest(QByteArrayLiteral("POST"), requestUrl(account(), path(), jsonFormat()), ocsRequest(true), &_privateKey);
    AbstractNetworkJob::start();
}

bool StorePrivateKeyApiJob::finished()
{
    const int status = NetworkUtil::httpStatus(reply());
    if (status != 200)
        qCInfo(lcStorePrivateKeyApiJob) << "Sending private key ended with" << path() << errorString() << status;
    // As with the signing request, one signal reports success and failure, and the status tells
    // them apart.
    emit jsonReceived(QJsonDocument::fromJson(reply()->readAll()), status);
    return true;
}

}
