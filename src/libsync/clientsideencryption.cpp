/*
 * Obtains and looks after an account's end-to-end keys: a certificate, the private key belonging
 * to it, and the mnemonic that protects that key on the server. A run started by initialize tries
 * the keychain first, then the server, and creates new keys only if the server has no certificate
 * and the account allows it. The steps are asynchronous and fill the same members one after
 * another; each carries its run number and stops when a newer run has taken over. Whether a
 * private key is already in memory decides later if the server's copy is downloaded or a new one
 * uploaded, so stale key material must be cleared before going to the server. Forgetting works in
 * the opposite direction, deleting keychain entries and clearing each member once its entry is
 * gone.
 */
#include "clientsideencryption.h"

#include <QAction>
#include <QApplication>
#include <QInputDialog>
#include <QJsonObject>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QStyle>
#include <QTimer>

#include <qt5keychain/keychain.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "account.h"
#include "capabilities.h"
#include "clientsideencryptionjobs.h"
#include "creds/abstractcredentials.h"
#include "encryptionhelper.h"
#include "networkjobs.h"
#include "opensslowned.h"
#include "theme.h"
#include "utility.h"
#include "wordlist.h"

Q_LOGGING_CATEGORY(lcCse, "skarvelin.sync.clientsideencryption", QtInfoMsg)

namespace VYC {

namespace {

    // These suffixes are part of the keychain keys. Changing one would make the entries already
    // stored impossible to find.
    const QString e2eCert = QStringLiteral("_e2e-certificate");
    const QString e2ePrivate = QStringLiteral("_e2e-private");
    const QString e2eMnemonic = QStringLiteral("_e2e-mnemonic");

    // The subject of the certificate request besides the common name.
    const char *const csrCountry = "DE";
    const char *const csrState = "Baden-Wuerttemberg";
    const char *const csrLocality = "Stuttgart";
    const char *const csrOrganisation = "Skarvelin GmbH";

    using namespace OpenSsl;

    // Empties OpenSSL's error queue for this thread, oldest entry first, into text such as
    // "library: reason; library: reason". Errors left in the queue would show up in the message of
    // some later, unrelated failure.
    QByteArray opensslErrors()
    {
        QByteArray text;
        unsigned long code = 0;
        while ((code = ERR_get_error()) != 0) {
            if (!text.isEmpty())
                text += "; ";
            const char *lib = ERR_lib_error_string(code);
            const char *reason = ERR_reason_error_string(code);
            text += QByteArray(lib ? lib : "?") + ": " + (reason ? reason : "?");
        }
        return text;
    }

    // The login user name that names the keychain entries.
    QString loginName(const AccountPtr &account)
    {
        // Not always the same as davUser: the keychain goes by the login name, while the
        // certificate's common name and the server's key list go by davUser.
        return account->credentials() ? account->credentials()->user() : account->davUser();
    }

    // URL, user and account id all enter the key, so two accounts on the same server keep separate
    // entries.
    QString keychainKeyFor(const AccountPtr &account, const QString &suffix)
    {
        return AbstractCredentials::keychainKey(account->url().toString(), loginName(account) + suffix, account->id());
    }

    // Prepares a read, write or delete job but does not start it; the caller first connects to
    // finished, where it needs the result, and then calls start.
    template <typename JobType>
    JobType *newKeychainJob(const AccountPtr &account, const QString &suffix)
    {
        auto *job = new JobType(Theme::instance()->appName());
        // Keeps QtKeychain from falling back to unprotected storage when no keychain is available;
        // the job then ends with an error instead.
        job->setInsecureFallback(false);
        job->setKey(keychainKeyFor(account, suffix));
        return job;
    }

    // A missing level yields an empty object in Qt's JSON classes, so a malformed answer ends up
    // as an empty string at the caller, which has to check for that.
    QJsonObject ocsData(const QJsonDocument &json)
    {
        return json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    }

    JsonApiJob *e2eGet(const AccountPtr &account, const QString &endpoint, QObject *parent)
    {
        return new JsonApiJob(account, e2eeBaseUrl() + endpoint, parent);
    }

