/*
 * Connects the widgets of a settings page with the stored proxy and bandwidth settings. On
 * construction the stored values are put into the widgets first and the saving slots are connected
 * afterwards, so that filling the page does not count as a change. From then on a user's change
 * writes the settings and then notifies the running parts: the application proxy, the folder
 * manager and the accounts. Two checks only affect the display, marking an empty proxy host and
 * showing a label for local accounts. Showing the page also repairs a manual choice left without a
 * host.
 */
#include "networksettings.h"
#include "ui_networksettings.h"

#include "accountmanager.h"
#include "accountstate.h"
#include "clientproxy.h"
#include "configfile.h"
#include "folderman.h"
#include "theme.h"

#include <QNetworkProxy>
#include <QShowEvent>

namespace VYC {

namespace {

// Hosts for which Qt sends requests past any proxy. QUrl gives an IPv6
// host without brackets; a text written with them is taken as well.
bool isLocalHost(const QString &host)
{
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127."))
        || host == QLatin1String("[::1]") || host == QLatin1String("::1");
}

} // namespace

NetworkSettings::NetworkSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::NetworkSettings)
{
    _ui->setupUi(this);

    // A theme without proxy support hides the group, and the block below is skipped too, so its
    // widgets are neither filled from the settings nor connected.
    _ui->proxyGroupBox->setVisible(!Theme::instance()->doNotUseProxy());

    if (!Theme::instance()->doNotUseProxy()) {
        _ui->hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
        _ui->userLineEdit->setPlaceholderText(tr("Username for proxy server"));
        _ui->passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));

        _ui->typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
        _ui->typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);

        _ui->authRequiredcheckBox->setEnabled(true);
        _ui->userLineEdit->setEnabled(true);
        _ui->passwordLineEdit->setEnabled(true);
        // toggled is emitted only on a change, so the state at the start has to be applied by hand
        // before the connection takes over.
        _ui->authWidgets->setEnabled(_ui->authRequiredcheckBox->isChecked());
        connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, _ui->authWidgets, &QWidget::setEnabled);

        // These three are connected before loading on purpose: if loading selects the manual
        // proxy, the dependent widgets are enabled along with it.
        connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->manualSettings, &QWidget::setEnabled);
        connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->typeComboBox, &QWidget::setEnabled);
        connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, this, &NetworkSettings::checkAccountLocalhost);

        loadProxySettings();

        // The saving slots come after loadProxySettings(). Connected earlier, each value filled in
        // would store a half-loaded page and reconnect every account.
        connect(_ui->typeComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &NetworkSettings::saveProxySettings);
        // buttonClicked reports clicks but not setChecked() calls, so code that changes the
        // selection has to save by itself, as showEvent() does.
        connect(_ui->proxyButtonGroup, QOverload<QAbstractButton *>::of(&QButtonGroup::buttonClicked), this,
            &NetworkSettings::saveProxySettings);
        // editingFinished comes with Enter or the loss of focus, not with each key, so a host name
        // being typed does not trigger a reconnect per letter.
        connect(_ui->hostLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_ui->userLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_ui->passwordLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_ui->portSpinBox, &QAbstractSpinBox::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, this, &NetworkSettings::saveProxySettings);

        // The mark has to follow the typing, unlike the saving, hence textChanged. The direct
        // calls below set the initial state, which loading may have left without a signal.
        connect(_ui->hostLineEdit, &QLineEdit::textChanged, this, &NetworkSettings::checkEmptyProxyHost);
        checkEmptyProxyHost();
        checkAccountLocalhost();
    }

    loadBWLimitSettings();
    for (QAbstractButton *button : { static_cast<QAbstractButton *>(_ui->uploadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->noUploadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->autoUploadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->downloadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->noDownloadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->autoDownloadLimitRadioButton) }) {
        // clicked is not emitted for setChecked(), so only user actions arrive here.
        connect(button, &QAbstractButton::clicked, this, &NetworkSettings::saveBWLimitSettings);
    }
    // valueChanged is also emitted for setValue(), which is why loadBWLimitSettings() has to run
    // before these connections.
    connect(_ui->downloadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &NetworkSettings::saveBWLimitSettings);
    connect(_ui->uploadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &NetworkSettings::saveBWLimitSettings);
}

