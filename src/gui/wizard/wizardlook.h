#pragma once

#include <QString>
#include <QVariant>

class QLabel;

namespace VYC {

// The common look of the setup wizard's hint labels, error labels, branding
// media and header texts. Free functions, GUI thread.
namespace WizardLook {
    void styleHintLabel(QLabel *label);
    void prepareErrorLabel(QLabel *label);
    void showCustomMedia(const QVariant &variant, QLabel *label);
    // The branding block of a set-up page: both labels hidden, then each
    // shows the theme's custom media for its place, where the theme has any.
    void showSetupBranding(QLabel *topLabel, QLabel *bottomLabel);
    // Format strings with one remaining "%1" for the page's title or subtitle.
    QString titleFormat();
    QString subtitleFormat();
}

} // namespace VYC