    // A private key as unencrypted PKCS#8 PEM.
    QByteArray pkcs8Pem(EVP_PKEY *key)
    {
        // Gives an empty array on failure, which the callers test before they use the key.
        Owned<BIO> bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return {};
        return bioBytes(bio.get());
    }

}

// Takes over the caller's reference; the destructor releases it.
ClientSideEncryption::PKey::PKey(EVP_PKEY *key)
    : _key(key)
{
}

ClientSideEncryption::PKey::PKey(PKey &&other) noexcept
    : _key(other._key)
{
    // Without this both objects would free the same key. The emptied one is still fine to destroy,
    // as EVP_PKEY_free ignores null.
    other._key = nullptr;
}

ClientSideEncryption::PKey &ClientSideEncryption::PKey::operator=(PKey &&other) noexcept
{
    // Moving an object onto itself would otherwise free the key it is meant to keep.
    if (this != &other) {
        EVP_PKEY_free(_key);
        _key = other._key;
        other._key = nullptr;
    }
    return *this;
}

ClientSideEncryption::PKey::~PKey()
{
    EVP_PKEY_free(_key);
}

ClientSideEncryption::ClientSideEncryption() = default;

ClientSideEncryption::~ClientSideEncryption() = default;

void ClientSideEncryption::initialize(const AccountPtr &account)
{
    qCInfo(lcCse) << "Initializing";
    // A run still waiting for an answer is superseded; it ends here so that
    // each start sees exactly one end.
    if (_run != 0)
        finishInitialization(_run, false);
    // Numbers only go up and are not reused. If run 3 is replaced by run 4, a late reply that
    // still carries 3 is recognised as stale and dropped.
    _run = ++_lastRun;
    _invalidServerKeyRetries = 0;
    if (!account || !account->capabilities().clientSideEncryptionAvailable()) {
        qCInfo(lcCse) << "No Client side encryption available on server.";
        finishInitialization(_run, false);
        return;
    }
    fetchFromKeyChain(account, _run);
}

// The common end of a run. The argument tells only whether a new mnemonic was created; false
// covers keys that were loaded as well as failures, so a receiver has to ask unavailableReason
// whether encryption can be used.
void ClientSideEncryption::finishInitialization(int run, bool isNewMnemonicGenerated)
{
    // 0 stands for "no run", so it must not pass as a current one even while nothing is running. A
    // second call for a finished run is ignored here too.
    if (!isCurrent(run) || run == 0)
        return;
    // Reset before the signal, because a slot may call initialize again; with the old number still
    // set, that call would end the same run a second time.
    _run = 0;
    emit initializationFinished(isNewMnemonicGenerated);
}

void ClientSideEncryption::failInitialization(int run, const char *reason)
{
    if (!isCurrent(run))
        return;
    qCInfo(lcCse) << "End-to-end encryption initialization failed:" << reason;
    finishInitialization(run, false);
}

// Affects memory only: keychain entries and the server's copies stay, and none of the deletion
// signals is emitted.
void ClientSideEncryption::clearKeyMaterial()
{
    _certificate = QSslCertificate();
    _publicKey = QSslKey();
    _privateKey.clear();
    _mnemonic.clear();
}

// When set, it receives the first keychain read and decides when to run it; when empty, the read
// happens at once.
std::function<void(const std::function<void()> &read)> ClientSideEncryption::keychainReadHook;

void ClientSideEncryption::fetchFromKeyChain(const AccountPtr &account, int run)
{
    // The hook may hold on to this closure for any length of time, so it checks both that the
    // object still exists and that the run has not been replaced.
    const auto read = [self = QPointer<ClientSideEncryption>(this), account, run] {
        if (!self || !self->isCurrent(run))
            return;
        auto *job = newKeychainJob<QKeychain::ReadPasswordJob>(account, e2eCert);
        connect(job, &QKeychain::Job::finished, self,
            [self, account, run](QKeychain::Job *incoming) { self->publicKeyFetched(account, run, incoming); });
        job->start();
    };
    if (keychainReadHook)
        keychainReadHook(read);
    else
        read();
}

// First of three chained reads: certificate, private key, mnemonic. A gap at any of them sends the
// run to the server, since a partial set is of no use.
void ClientSideEncryption::publicKeyFetched(const AccountPtr &account, int run, QKeychain::Job *incoming)
{
    if (!isCurrent(run))
        return;
    // The static cast holds because this handler is connected to a ReadPasswordJob only; the same
    // goes for the two handlers that follow.
    auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() != QKeychain::NoError || readJob->binaryData().isEmpty()) {
        getPublicKeyFromServer(account, run);
        return;
    }
    _certificate = QSslCertificate(readJob->binaryData(), QSsl::Pem);
    if (_certificate.isNull()) {
        getPublicKeyFromServer(account, run);
        return;
    }
    _publicKey = _certificate.publicKey();
    qCInfo(lcCse) << "Public key fetched from keychain";

    auto *job = newKeychainJob<QKeychain::ReadPasswordJob>(account, e2ePrivate);
    connect(job, &QKeychain::Job::finished, this,
        [this, account, run](QKeychain::Job *next) { privateKeyFetched(account, run, next); });
    job->start();
}

void ClientSideEncryption::privateKeyFetched(const AccountPtr &account, int run, QKeychain::Job *incoming)
{
    if (!isCurrent(run))
        return;
    auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() != QKeychain::NoError || readJob->binaryData().isEmpty()) {
        // The server may hold a newer certificate than the keychain, so this one is dropped and
        // the set is built again from the server's answers.
        _certificate = QSslCertificate();
        _publicKey = QSslKey();
        getPublicKeyFromServer(account, run);
        return;
    }
    _privateKey = readJob->binaryData();
    qCInfo(lcCse) << "Private key fetched from keychain";

    auto *job = newKeychainJob<QKeychain::ReadPasswordJob>(account, e2eMnemonic);
    connect(job, &QKeychain::Job::finished, this,
        [this, account, run](QKeychain::Job *next) { mnemonicKeyFetched(account, run, next); });
    job->start();
}