// Defined here rather than in the header, where the Ui class is only declared: unique_ptr needs
// the complete type to delete it.
NetworkSettings::~NetworkSettings() = default;

QSize NetworkSettings::sizeHint() const
{
    // The width is a fixed 800 pixels; the height still comes from the layout, so it follows the
    // contents.
    return { 800, QWidget::sizeHint().height() };
}

void NetworkSettings::loadProxySettings()
{
    // When the theme forces the system proxy, the choice is shown but locked. The return leaves
    // the stored host and login out of the page.
    if (Theme::instance()->forceSystemNetworkProxy()) {
        _ui->systemProxyRadioButton->setChecked(true);
        _ui->proxyGroupBox->setEnabled(false);
        return;
    }

    const ConfigFile cfg;
    const int type = cfg.proxyType();
    switch (type) {
    case QNetworkProxy::DefaultProxy:
        _ui->systemProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        // The combo box carries the proxy type as item data, so the entry is found by type and
        // does not depend on the order of the items. saveProxySettings() reads the type back the
        // same way.
        _ui->typeComboBox->setCurrentIndex(_ui->typeComboBox->findData(type));
        _ui->manualProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::NoProxy:
        _ui->noProxyRadioButton->setChecked(true);
        break;
    default:
        break;
    }

    _ui->hostLineEdit->setText(cfg.proxyHostName());
    const int port = cfg.proxyPort();
    // A stored port of 0 counts as not set and is shown as 8080; a stored 3128 stays 3128. The
    // default is only written back when a manual proxy is saved.
    _ui->portSpinBox->setValue(port == 0 ? 8080 : port);
    _ui->authRequiredcheckBox->setChecked(cfg.proxyNeedsAuth());
    _ui->userLineEdit->setText(cfg.proxyUser());
    _ui->passwordLineEdit->setText(cfg.proxyPassword());
}

void NetworkSettings::loadBWLimitSettings()
{
    const ConfigFile cfg;

    const int useDownloadLimit = cfg.useDownloadLimit();
    // The mode is a sign: 1 or more for a fixed limit, 0 for none, negative for automatic.
    // saveBWLimitSettings() writes 1, 0 and -1 to match.
    if (useDownloadLimit >= 1)
        _ui->downloadLimitRadioButton->setChecked(true);
    else if (useDownloadLimit == 0)
        _ui->noDownloadLimitRadioButton->setChecked(true);
    else
        _ui->autoDownloadLimitRadioButton->setChecked(true);
    // Filled in whatever the mode, so a limit entered earlier is there again when the user
    // switches back to it.
    _ui->downloadSpinBox->setValue(cfg.downloadLimit());

    const int useUploadLimit = cfg.useUploadLimit();
    if (useUploadLimit >= 1)
        _ui->uploadLimitRadioButton->setChecked(true);
    else if (useUploadLimit == 0)
        _ui->noUploadLimitRadioButton->setChecked(true);
    else
        _ui->autoUploadLimitRadioButton->setChecked(true);
    _ui->uploadSpinBox->setValue(cfg.uploadLimit());
}

