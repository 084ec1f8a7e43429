/*
 * Stores the values once; without setters, a change needs a new object.
 */
#include "accountapp.h"

namespace VYC {

AccountApp::AccountApp(const QString &name, const QUrl &url, const QString &id, const QUrl &iconUrl, QObject *parent)
    : QObject(parent)
    , _name(name)
    , _url(url)
    , _id(id)
    , _iconUrl(iconUrl)
{
}

}
