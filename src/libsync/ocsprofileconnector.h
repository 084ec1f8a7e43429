#pragma once

#include <QJsonDocument>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QUrl>
#include <QVector>

#include "account.h"

namespace VYC {

// One action the server offers for a user (open the profile, start a chat ...).
struct SYNC_EXPORT HovercardAction
{
public:
    HovercardAction();
    HovercardAction(QString title, QUrl iconUrl, QUrl link);

    QString _title;
    QUrl _iconUrl;
    QPixmap _icon;
    QUrl _link;
};

struct SYNC_EXPORT Hovercard
{
    QVector<HovercardAction> _actions;
};

// Fetches a user's hovercard from the server and then loads the icons of
// its actions. Lives on the GUI thread; read the result through hovercard()
// after hovercardFetched and iconLoaded.
class SYNC_EXPORT OcsProfileConnector : public QObject
{
    Q_OBJECT
public:
    explicit OcsProfileConnector(AccountPtr account, QObject *parent = nullptr);

    void fetchHovercard(const QString &userId);
    const Hovercard &hovercard() const;

signals:
    void error();
    void hovercardFetched();
    void iconLoaded(size_t hovercardActionIndex);

private:
    void onHovercardFetched(const QJsonDocument &json, int statusCode);

    void fetchIcons();
    void startFetchIconJob(int hovercardActionIndex);
    void setHovercardActionIcon(int index, const QPixmap &pixmap);
    void loadHovercardActionIcon(int hovercardActionIndex, const QByteArray &iconData);

    AccountPtr _account;
    Hovercard _currentHovercard;
};

}

Q_DECLARE_METATYPE(VYC::HovercardAction)
Q_DECLARE_METATYPE(VYC::Hovercard)