void ClientSideEncryption::mnemonicKeyFetched(const AccountPtr &account, int run, QKeychain::Job *incoming)
{
    if (!isCurrent(run))
        return;
    auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (readJob->error() != QKeychain::NoError || readJob->textData().isEmpty()) {
        _certificate = QSslCertificate();
        _publicKey = QSslKey();
        // This matters for more than tidiness: a private key left in memory would make
        // fetchAndValidatePublicKeyFromServer take it for a new one, encrypt it with a fresh
        // mnemonic and upload it over the server's copy.
        _privateKey.clear();
        getPublicKeyFromServer(account, run);
        return;
    }
    _mnemonic = readJob->textData();
    qCInfo(lcCse) << "Mnemonic key fetched from keychain";
    // A complete keychain ends the run without a single request to the server.
    finishInitialization(run, false);
}

// Fetches the user's certificate. Only a 404 may lead to new keys: after any other error a
// certificate might well exist, and a second pair would compete with it.
void ClientSideEncryption::getPublicKeyFromServer(const AccountPtr &account, int run)
{
    qCInfo(lcCse) << "Retrieving public key from server";
    auto *job = e2eGet(account, QStringLiteral("public-key"), this);
    connect(job, &JsonApiJob::jsonReceived, this, [this, account, run](const QJsonDocument &doc, int retCode) {
        if (!isCurrent(run))
            return;
        if (retCode == 200) {
            const QString pem = ocsData(doc)
                                    .value(QStringLiteral("public-keys"))
                                    .toObject()
                                    .value(account->davUser())
                                    .toString();
            // An unreadable or empty string gives a null certificate, which the next test catches.
            const QSslCertificate certificate(pem.toLocal8Bit(), QSsl::Pem);
            if (certificate.isNull()) {
                failInitialization(run, "the server sent no readable certificate");
                return;
            }
            // A certificate of somebody else would encrypt for them.
            if (!certificate.subjectInfo(QSslCertificate::CommonName).contains(account->davUser())) {
                failInitialization(run, "the server's certificate is not the user's");
                return;
            }
            _certificate = certificate;
            _publicKey = certificate.publicKey();
            qCInfo(lcCse) << "Found Public key, requesting Server Public Key.";
            fetchAndValidatePublicKeyFromServer(account, run);
        } else if (retCode == 404) {
            qCInfo(lcCse) << "No public key on the server";
            // Creating keys changes the account on the server, so it needs the account's consent;
            // without it the run ends and no keys are made.
            if (!account->e2eEncryptionKeysGenerationAllowed()) {
                qCInfo(lcCse) << "User did not allow E2E keys generation.";
                finishInitialization(run, false);
                return;
            }
            generateKeyPair(account, run);
        } else {
            qCInfo(lcCse) << "Error while requesting public key: " << retCode;
            finishInitialization(run, false);
        }
    });
    job->start();
}

// Checks the user's certificate against the server's signing key before it is relied on. Both
// paths come through here, the certificate found on the server and the one just signed for a new
// key pair.
void ClientSideEncryption::fetchAndValidatePublicKeyFromServer(const AccountPtr &account, int run)
{
    qCInfo(lcCse) << "Retrieving public key from server";
    auto *job = e2eGet(account, QStringLiteral("server-key"), this);
    connect(job, &JsonApiJob::jsonReceived, this, [this, account, run](const QJsonDocument &doc, int retCode) {
        if (!isCurrent(run))
            return;
        if (retCode != 200) {
            qCInfo(lcCse) << "Error while requesting server public key: " << retCode;
            // Cleared before the end is announced, so that receivers of the signal do not find a
            // certificate that was never checked.
            clearKeyMaterial();
            finishInitialization(run, false);
            return;
        }
        const QByteArray serverPublicKey
            = ocsData(doc).value(QStringLiteral("public-key")).toString().toLatin1();
        qCInfo(lcCse) << "Found Server Public key, checking it.";
        if (checkServerPublicKeyValidity(serverPublicKey)) {
            // No private key in memory means that the certificate came from the server and the key
            // has to be fetched too. One is present after generateKeyPair, and then it still has
            // to be encrypted and uploaded.
            if (_privateKey.isEmpty()) {
                qCInfo(lcCse) << "Valid Server Public key, requesting Private Key.";
                getPrivateKeyFromServer(account, run);
            } else {
                qCInfo(lcCse) << "Certificate saved, Encrypting Private Key.";
                encryptPrivateKey(account, run);
            }
            return;
        }
        qCInfo(lcCse) << "Error invalid server public key";
        clearKeyMaterial();
        // A refusal starts over with the certificate, in case it changed between the two requests.
        // The counter rises before the comparison: with a limit of 2, the first and second
        // refusals try again and the third ends the run. Without the limit, a server whose two
        // answers disagree would keep the requests going in circles.
        if (++_invalidServerKeyRetries > maxInvalidServerKeyRetries) {
            failInitialization(run, "the server's key keeps refusing the user's certificate");
            return;
        }
        getPublicKeyFromServer(account, run);
    });
    job->start();
}

