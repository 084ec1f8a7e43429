/*
 * Forwards single-instance questions to a SingleInstance child that setInstanceId creates, and
 * re-emits its messages; until an id is set, isRunning and sendMessage answer false, and once one
 * is set a further id is ignored.
 */
#include "singleapplication.h"

#include "singleinstance.h"

namespace VYC {

SingleApplication::SingleApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
}

SingleApplication::~SingleApplication() = default;

void SingleApplication::setInstanceId(const QString &id)
{
    if (_instance)
        return;
    _id = id;
    _instance = new SingleInstance(id, this);
    connect(_instance, &SingleInstance::messageReceived, this, &SingleApplication::messageReceived);
}

bool SingleApplication::isRunning()
{
    return _instance && _instance->isRunning();
}

bool SingleApplication::sendMessage(const QString &message, int timeoutMs)
{
    return _instance && _instance->sendMessage(message, timeoutMs);
}

} // namespace VYC
