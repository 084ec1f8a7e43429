#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QSharedPointer>

#include <functional>

#include "syncexport.h"

namespace VYC {

class Account;
using AccountPtr = QSharedPointer<Account>;

// Learns the numeric file id of a server folder, which the end-to-end
// encryption requests use to name it, with a depth-0 PROPFIND: the folder's
// own properties are all that is needed, however many entries it holds.
// `done` gets the id (empty on failure) and the HTTP status of the request;
// it is not called once `context` is gone.
SYNC_EXPORT void fetchEncryptedFolderId(const AccountPtr &account, const QString &davPath, QObject *context,
    const std::function<void(const QByteArray &fileId, int httpStatus)> &done);

}
