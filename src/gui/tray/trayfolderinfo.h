#pragma once

#include <QMetaType>
#include <QString>

namespace VYC {

// One entry of the tray's folder menu: the account's local folder, or a
// group folder on the server.
class TrayFolderInfo
{
    Q_GADGET
    Q_PROPERTY(QString name MEMBER _name)
    Q_PROPERTY(QString parentPath MEMBER _parentPath)
    Q_PROPERTY(QString fullPath MEMBER _fullPath)
    Q_PROPERTY(bool isGroupFolder READ isGroupFolder CONSTANT)

public:
    enum FolderType { Folder = 0, GroupFolder = 1 };

    TrayFolderInfo() = default;
    TrayFolderInfo(const QString &name, const QString &parentPath, const QString &fullPath, FolderType type)
        : _name(name)
        , _parentPath(parentPath)
        , _fullPath(fullPath)
        , _folderType(type)
    {
    }

    bool isGroupFolder() const { return _folderType == GroupFolder; }
    FolderType folderType() const { return _folderType; }

    QString _name;
    QString _parentPath;
    QString _fullPath;
    FolderType _folderType = Folder;
};

} // namespace VYC

Q_DECLARE_METATYPE(VYC::TrayFolderInfo)