void ClientSideEncryption::getPrivateKeyFromServer(const AccountPtr &account, int run)
{
    qCInfo(lcCse) << "Retrieving private key from server";
    auto *job = e2eGet(account, QStringLiteral("private-key"), this);
    connect(job, &JsonApiJob::jsonReceived, this, [this, account, run](const QJsonDocument &doc, int retCode) {
        if (!isCurrent(run))
            return;
        if (retCode == 200) {
            const QByteArray key = ocsData(doc).value(QStringLiteral("private-key")).toString().toLocal8Bit();
            qCInfo(lcCse) << "Found private key, lets decrypt it!";
            // The prompt runs a nested event loop: leave the reply handler
            // first.
            QTimer::singleShot(0, this, [this, account, run, key] { decryptPrivateKey(account, run, key); });
        } else if (retCode == 404) {
            qCInfo(lcCse) << "No private key on the server: setup is incomplete.";
            finishInitialization(run, false);
        } else {
            qCInfo(lcCse) << "Error while requesting private key: " << retCode;
            finishInitialization(run, false);
        }
    });
    job->start();
}

// Checks the blob and whether asking is possible before the dialog opens, so the user is not asked
// for a phrase that could not help.
void ClientSideEncryption::decryptPrivateKey(const AccountPtr &account, int run, const QByteArray &key)
{
    if (!isCurrent(run))
        return;
    // A blob without all its parts can never decrypt, whatever the phrase.
    const auto parts = key.split('|');
    // Splits at "|": "a||c" has three parts with an empty second one and is refused, as is a blob
    // from which no salt can be taken.
    if (EncryptionHelper::extractPrivateKeySalt(key).isEmpty()
        || (parts.size() >= 3 && (parts.at(0).isEmpty() || parts.at(1).isEmpty()))) {
        failInitialization(run, "the server's private key is not in a readable form");
        return;
    }
    // A program with only a QCoreApplication cannot show widgets, so the cast gives null and the
    // run ends without a question.
    if (!account->askUserForMnemonic() || !qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qCDebug(lcCse) << "Not allowed to ask user for mnemonic";
        finishInitialization(run, false);
        return;
    }
    const bool unlocked = askForMnemonic(account, key);
    // The dialog's event loop may have seen a new initialization start; the
    // newer one decides what is kept.
    if (!isCurrent(run))
        return;
    if (!unlocked) {
        _mnemonic.clear();
        _privateKey.clear();
        qCInfo(lcCse) << "Cancelled";
        finishInitialization(run, false);
        return;
    }
    // The run ends only after all three writes have reported back, so a receiver of the signal can
    // count on the writing being over.
    writeKeysToKeychain(account, [this, run] { finishInitialization(run, false); });
}

// Asks until the phrase unlocks the key or the user cancels, and returns true only in the first
// case. On success _privateKey and _mnemonic are set; after a wrong phrase both are cleared before
// the next question. It blocks in a nested event loop, so other handlers of this object can run
// meanwhile.
bool ClientSideEncryption::askForMnemonic(const AccountPtr &account, const QByteArray &encryptedKey)
{
    QInputDialog dialog;
    dialog.setObjectName(QStringLiteral("e2eMnemonicDialog"));
    dialog.setWindowTitle(tr("Enter E2E passphrase"));
    dialog.setLabelText(tr("Please enter your end-to-end encryption passphrase:<br><br>Username: %2<br>Account: %3<br>")
                            .arg(Utility::escape(loginName(account)), Utility::escape(account->displayName())));
    // The phrase unlocks every encrypted file: masked while typed, shown on
    // request.
    dialog.setTextEchoMode(QLineEdit::Password);
    // QInputDialog has no accessor for its line edit, so it is searched for among the children. If
    // none is found the question still works, just without the button.
    if (auto *edit = dialog.findChild<QLineEdit *>()) {
        edit->setObjectName(QStringLiteral("e2eMnemonicEdit"));
        QAction *show = edit->addAction(dialog.style()->standardIcon(QStyle::SP_TitleBarNormalButton),
            QLineEdit::TrailingPosition);
        show->setObjectName(QStringLiteral("e2eMnemonicShow"));
        show->setCheckable(true);
        show->setToolTip(tr("Show the passphrase"));
        connect(show, &QAction::toggled, &dialog, [&dialog](bool visible) {
            dialog.setTextEchoMode(visible ? QLineEdit::Normal : QLineEdit::Password);
        });
    }

    // The salt belongs to the blob and not to the phrase, so it is the same for each attempt.
    const QByteArray salt = EncryptionHelper::extractPrivateKeySalt(encryptedKey);
    QString previous;
    // Lets forgetSensitiveData reject the dialog from inside the nested event loop; exec then
    // returns without acceptance and this method gives false.
    _mnemonicDialog = &dialog;
    for (;;) {
        // Puts the last entry back so that a typing mistake can be corrected instead of entering
        // the whole phrase again.
        if (!previous.isEmpty())
            dialog.setTextValue(previous);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        const QString entry = dialog.textValue();
        previous = entry;
        const QString passphrase = normalizedMnemonic(entry);
        const QByteArray derived = EncryptionHelper::generatePassword(passphrase, salt);
        const QByteArray privateKey
            = derived.isEmpty() ? QByteArray() : EncryptionHelper::decryptPrivateKey(derived, encryptedKey);
        // Stored before it is proven, because checkPublicKeyValidity reads the member and takes no
        // key as an argument.
        _privateKey = privateKey;
        // Kept as typed; the normalized form is only an input for deriving the key and can be
        // computed again.
        _mnemonic = entry;
        // Decrypting is not enough: the key must also be the counterpart of the certificate's
        // public key, or files encrypted for the one could not be opened with the other.
        if (!privateKey.isEmpty() && checkPublicKeyValidity(account)) {
            qCInfo(lcCse) << "Private key unlocked with the mnemonic";
            return true;
        }
        qCInfo(lcCse) << "The mnemonic did not unlock the private key";
        _privateKey.clear();
        _mnemonic.clear();
    }
}

