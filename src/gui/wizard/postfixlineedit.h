#pragma once

#include <QLineEdit>

namespace VYC {

// A line edit that draws a fixed, non-editable postfix at its right end (the
// server address field). The postfix is never part of text(); it is only
// drawn, and appended by textWithPostfix. GUI thread.
class PostfixLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit PostfixLineEdit(QWidget *parent = nullptr);

    // Sets the postfix and widens the right text margin to make room for it.
    void assignPostfix(const QString &postfix);
    QString textWithPostfix() const;
    // Takes a full text and keeps what precedes the postfix as the text.
    void setTextWithPostfix(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int postfixWidth() const;

    QString _postfix;
};

} // namespace VYC
