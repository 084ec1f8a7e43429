#pragma once

#include <QTemporaryDir>

// A runtime folder for a test's local sockets. A socket's path must fit the
// 108 bytes of a local socket's address, so the folder is made right under
// /tmp with a short name, whatever TMPDIR names (QTemporaryDir's default
// follows it). Readable by its owner only, removed with the object.
class ShortRuntimeDir : public QTemporaryDir
{
public:
    ShortRuntimeDir()
        : QTemporaryDir(QStringLiteral("/tmp/brn-XXXXXX"))
    {
    }
};