// "Apple Tree" and "appletree" both become "appletree". encryptPrivateKey uses the same form, so
// any change here would derive different keys and lock out the private keys already stored on
// servers.
QString ClientSideEncryption::normalizedMnemonic(const QString &mnemonic)
{
    // Blanks anywhere and capitals do not count.
    QString normalized = mnemonic;
    normalized.remove(QLatin1Char(' '));
    return normalized.toLower();
}

// Proves that the two keys belong together with a round trip: 64 random bytes, 88 characters in
// Base64, are encrypted with the public key and must come back through the private one. It uses
// the keys of account->e2e(), so this object has to be the account's own for the result to concern
// it.
bool ClientSideEncryption::checkPublicKeyValidity(const AccountPtr &account) const
{
    const ClientSideEncryption *keys = account->e2e();
    const QByteArray data = EncryptionHelper::generateRandom(64);
    // Without this a failed random generator could pass the test, since empty data would equal an
    // empty decryption.
    if (data.size() != 64)
        return false;
    const QByteArray encrypted = EncryptionHelper::encryptStringAsymmetric(keys->_publicKey, data.toBase64());
    const QByteArray decrypted = EncryptionHelper::decryptStringAsymmetric(keys->_privateKey, encrypted);
    if (QByteArray::fromBase64(decrypted) != data) {
        qCInfo(lcCse) << "invalid private key";
        return false;
    }
    return true;
}

// Verifies the signature on _certificate with the server's key, so the member has to be set first.
// X509_verify looks at the signature alone and does not judge the validity dates.
bool ClientSideEncryption::checkServerPublicKeyValidity(const QByteArray &serverPublicKeyString) const
{
    auto serverBio = memBio(serverPublicKeyString);
    Owned<EVP_PKEY> serverKey(PEM_read_bio_PUBKEY(serverBio.get(), nullptr, nullptr, nullptr));
    // The buffer is read in place: keep the bytes alive.
    const QByteArray certificatePem = _certificate.toPem();
    auto certBio = memBio(certificatePem);
    Owned<X509> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        qCInfo(lcCse) << "Client certificate is invalid. Could not check it against the server public key";
        // Called for its side effect: it empties the error queue that the failed read filled.
        opensslErrors();
        return false;
    }
    // X509_verify gives 1 for a good signature, 0 for a bad one and a negative value on errors, so
    // anything but 1 is refused. The null test comes first, for a server answer that held no
    // readable key.
    if (!serverKey || X509_verify(cert.get(), serverKey.get()) != 1) {
        qCInfo(lcCse) << "Client certificate is not valid against the server public key" << opensslErrors();
        return false;
    }
    qCDebug(lcCse) << "Client certificate is valid against server public key";
    return true;
}

// First step for an account without keys: makes an RSA pair, keeps the private half in memory and
// hands the pair on through the certificate request, the signature check and the upload. Nothing
// is written to the keychain until the server has accepted all of it.
void ClientSideEncryption::generateKeyPair(const AccountPtr &account, int run)
{
    qCInfo(lcCse) << "No public key, generating a pair.";
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
        qCInfo(lcCse) << "Couldn't initialize the key generator" << opensslErrors();
        failInitialization(run, "no key pair");
        return;
    }
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0) {
        qCInfo(lcCse) << "Couldn't initialize the key generator bits" << opensslErrors();
        failInitialization(run, "no key pair");
        return;
    }
    // Has to start as null, so that EVP_PKEY_keygen allocates the key itself.
    EVP_PKEY *generated = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &generated) <= 0) {
        qCInfo(lcCse) << "Could not generate the key" << opensslErrors();
        failInitialization(run, "no key pair");
        return;
    }
    // From here on the wrapper frees the key on each return path.
    PKey keyPair(generated);
    qCInfo(lcCse) << "Key correctly generated";
    qCInfo(lcCse) << "Storing keys locally";
    const QByteArray pem = pkcs8Pem(keyPair.get());
    if (pem.isEmpty()) {
        qCInfo(lcCse) << "Could not read private key from bio." << opensslErrors();
        failInitialization(run, "no key pair");
        return;
    }
    // Besides keeping the key, this is what later makes fetchAndValidatePublicKeyFromServer choose
    // the upload.
    _privateKey = pem;
    qCInfo(lcCse) << "Keys generated correctly, sending to server.";
    generateCSR(account, run, std::move(keyPair));
}

