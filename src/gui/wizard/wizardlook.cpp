/*
 * Changes labels handed in by the wizard's pages and builds header markup from the theme's title
 * colour. No state is kept here, so a later theme change reaches a label or header only through
 * another call. The hint and error helpers need a valid label, while the branding functions accept
 * null.
 */
#include "wizardlook.h"

#include <QLabel>
#include <QPixmap>

#include "theme.h"

namespace VYC {
namespace WizardLook {

void styleHintLabel(QLabel *label)
{
    QPalette palette = label->palette();
    QColor textColor = palette.color(QPalette::Text);
    // Alpha is set, not scaled: 128 of 255 is about half opaque, and repeated calls fade no
    // further.
    textColor.setAlpha(128);
    palette.setBrush(QPalette::All, QPalette::Text, QBrush(textColor));
    label->setPalette(palette);
}

void prepareErrorLabel(QLabel *label)
{
    label->setStyleSheet(QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: 3px;"
                                        "background-color: #f2dede; color: #b94a48;"));
    label->setWordWrap(true);
    QSizePolicy policy = label->sizePolicy();
    // The hidden label keeps its space, so showing an error does not shift the layout.
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
    label->setVisible(false);
}

void showCustomMedia(const QVariant &variant, QLabel *label)
{
    if (!label)
        return;
    if (variant.canConvert<QPixmap>() && !variant.value<QPixmap>().isNull()) {
        label->setPixmap(variant.value<QPixmap>());
        label->setAlignment(Qt::AlignTop | Qt::AlignRight);
        label->setVisible(true);
        return;
    }
    // A null pixmap also ends up here; with empty text the label stays as it was.
    const QString text = variant.toString();
    if (!text.isEmpty()) {
        label->setText(text);
        label->setTextFormat(Qt::RichText);
        label->setVisible(true);
        label->setOpenExternalLinks(true);
    }
}

void showSetupBranding(QLabel *topLabel, QLabel *bottomLabel)
{
    // showCustomMedia never hides a label, so old branding must go first.
    for (QLabel *label : { topLabel, bottomLabel }) {
        if (label)
            label->hide();
    }
    const auto theme = Theme::instance();
    showCustomMedia(theme->customMedia(Theme::vYSetupTop), topLabel);
    showCustomMedia(theme->customMedia(Theme::vYSetupBottom), bottomLabel);
}

QString titleFormat()
{
    // The second "%1" is appended after arg(), which would otherwise replace both with the colour.
    return QStringLiteral("<font color=\"%1\" size=\"5\">").arg(Theme::instance()->wizardHeaderTitleColor().name())
        + QStringLiteral("%1</font>");
}

QString subtitleFormat()
{
    return QStringLiteral("<font color=\"%1\">").arg(Theme::instance()->wizardHeaderTitleColor().name())
        + QStringLiteral("%1</font>");
}

} // namespace WizardLook
} // namespace VYC
