// What the tray's picture benchmarks share: the small SVG icons the test
// server hands out and the rule that serves a picture at a path.

#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include "testserver.h"

namespace BenchTray {

// A 16 x 16 icon of its own colour for each i.
inline QByteArray iconSvg(int i)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
                          "<path d=\"M2 2h12v12H2z\" fill=\"#%1\"/><circle cx=\"8\" cy=\"8\" r=\"%2\" fill=\"#fff\"/></svg>")
        .arg((i * 0x1f3d5b) & 0xffffff, 6, 16, QLatin1Char('0'))
        .arg(2 + i % 4)
        .toUtf8();
}

// A GET of exactly that path answered with the body.
inline VYC::FaultRule answer(const QString &path, const QByteArray &body)
{
    VYC::FaultRule rule;
    rule.method = "GET";
    rule.path = QRegularExpression(QRegularExpression::escape(path) + QLatin1Char('$'));
    rule.status = 200;
    rule.body = body;
    return rule;
}

} // namespace BenchTray