// Builds a certificate request for the new pair. The common name has to be davUser, because
// getPublicKeyFromServer refuses a certificate with any other name on a later start.
void ClientSideEncryption::generateCSR(const AccountPtr &account, int run, PKey keyPair)
{
    const QByteArray cnArray = account->davUser().toLocal8Bit();
    qCInfo(lcCse) << "Getting the following array for the account Id" << cnArray;

    // A private key without a certificate is useless, and left in memory it would pass for a new
    // key in a later run, so each failure here clears it.
    auto fail = [&](const char *reason) {
        qCInfo(lcCse) << reason << opensslErrors();
        _privateKey.clear();
        failInitialization(run, reason);
    };
    Owned<X509_REQ> req(X509_REQ_new());
    if (!req)
        return fail("Could not create the certificate request");
    // The version field of requests as the server's other clients send them.
    X509_REQ_set_version(req.get(), 1);
    // The name belongs to the request and is freed with it; it must not be freed separately.
    X509_NAME *name = X509_REQ_get_subject_name(req.get());
    const std::pair<const char *, QByteArray> entries[] = {{"C", csrCountry}, {"ST", csrState}, {"L", csrLocality},
        {"O", csrOrganisation}, {"CN", cnArray}};
    for (const auto &entry : entries) {
        // The first -1 lets OpenSSL measure the text up to its terminating zero, the second
        // appends the entry at the end, and the 0 makes it a separate part of the name, so the
        // subject keeps the order of the list.
        if (X509_NAME_add_entry_by_txt(name, entry.first, MBSTRING_ASC,
                reinterpret_cast<const unsigned char *>(entry.second.constData()), -1, -1, 0)
            != 1) {
            qCInfo(lcCse) << "Error Generating the Certificate while adding" << entry.first << entry.second;
            return fail("Could not add a subject entry");
        }
    }
    // Set before signing, because the signature covers the public key.
    if (X509_REQ_set_pubkey(req.get(), keyPair.get()) != 1)
        return fail("Error setting the public key on the csr");
    // Success is the length of the signature and not 1, hence the comparison with 0.
    if (X509_REQ_sign(req.get(), keyPair.get(), EVP_sha256()) <= 0)
        return fail("Error signing the csr with the private key");
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1)
        return fail("Error writing the csr");
    const QByteArray output = bioBytes(out.get());
    qCInfo(lcCse) << "Returning the certificate";
    sendSignRequestCSR(account, run, std::move(keyPair), output);
}

void ClientSideEncryption::sendSignRequestCSR(const AccountPtr &account, int run, PKey keyPair,
    const QByteArray &csrContent)
{
    auto *job = new SignPublicKeyApiJob(account, e2eeBaseUrl() + QStringLiteral("public-key"), this);
    job->setCsr(csrContent);
    // PKey can be moved but not copied. The shared pointer lets the handler hold the pair until
    // the reply is in and frees it together with the handler.
    auto sharedKey = std::make_shared<PKey>(std::move(keyPair));
    connect(job, &SignPublicKeyApiJob::jsonReceived, this,
        [this, account, run, sharedKey](const QJsonDocument &json, int retCode) {
            if (!isCurrent(run))
                return;
            if (retCode != 200) {
                qCInfo(lcCse) << "Sending the certificate request ended with" << retCode;
                _privateKey.clear();
                failInitialization(run, "the server did not sign the certificate request");
                return;
            }
            const QByteArray pem = ocsData(json).value(QStringLiteral("public-key")).toString().toLocal8Bit();
            auto bio = memBio(pem);
            Owned<X509> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            // Makes sure that the server signed this key and no other, before the certificate is
            // stored in a member. On a mismatch forgetSensitiveData also deletes keychain entries,
            // which goes further than the clearing done for other failures.
            if (!x509 || X509_check_private_key(x509.get(), sharedKey->get()) != 1) {
                qCInfo(lcCse) << "The signed certificate does not match the key pair:" << opensslErrors();
                failInitialization(run, "the signed certificate is not for the new key");
                forgetSensitiveData(account);
                return;
            }
            _certificate = QSslCertificate(pem, QSsl::Pem);
            _publicKey = _certificate.publicKey();
            qCInfo(lcCse) << "received a valid certificate";
            // Matching the pair is only half of it; the certificate still has to verify against
            // the server's key before the private key is uploaded.
            fetchAndValidatePublicKeyFromServer(account, run);
        });
    job->start();
}

