#pragma once

#include <QDeadlineTimer>

#include <chrono>
#include <thread>

#include "settingswriter.h"

namespace VYC {

// Keeps the settings writer busy until some thread waits for it, half a
// minute at most: settings handed over meanwhile are in the process's
// settings but not on the disk yet. The caller waits for the writer before
// the test ends.
inline void holdSettingsWriterUntilWaitedFor()
{
    SettingsWriter::instance()->run([] {
        QDeadlineTimer deadline(30000);
        while (SettingsWriter::instance()->waitingThreads() == 0 && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

} // namespace VYC
