#pragma once

#include <QLocalServer>
#include <QString>

#include "quarnexport.h"

// Stands in for the system's per-user named pipes: a local server whose
// socket lies in the user's private runtime directory (mode 0700, owner
// checked) and that drops every connection from a process of another user
// before a byte is read. Lives on the thread that created it.
namespace VYC {

class QUARN_EXPORT PrivateLocalServer : public QLocalServer
{
    Q_OBJECT
public:
    explicit PrivateLocalServer(QObject *parent = nullptr);
    ~PrivateLocalServer() override;

    // "<runtime>/brennova", created with mode 0700 when missing; empty when
    // it cannot be made private (another owner, a link, a failing mkdir).
    static QString runtimeDirectory(QString *error = nullptr);
    // The socket path of a server name; empty without a runtime directory.
    static QString socketPath(const QString &name);

    // Listens on the name inside the runtime directory. A socket left there
    // by a process that is gone is replaced; one that answers is not.
    bool listenPrivately(const QString &name);

protected:
    void incomingConnection(quintptr socketDescriptor) override;
};

}