// Protects a newly made private key with a key derived from twelve random words and stores the
// result on the server, so that other devices can fetch it and unlock it with the same words.
void ClientSideEncryption::encryptPrivateKey(const AccountPtr &account, int run)
{
    auto fail = [&](const char *reason) {
        clearKeyMaterial();
        failInitialization(run, reason);
    };
    const QStringList words = WordList::getRandomWords(12);
    // A shorter list would give a weaker phrase, so it counts as a failure.
    if (words.size() != 12)
        return fail("no mnemonic");
    const QString mnemonic = words.join(QLatin1Char(' '));
    const QString passphrase = normalizedMnemonic(mnemonic);
    qCInfo(lcCse) << "mnemonic Generated";

    // New for each upload. The salt is handed to encryptPrivateKey as well, since unlocking has to
    // take it out of the blob again to derive the same key.
    const QByteArray salt = EncryptionHelper::generateRandom(40);
    const QByteArray secretKey = salt.isEmpty() ? QByteArray() : EncryptionHelper::generatePassword(passphrase, salt);
    if (secretKey.isEmpty())
        return fail("no key for the private key");

    // Reads the key back and writes it out as PKCS#8 again, so a key that cannot be parsed is
    // noticed here and not after the upload.
    auto bio = memBio(_privateKey);
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>("")));
    const QByteArray privateKeyPem = key ? pkcs8Pem(key.get()) : QByteArray();
    const QByteArray cryptedText = privateKeyPem.isEmpty()
        ? QByteArray()
        : EncryptionHelper::encryptPrivateKey(secretKey, privateKeyPem, salt);
    if (cryptedText.isEmpty())
        return fail("the private key could not be encrypted");
    // Kept only once the encryption has worked, so _mnemonic does not name a phrase that protects
    // nothing.
    _mnemonic = mnemonic;

    auto *job = new StorePrivateKeyApiJob(account, e2eeBaseUrl() + QStringLiteral("private-key"), this);
    job->setPrivateKey(cryptedText);
    connect(job, &StorePrivateKeyApiJob::jsonReceived, this, [this, account, run](const QJsonDocument &, int retCode) {
        if (!isCurrent(run))
            return;
        if (retCode != 200) {
            qCInfo(lcCse) << "Store private key failed, return code:" << retCode;
            // The server has no copy that this phrase would open, so the whole set is dropped and
            // nothing reaches the keychain.
            clearKeyMaterial();
            failInitialization(run, "the server did not store the private key");
            return;
        }
        qCInfo(lcCse) << "Private key stored encrypted on server.";
        // The one place that reports a new mnemonic: the phrase has just been created, and its
        // owner has not seen it yet.
        writeKeysToKeychain(account, [this, run] { finishInitialization(run, true); });
    });
    job->start();
}

// Starts the three writes side by side and calls done once, after the last has finished in
// whatever order.
void ClientSideEncryption::writeKeysToKeychain(const AccountPtr &account, const std::function<void()> &done)
{
    // Must equal the number of writes below: the count goes 3, 2, 1, 0 and done runs at 0. With a
    // fourth write and the count still at 3, done would come too early.
    auto pending = std::make_shared<int>(3);
    auto oneDone = [pending, done] {
        if (--*pending == 0)
            done();
    };
    writeKeychainEntry(account, e2ePrivate, _privateKey, false, oneDone);
    writeKeychainEntry(account, e2eCert, _certificate.toPem(), false, oneDone);
    writeKeychainEntry(account, e2eMnemonic, _mnemonic.toUtf8(), true, oneDone);
}

// A failed write is logged and still counted as finished. The keys in memory stay usable, and the
// next start finds the gap in the keychain and turns to the server.
void ClientSideEncryption::writeKeychainEntry(const AccountPtr &account, const QString &suffix,
    const QByteArray &data, bool asText, const std::function<void()> &done)
{
    auto *job = newKeychainJob<QKeychain::WritePasswordJob>(account, suffix);
    // Has to match the reader: mnemonicKeyFetched asks for text, the other two handlers for binary
    // data.
    if (asText)
        job->setTextData(QString::fromUtf8(data));
    else
        job->setBinaryData(data);
    connect(job, &QKeychain::Job::finished, this, [suffix, done](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError)
            qCWarning(lcCse) << "Could not store" << suffix << "in the keychain:" << incoming->errorString();
        else if (suffix == e2ePrivate)
            qCInfo(lcCse) << "Private key stored in keychain";
        else if (suffix == e2eCert)
            qCInfo(lcCse) << "Certificate stored in keychain";
        else
            qCInfo(lcCse) << "Mnemonic stored in keychain";
        done();
    });
    job->start();
}

// An empty string means that encryption can be used. Certificate and mnemonic are not looked at,
// since encrypting and decrypting need only the two keys.
QString ClientSideEncryption::unavailableReason(const AccountPtr &account)
{
    if (!account || !account->capabilities().clientSideEncryptionAvailable())
        return tr("the server does not offer end-to-end encryption");
    const ClientSideEncryption *keys = account->e2e();
    if (!keys || keys->_privateKey.isEmpty() || keys->_publicKey.isNull())
        return tr("the keys for end-to-end encryption are not available");
    return QString();
}