void NetworkSettings::saveProxySettings()
{
    checkEmptyProxyHost();

    ConfigFile cfg;
    if (_ui->noProxyRadioButton->isChecked()) {
        cfg.setProxyType(QNetworkProxy::NoProxy);
    } else if (_ui->systemProxyRadioButton->isChecked()) {
        cfg.setProxyType(QNetworkProxy::DefaultProxy);
    } else if (_ui->manualProxyRadioButton->isChecked()) {
        // The type is changed only in what is stored. The radio button stays on manual, so the
        // user can go on to enter a host, and the next save then stores the chosen type.
        int type = _ui->typeComboBox->itemData(_ui->typeComboBox->currentIndex()).toInt();
        // A manual proxy without host would send every request nowhere.
        if (_ui->hostLineEdit->text().isEmpty())
            type = QNetworkProxy::NoProxy;
        cfg.setProxyType(type, _ui->hostLineEdit->text(), _ui->portSpinBox->value(),
            _ui->authRequiredcheckBox->isChecked(), _ui->userLineEdit->text(), _ui->passwordLineEdit->text());
    }

    ClientProxy proxy;
    // Reads the proxy from the stored settings, so it must come after the writes above.
    proxy.setupQtProxyFromConfig();
    if (auto *folderMan = FolderMan::instance())
        folderMan->setDirtyProxy();

    // Last, so that the accounts reconnect with the new proxy already set up.
    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &account : accounts)
        account->forceReconnect();
}

void NetworkSettings::saveBWLimitSettings()
{
    ConfigFile cfg;

    // If no button of a group is checked, the stored mode is left alone. The number below is saved
    // in every mode.
    if (_ui->downloadLimitRadioButton->isChecked())
        cfg.setUseDownloadLimit(1);
    else if (_ui->noDownloadLimitRadioButton->isChecked())
        cfg.setUseDownloadLimit(0);
    else if (_ui->autoDownloadLimitRadioButton->isChecked())
        cfg.setUseDownloadLimit(-1);
    cfg.setDownloadLimit(_ui->downloadSpinBox->value());

    if (_ui->uploadLimitRadioButton->isChecked())
        cfg.setUseUploadLimit(1);
    else if (_ui->noUploadLimitRadioButton->isChecked())
        cfg.setUseUploadLimit(0);
    else if (_ui->autoUploadLimitRadioButton->isChecked())
        cfg.setUseUploadLimit(-1);
    cfg.setUploadLimit(_ui->uploadSpinBox->value());

    if (auto *folderMan = FolderMan::instance())
        folderMan->setDirtyNetworkLimits();
}

void NetworkSettings::checkEmptyProxyHost()
{
    // isEnabled() is also false when a parent widget is disabled, so an empty host is marked only
    // while it can be edited.
    if (_ui->hostLineEdit->isEnabled() && _ui->hostLineEdit->text().isEmpty())
        _ui->hostLineEdit->setStyleSheet(QStringLiteral("border: 1px solid red"));
    else
        _ui->hostLineEdit->setStyleSheet(QString());
}

void NetworkSettings::checkAccountLocalhost()
{
    bool visible = false;
    // The label matters only with a manual proxy and is shown as soon as one account's server is
    // local; without accounts it stays hidden.
    if (_ui->manualProxyRadioButton->isChecked()) {
        const auto accounts = AccountManager::instance()->accounts();
        for (const auto &accountState : accounts) {
            const QString host = accountState->account()->url().host(QUrl::FullyDecoded);
            if (isLocalHost(host)) {
                visible = true;
                break;
            }
        }
    }
    _ui->labelLocalhost->setVisible(visible);
}

void NetworkSettings::showEvent(QShowEvent *event)
{
    // A spontaneous event comes from the window system, for example when a minimised window is
    // restored, and leaves an unfinished entry alone. When the program shows the page, a manual
    // choice without host becomes "no proxy", which is what saveProxySettings() stored for it.
    if (!event->spontaneous() && _ui->manualProxyRadioButton->isChecked() && _ui->hostLineEdit->text().isEmpty()) {
        _ui->noProxyRadioButton->setChecked(true);
        // Comes after the switch, because the mark depends on whether the host field is still
        // enabled.
        checkEmptyProxyHost();
        saveProxySettings();
    }
    // Repeated on each showing, since accounts may have been added or removed while the page was
    // hidden.
    checkAccountLocalhost();

    QWidget::showEvent(event);
}

} // namespace VYC
