/*
 * Remembers for a limited time which pictures were dropped for which account. Remembering stamps
 * an entry with the clock; asking compares that stamp and removes an entry grown too old. The
 * table has no lock, so calls must not overlap between threads.
 */
#include "droppedpictures.h"

#include <QElapsedTimer>
#include <QHash>

namespace VYC {

namespace {
    constexpr int maxRememberedDrops = 256;

    QHash<QString, qint64> &dropped()
    {
        static QHash<QString, qint64> pictures;
        return pictures;
    }

    std::function<qint64()> &testClock()
    {
        static std::function<qint64()> clock;
        return clock;
    }

    qint64 nowMs()
    {
        static const QElapsedTimer clock = [] {
            QElapsedTimer started;
            started.start();
            return started;
        }();
        return testClock() ? testClock()() : clock.elapsed();
    }

    QString keyOf(const QString &accountId, const QString &address)
    {
        // Without the separator, "a1" with "2" and "a" with "12" would share a key.
        return accountId + QLatin1Char('\n') + address;
    }
}

bool Pictures::droppedLately(const QString &accountId, const QString &address)
{
    const QString key = keyOf(accountId, address);
    const auto it = dropped().constFind(key);
    if (it == dropped().constEnd())
        return false;
    if (nowMs() - *it < droppedPictureMemoryMs)
        return true;
    dropped().remove(key);
    return false;
}

void Pictures::rememberDropped(const QString &accountId, const QString &address)
{
    auto &pictures = dropped();
    if (pictures.size() >= maxRememberedDrops) {
        const qint64 now = nowMs();
        for (auto it = pictures.begin(); it != pictures.end();)
            it = now - *it >= droppedPictureMemoryMs ? pictures.erase(it) : std::next(it);
        // With 256 entries still fresh, all are forgotten, which keeps the table bounded.
        if (pictures.size() >= maxRememberedDrops)
            pictures.clear();
    }
    pictures.insert(keyOf(accountId, address), nowMs());
}

void Pictures::forgetDroppedPictures()
{
    dropped().clear();
}

// An empty function brings back the real clock; stamps already stored keep the previous clock's
// values.
void Pictures::setDroppedPictureClock(std::function<qint64()> clock)
{
    testClock() = std::move(clock);
}

} // namespace VYC
