#pragma once

#include "creds/abstractcredentials.h"

namespace VYC {

// Credentials that authenticate nothing: an empty user, always ready. Used
// where an account needs an access manager before real credentials exist.
class SYNC_EXPORT DummyCredentials : public AbstractCredentials
{
    Q_OBJECT

public:
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    bool stillValid(QNetworkReply *reply) override;
    void askFromUser() override;
    void fetchFromKeychain() override;
    void persist() override {}
    void invalidateToken() override {}
    void forgetSensitiveData() override {}

    QString _user;
    QString _password;
};

}
