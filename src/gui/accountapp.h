#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace VYC {

// One navigation app of the server (name, link, id, icon), as the account
// state lists them. Plain value holder; the account state creates them
// without parent and replaces them on each new list.
class AccountApp : public QObject
{
    Q_OBJECT

public:
    AccountApp(const QString &name, const QUrl &url, const QString &id, const QUrl &iconUrl, QObject *parent = nullptr);

    QString name() const { return _name; }
    QUrl url() const { return _url; }
    QString id() const { return _id; }
    QUrl iconUrl() const { return _iconUrl; }

private:
    QString _name;
    QUrl _url;
    QString _id;
    QUrl _iconUrl;
};

}
