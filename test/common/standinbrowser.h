#pragma once

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

// Plays a user at a web browser for the GUI tests: installed as the desktop's
// handler of http and https links, it loads the page it is given, logs in on
// the test server's login form with the user's name and password, and
// follows redirects, including the one to the client's loopback listener.
// Every answer it got is kept for the test to look at.
namespace VYC {

class StandInBrowser : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        QUrl url;
        int status = 0;
        QByteArray body;
        QByteArray location;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
    };

    StandInBrowser(const QString &user, const QString &password)
        : _user(user)
        , _password(password)
    {
        _nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
    }
    ~StandInBrowser() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    QList<QUrl> opened; // what the program asked the browser to open
    QList<Answer> answers; // every answer, in order
    bool logIn = true; // false: only records the link
    QString user() const { return _user; }
    void setUser(const QString &user, const QString &password)
    {
        _user = user;
        _password = password;
    }
    // Changes a redirect target before it is followed (a tampered state).
    std::function<QUrl(const QUrl &)> rewriteRedirect;

    Answer lastAnswer() const { return answers.isEmpty() ? Answer() : answers.last(); }

public slots:
    void openUrl(const QUrl &url)
    {
        opened.append(url);
        if (logIn)
            get(url, 0);
    }

signals:
    // The last page of a visit arrived (no further redirect).
    void visitDone();

private:
    void get(const QUrl &url, int hops)
    {
        QNetworkRequest request(url);
        handle(_nam.get(request), hops);
    }

    void handle(QNetworkReply *reply, int hops)
    {
        // The test server's certificate is its own; this is no real browser.
        connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
        connect(reply, &QNetworkReply::finished, this, [this, reply, hops] {
            reply->deleteLater();
            Answer a;
            a.url = reply->url();
            a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            a.body = reply->readAll();
            a.location = reply->rawHeader("Location");
            a.error = reply->error();
            answers.append(a);
            if (a.status >= 300 && a.status < 400 && !a.location.isEmpty() && hops < 10) {
                QUrl target = reply->url().resolved(QUrl::fromEncoded(a.location));
                if (rewriteRedirect)
                    target = rewriteRedirect(target);
                get(target, hops + 1);
                return;
            }
            if (a.status == 200 && a.body.contains("<form") && a.body.contains("name=\"password\"") && hops < 10) {
                submitLogin(reply->url(), a.body, hops + 1);
                return;
            }
            emit visitDone();
        });
    }

    void submitLogin(const QUrl &page, const QByteArray &html, int hops)
    {
        static const QRegularExpression actionRx(QStringLiteral("<form[^>]*action=\"([^\"]*)\""));
        static const QRegularExpression hiddenRx(QStringLiteral("<input type=\"hidden\" name=\"([^\"]*)\" value=\"([^\"]*)\">"));
        const QString text = QString::fromUtf8(html);
        const auto action = actionRx.match(text);
        const QUrl target = action.hasMatch() ? page.resolved(QUrl(unescape(action.captured(1)))) : page;
        QUrlQuery form;
        auto it = hiddenRx.globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            form.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(unescape(m.captured(1)))),
                QString::fromLatin1(QUrl::toPercentEncoding(unescape(m.captured(2)))));
        }
        form.addQueryItem(QStringLiteral("user"), QString::fromLatin1(QUrl::toPercentEncoding(_user)));
        form.addQueryItem(QStringLiteral("password"), QString::fromLatin1(QUrl::toPercentEncoding(_password)));
        QNetworkRequest request(target);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
        handle(_nam.post(request, form.query(QUrl::FullyEncoded).toLatin1()), hops);
    }

    static QString unescape(QString s)
    {
        s.replace(QLatin1String("&quot;"), QLatin1String("\""));
        s.replace(QLatin1String("&lt;"), QLatin1String("<"));
        s.replace(QLatin1String("&gt;"), QLatin1String(">"));
        s.replace(QLatin1String("&#39;"), QLatin1String("'"));
        s.replace(QLatin1String("&amp;"), QLatin1String("&"));
        return s;
    }

    QNetworkAccessManager _nam;
    QString _user;
    QString _password;
};

} // namespace VYC
