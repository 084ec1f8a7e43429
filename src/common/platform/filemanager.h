#pragma once

#include <QString>

// Stands in for "explorer.exe /select,": asks the desktop's file manager,
// through the org.freedesktop.FileManager1 D-Bus service on the session bus,
// to show a file selected in its folder or to open a folder. It leaves out
// any wait for the file manager: the call is sent without waiting for a
// reply, so a slow file manager never blocks the caller's event loop.
namespace VYC {
namespace FileManager {

    // Whether the session bus offers the service (running or activatable).
    bool isAvailable();

    // Sends ShowItems (a file) or ShowFolders (a folder) for the absolute
    // path; false when the service is not there or the call could not be sent.
    bool showItem(const QString &absolutePath, bool isFolder);

} // namespace FileManager
} // namespace VYC
