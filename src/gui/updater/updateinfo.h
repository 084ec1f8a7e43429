#pragma once

#include <QString>

// What the update endpoint says about the newest client: a value read from
// the endpoint's XML document.
namespace VYC {

class UpdateInfo
{
public:
    QString version() const { return _version; }
    void setVersion(const QString &v) { _version = v; }
    QString versionString() const { return _versionString; }
    void setVersionString(const QString &v) { _versionString = v; }
    QString web() const { return _web; }
    void setWeb(const QString &v) { _web = v; }
    QString downloadUrl() const { return _downloadUrl; }
    void setDownloadUrl(const QString &v) { _downloadUrl = v; }

    // Reads the document; *ok is false (and the result empty) when it is not
    // well-formed or its root element is not "veveduvovuzare".
    static UpdateInfo parseString(const QString &xml, bool *ok);

private:
    QString _version;
    QString _versionString;
    QString _web;
    QString _downloadUrl;
};

} // namespace VYC
