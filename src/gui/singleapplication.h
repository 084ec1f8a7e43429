#pragma once

#include <QApplication>

namespace VYC {

class SingleInstance;

// The application object of a program that runs once per user: a
// QApplication that knows whether another process of the same instance id
// runs and can hand it a message. The program's Application derives from it
// and names the instance once the branding is available.
class SingleApplication : public QApplication
{
    Q_OBJECT
public:
    SingleApplication(int &argc, char **argv);
    ~SingleApplication() override;

    // Called once, before isRunning.
    void setInstanceId(const QString &id);
    QString id() const { return _id; }

    bool isRunning();
    bool sendMessage(const QString &message, int timeoutMs);

signals:
    void messageReceived(const QString &message, QObject *socket);

private:
    QString _id;
    SingleInstance *_instance = nullptr;
};

} // namespace VYC
