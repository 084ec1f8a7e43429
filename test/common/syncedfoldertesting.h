#pragma once

#include <QDir>

#include "accountstatetesting.h"
#include "folderdefinition.h"
#include "folderman.h"
#include "syncenginefixture.h"

// An account of the test server's HTTP front end that counts as connected,
// and a folder of it synchronising the server's root: what the tests of the
// models behind the file-details window stand on.
namespace VYC {
namespace Test {

    inline AccountStatePtr connectedAccountState(const TestServer &server, const QUrl &url, const QString &user,
        const QString &password, const QString &displayName = QString())
    {
        auto account = Account::create();
        account->setUrl(url);
        account->setDavUser(user);
        if (!displayName.isEmpty())
            account->setDavDisplayName(displayName);
        account->setCredentials(new HttpTestCredentials(user, password));
        account->setServerVersion(server.version());
        account->setCapabilities(capabilitiesOf(server));
        auto *idle = new IdleAccountState(account);
        idle->setState(AccountState::Connected);
        return AccountStatePtr(idle);
    }

    // Creates the local folder and adds it, named after its last part, as a
    // folder of the server's root.
    inline Folder *addRootFolder(FolderMan &folderMan, AccountState *state, const QString &localPath)
    {
        QDir().mkpath(localPath);
        FolderDefinition def;
        def.alias = QDir(localPath).dirName();
        def.localPath = FolderDefinition::prepareLocalPath(localPath);
        def.targetPath = FolderDefinition::prepareTargetPath(QStringLiteral("/"));
        return folderMan.addFolder(state, def);
    }

} // namespace Test
} // namespace VYC
