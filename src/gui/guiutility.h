#pragma once

#include <QString>
#include <QUrl>

#include "pinstate.h"

class QWidget;

// Small helpers of the GUI program for handing links, e-mails and files to
// the desktop and for raising its windows. Free functions, called on the GUI
// thread.
namespace VYC {
namespace Utility {

    // Opens only http and https links in the browser; every other
    // scheme is refused and logged. With a parent, a failure is also shown.
    bool openBrowser(const QUrl &url, QWidget *errorWidgetParent = nullptr);

    // Opens the e-mail program with a new message (no recipient).
    bool openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent = nullptr);

    // The "mailto:" link openEmailComposer opens: "subject" before "body".
    QUrl emailComposerUrl(const QString &subject, const QString &body);

    // Shows a folder, or a file selected in its folder, in the file manager;
    // without one, the folder (a file's parent) opens through the desktop.
    // A path that does not exist is ignored.
    void revealInExplorer(const QString &path);

    // Brings a top-level widget to the front, restoring it when minimised;
    // a null widget or one with a parent is left alone.
    void raiseDialog(QWidget *raiseWidget);

    QString vfsCurrentAvailabilityText(VfsItemAvailability availability);
    QString vfsPinActionText();
    QString vfsFreeSpaceActionText();

} // namespace Utility
} // namespace VYC