// The public key is not counted: it comes from the certificate and has no keychain entry of its
// own.
bool ClientSideEncryption::sensitiveDataRemaining() const
{
    return !_privateKey.isEmpty() || !_certificate.isNull() || !_mnemonic.isEmpty();
}

// Deletes the keychain entries and reports sensitiveDataForgotten when memory holds no secrets any
// more. In the usual case that comes later, from the last of three deletion handlers; with nothing
// loaded it is emitted before this method returns.
void ClientSideEncryption::forgetSensitiveData(const AccountPtr &account)
{
    // A passphrase still asked for would unlock and store keys of an
    // account that is going: the question closes and its initialization
    // ends here, without a result that would start more work.
    if (_mnemonicDialog) {
        qCInfo(lcCse) << "Closing the passphrase question: the secrets are being forgotten";
        // Must come before reject: the dialog's return leads back into decryptPrivateKey, which
        // then finds its run outdated and leaves without emitting a result.
        _run = 0;
        _mnemonicDialog->reject();
    }
    // Dropped at once, so unavailableReason reports missing keys while the deletions are still
    // under way.
    _publicKey = QSslKey();
    // Without an account the keychain keys cannot be built, so only the state in memory is
    // checked.
    if (!account) {
        checkAllSensitiveDataDeleted();
        return;
    }
    // Nothing in memory is waiting for these deletions, so they run without handlers and their
    // outcome is not reported.
    if (!sensitiveDataRemaining()) {
        // Entries that this run never loaded are still in the keychain.
        for (const auto &suffix : { e2ePrivate, e2eCert, e2eMnemonic })
            newKeychainJob<QKeychain::DeletePasswordJob>(account, suffix)->start();
        checkAllSensitiveDataDeleted();
        return;
    }
    auto *privateJob = newKeychainJob<QKeychain::DeletePasswordJob>(account, e2ePrivate);
    connect(privateJob, &QKeychain::Job::finished, this, &ClientSideEncryption::handlePrivateKeyDeleted);
    auto *certJob = newKeychainJob<QKeychain::DeletePasswordJob>(account, e2eCert);
    connect(certJob, &QKeychain::Job::finished, this, &ClientSideEncryption::handleCertificateDeleted);
    auto *mnemonicJob = newKeychainJob<QKeychain::DeletePasswordJob>(account, e2eMnemonic);
    connect(mnemonicJob, &QKeychain::Job::finished, this, &ClientSideEncryption::handleMnemonicDeleted);
    privateJob->start();
    certJob->start();
    mnemonicJob->start();
}

namespace {
    // An entry that was never there is as good as deleted; otherwise an incomplete keychain would
    // keep the member from being cleared.
    bool deleted(const QKeychain::Job *job)
    {
        return job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
    }
}

// The member is cleared only once its entry is gone. If the deletion fails it stays,
// sensitiveDataRemaining remains true and sensitiveDataForgotten is held back. The other two
// handlers follow the same rule.
void ClientSideEncryption::handlePrivateKeyDeleted(const QKeychain::Job *const incoming)
{
    if (!deleted(incoming)) {
        qCWarning(lcCse) << "Private key could not be deleted:" << incoming->errorString();
        return;
    }
    qCDebug(lcCse) << "Private key successfully deleted from keychain. Clearing.";
    _privateKey.clear();
    emit privateKeyDeleted();
    checkAllSensitiveDataDeleted();
}

void ClientSideEncryption::handleCertificateDeleted(const QKeychain::Job *const incoming)
{
    if (!deleted(incoming)) {
        qCWarning(lcCse) << "Certificate could not be deleted:" << incoming->errorString();
        return;
    }
    qCDebug(lcCse) << "Certificate successfully deleted from keychain. Clearing.";
    _certificate = QSslCertificate();
    emit certificateDeleted();
    checkAllSensitiveDataDeleted();
}

void ClientSideEncryption::handleMnemonicDeleted(const QKeychain::Job *const incoming)
{
    if (!deleted(incoming)) {
        qCWarning(lcCse) << "Mnemonic could not be deleted:" << incoming->errorString();
        return;
    }
    qCDebug(lcCse) << "Mnemonic successfully deleted from keychain. Clearing.";
    _mnemonic.clear();
    emit mnemonicDeleted();
    checkAllSensitiveDataDeleted();
}

// Runs after each deletion. With all three secrets loaded, the first two calls only log what is
// left and the third emits the signal, whichever order the jobs finish in.
void ClientSideEncryption::checkAllSensitiveDataDeleted()
{
    if (!sensitiveDataRemaining()) {
        qCDebug(lcCse) << "All sensitive encryption data has been deleted.";
        emit sensitiveDataForgotten();
        return;
    }
    qCDebug(lcCse) << "Some sensitive data emaining:"
                   << "Private key:" << !_privateKey.isEmpty() << "Certificate is null:" << _certificate.isNull()
                   << "Mnemonic:" << !_mnemonic.isEmpty();
}

}
