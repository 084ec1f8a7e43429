#pragma once

#include <link.h>

#include <QFile>
#include <QFileInfo>
#include <QString>

namespace VYC {
namespace Test {

    // What a program started by a test preloads: the test hook library
    // (named by BRENNOVA_TEST_HOOK). In a build with the address sanitizer
    // the program stops at start unless the sanitizer's runtime is the first
    // library it loads, so the runtime this test runs with comes first.
    inline QString testHookPreload()
    {
        QString runtime;
        dl_iterate_phdr(
            [](dl_phdr_info *info, size_t, void *found) {
                const QString path = QFile::decodeName(info->dlpi_name);
                if (!QFileInfo(path).fileName().startsWith(QLatin1String("libasan.so")))
                    return 0;
                *static_cast<QString *>(found) = path;
                return 1;
            },
            &runtime);
        const QString hook = qEnvironmentVariable("BRENNOVA_TEST_HOOK");
        return runtime.isEmpty() ? hook : runtime + QLatin1Char(':') + hook;
    }

} // namespace Test
} // namespace VYC
