#pragma once
// The nookbox executable run as a user runs it, for end-to-end tests.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

namespace nookbox::test {

struct NodeProcess {
    std::unique_ptr<QProcess> proc;
    int port = 0;  // 0 when the node never said it listens
    QString fingerprint;
    QByteArray stderrText;
};

// Starts the executable with these arguments and waits (at most 30 s) for its "listening" line.
NodeProcess startNodeProcess(const QStringList &args,
                             const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

// Waits (at most 30 s) for a node that ends by itself, e.g. one that refuses to start; adds what
// it still wrote to stderrText. Its exit code, -1 when it crashed or did not end.
int waitForNodeExit(NodeProcess &node);

struct CtlResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// `nookbox ctl --storage FOLDER ARGS...` run to its end.
CtlResult runCtl(const QString &folder, const QStringList &args,
                 const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

}  // namespace nookbox::test
