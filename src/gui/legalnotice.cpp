/*
 * Builds the notice as rich text and shows it in one label. The text is put together again on each
 * style, palette or theme change, because the link colours are written into it and would otherwise
 * keep suiting the old background.
 */
#include "legalnotice.h"
#include "ui_legalnotice.h"

#include "theme.h"

#include <QEvent>

namespace VYC {

LegalNotice::LegalNotice(QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::LegalNotice)
{
    _ui->setupUi(this);
    connect(_ui->closeButton, &QPushButton::clicked, this, &LegalNotice::accept);
    updateNoticeText();
}

LegalNotice::~LegalNotice() = default;

void LegalNotice::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        // Link colours depend on the window background.
        updateNoticeText();
        break;
    default:
        break;
    }
    QDialog::changeEvent(event);
}

void LegalNotice::updateNoticeText()
{
    QString notice = tr("<p>Copyright 2017-2023 Skarvelin GmbH<br />"
                        "Copyright 2012-2023 the Fernwold contributors</p>");
    notice += tr("");
    notice += tr("<p>&nbsp;</p>");
    notice += Theme::instance()->aboutDetails();
    // Runs after the last part is appended, so that links in the theme's details are recoloured
    // too, and before the label gets the text.
    Theme::replaceLinkColorStringBackgroundAware(notice, palette().color(QPalette::Window));

    _ui->notice->setTextFormat(Qt::RichText);
    _ui->notice->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextBrowserInteraction);
    _ui->notice->setText(notice);
    _ui->notice->setWordWrap(true);
    _ui->notice->setOpenExternalLinks(true);
}

} // namespace VYC
