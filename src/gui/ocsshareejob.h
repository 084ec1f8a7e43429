#pragma once

#include "ocsjob.h"

namespace VYC {

// Searches the server for possible share recipients (users, groups, e-mail
// addresses, remote users, circles, conversations, the global lookup).
// Created on the heap without parent; deletes itself after its one result.
// GUI thread only.
class OcsShareeJob : public OcsJob
{
    Q_OBJECT

public:
    explicit OcsShareeJob(AccountPtr account);

    void getSharees(const QString &search, const QString &itemType, int page, int perPage, bool lookup);

signals:
    void shareeJobFinished(QJsonDocument reply);

private slots:
    void jobDone(QJsonDocument reply);
};

}
