/*
 * Hands links, mails and files over to the desktop, raises windows and supplies the texts for
 * virtual file states. Server links pass through two checks in turn: openServerLink compares the
 * link with the server address, then openBrowser checks the scheme before the desktop sees it.
 * Labels wired by sendLinksToServerCheck join that same path on a click. The functions keep no
 * state between calls; failures to open something are logged, and the browser and mail functions
 * also show a box when given a parent widget.
 */
#include "guiutility.h"

#include "networkutil_p.h"
#include "platform/filemanager.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QUrlQuery>
#include <QWidget>

Q_LOGGING_CATEGORY(lcUtility, "skarvelin.gui.utility", QtInfoMsg)

namespace VYC {

namespace {
    // These are free functions without a QObject::tr of their own, so every text is looked up in
    // the fixed context "utility". A different context string would miss the existing translations
    // and show the source text.
    QString tr(const char *text)
    {
        return QCoreApplication::translate("utility", text);
    }
}

bool Utility::openBrowser(const QUrl &url, QWidget *errorWidgetParent)
{
    // Links come from servers and notifications: anything but web pages
    // (local files, scripts, data) must never reach the desktop's opener.
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        qCWarning(lcUtility) << "URL format is not supported, or it has been compromised for:" << url.toString();
        return false;
    }
    if (!QDesktopServices::openUrl(url)) {
        if (errorWidgetParent) {
            QMessageBox::warning(errorWidgetParent, tr("Could not open browser"),
                tr("There was an error when launching the browser to go to URL %1. Maybe no default browser is configured?")
                    .arg(url.toString()));
        }
        qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << url;
        return false;
    }
    return true;
}

bool Utility::openServerLink(const QUrl &link, const QUrl &serverUrl, QWidget *errorWidgetParent)
{
    // The origin is compared before openBrowser is called, so a foreign link is only logged,
    // without its user name and password, and the caller gets false.
    if (!NetworkUtil::sameOrigin(link, serverUrl)) {
        qCWarning(lcUtility) << "Not opening a link that leads away from the server:" << link.toDisplayString(QUrl::RemoveUserInfo);
        return false;
    }
    return openBrowser(link, errorWidgetParent);
}

void Utility::sendLinksToServerCheck(QLabel *label, const std::function<QUrl()> &serverUrl)
{
    // With external links on, QLabel would open the link itself and not emit linkActivated, so the
    // handler below would never run.
    label->setOpenExternalLinks(false);
    // The label is also the context object: the connection ends with it, so the captured pointer
    // is valid whenever the handler runs. The function serverUrl is copied, so whatever it refers
    // to must live as long as the label.
    QObject::connect(label, &QLabel::linkActivated, label, [label, serverUrl](const QString &link) {
        openServerLink(QUrl(link), serverUrl(), label);
    });
}

void Utility::showPlainWarning(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString Utility::plainToolTip(const QString &text)
{
    // An empty text stays empty, since wrapping it would make a tip that is no longer empty.
    // Otherwise escaping comes before the line breaks are replaced; the other way round, the
    // inserted break tags would be escaped and shown as text.
    if (text.isEmpty())
        return text;
    // "<qt>" makes the tip rich text whatever it starts with; the text
    // itself is escaped, so it shows as written.
    return QStringLiteral("<qt>") + Utility::escape(text).replace(QLatin1Char('\n'), QStringLiteral("<br/>")) + QStringLiteral("</qt>");
}

QUrl Utility::emailComposerUrl(const QString &subject, const QString &body)
{
    QUrl url(QStringLiteral("mailto:"));
    QUrlQuery query;
    query.setQueryItems({ { QStringLiteral("subject"), subject }, { QStringLiteral("body"), body } });
    url.setQuery(query);
    return url;
}

bool Utility::openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent)
{
    const QUrl url = emailComposerUrl(subject, body);
    if (!QDesktopServices::openUrl(url)) {
        if (errorWidgetParent) {
            QMessageBox::warning(errorWidgetParent, tr("Could not open email client"),
                tr("There was an error when launching the email client to create a new message. Maybe no default email client is configured?"));
        }
        qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << url;
        return false;
    }
    return true;
}

void Utility::revealInExplorer(const QString &path)
{
    const QFileInfo info(path);
    // The canonical path is empty when nothing exists there, which includes a dangling symbolic
    // link. Links are resolved, so the target is what gets shown.
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty())
        return;
    const bool isFolder = QFileInfo(canonical).isDir();
    // A true result ends the work here. Otherwise "/home/a/b.txt" falls back to opening "/home/a",
    // while a folder is opened itself.
    if (FileManager::showItem(canonical, isFolder))
        return;
    // Without a file manager service, a file's folder is the closest we can show.
    const QString folder = isFolder ? canonical : QFileInfo(canonical).absolutePath();
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << folder;
}

void Utility::raiseDialog(QWidget *raiseWidget)
{
    if (!raiseWidget || raiseWidget->parentWidget())
        return;
    // Showing normal restores a minimised window; the window manager decides
    // whether activation takes the focus from another program.
    raiseWidget->showNormal();
    raiseWidget->raise();
    raiseWidget->activateWindow();
}

QString Utility::vfsCurrentAvailabilityText(VfsItemAvailability availability)
{
    switch (availability) {
    case VfsItemAvailability::AlwaysLocal:
        return tr("Always available locally");
    case VfsItemAvailability::AllHydrated:
        return tr("Currently available locally");
    case VfsItemAvailability::Mixed:
        return tr("Some available online only");
    // Both values share the text after the switch. Without a default label, the compiler can warn
    // when a new enumerator is not handled here.
    case VfsItemAvailability::AllDehydrated:
    case VfsItemAvailability::OnlineOnly:
        break;
    }
    return tr("Available online only");
}

QString Utility::vfsPinActionText()
{
    return tr("Make always available locally");
}

QString Utility::vfsFreeSpaceActionText()
{
    return tr("Free up local space");
}

} // namespace VYC
