#pragma once
// The nookbox executable run as a user runs it, for end-to-end tests.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace nookbox::test {

struct NodeProcess {
    std::unique_ptr<QProcess> proc;
    int port = 0;  // 0 when the node never said it listens
    QString fingerprint;
    QByteArray stderrText;
};

// Starts the executable with these arguments and waits (at most 30 s) for its "listening" line.
NodeProcess startNodeProcess(const QStringList &args);

}  // namespace nookbox::test
