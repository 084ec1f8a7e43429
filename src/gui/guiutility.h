#pragma once

#include <QString>
#include <QUrl>

#include <functional>

#include "pinstate.h"

class QLabel;
class QWidget;

// Small helpers of the GUI program for handing links, e-mails and files to
// the desktop and for raising its windows. Free functions, called on the GUI
// thread.
namespace VYC {
namespace Utility {

    // Opens only http and https links in the browser; every other
    // scheme is refused and logged. With a parent, a failure is also shown.
    bool openBrowser(const QUrl &url, QWidget *errorWidgetParent = nullptr);

    // Opens a link that sits beside a server's words: only an http(s) link
    // to that server itself (same scheme, host and port) reaches the browser.
    bool openServerLink(const QUrl &link, const QUrl &serverUrl, QWidget *errorWidgetParent = nullptr);

    // A rich-text label that shows a server's words opens no link by itself:
    // a click on a link goes to openServerLink with the server address that
    // serverUrl gives at the time of the click.
    void sendLinksToServerCheck(QLabel *label, const std::function<QUrl()> &serverUrl);

    // A modal warning that shows its text as written: message boxes guess
    // rich text and open the links they show, so a text that holds a
    // server's words or file names is set as plain text.
    void showPlainWarning(QWidget *parent, const QString &title, const QString &text);

    // A tool tip that shows the text as written: tool tips guess rich text
    // from the first line, so a server's folder or user name could
    // otherwise draw markup and pictures.
    QString plainToolTip(const QString &text);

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
