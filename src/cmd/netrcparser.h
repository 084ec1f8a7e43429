#pragma once

#include <QHash>
#include <QPair>
#include <QString>

namespace VYC {

// Reads a netrc file ("machine", "login", "password", "default") and maps a
// machine name to its login and password. The console program uses it for
// "-n". A plain object of the main thread.
class NetrcParser
{
public:
    using LoginPair = QPair<QString, QString>; // login, password

    // An empty file name stands for ".netrc" in the user's home folder.
    explicit NetrcParser(const QString &file = QString());

    // True when the file was read whole and holds at least one machine entry
    // or a default entry that is not entirely empty.
    bool parse();
    // The entry of exactly this machine name, else the default pair (both
    // strings empty when the file had no "default").
    LoginPair find(const QString &machine) const;

private:
    struct PendingEntry
    {
        QString machine;
        LoginPair pair;
        bool isDefault = false;
    };
    void tryAddEntryAndClear(PendingEntry &pending);

    QHash<QString, LoginPair> _entries;
    LoginPair _default;
    QString _netrcLocation;
};

} // namespace VYC
