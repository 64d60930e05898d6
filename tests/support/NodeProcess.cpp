/*
 * Runs the built executable as a child process and turns what it prints into values a test can
 * check. A started node is read until its port and fingerprint show up on standard error, and
 * waitForNodeExit later adds the rest of that stream to the same text. runCtl runs one command to
 * its end.
 */
#include "NodeProcess.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace nookbox::test {

NodeProcess startNodeProcess(const QStringList &args, const QProcessEnvironment &env)
{
    NodeProcess n;
    n.proc = std::make_unique<QProcess>();
    n.proc->setProcessEnvironment(env);
    n.proc->start(QStringLiteral(NOOKBOX_BINARY), args);
    EXPECT_TRUE(n.proc->waitForStarted(10000));
    static const QRegularExpression re(QStringLiteral("listening on \\S+ port (\\d+) .*fingerprint ([0-9a-f:]{23})"));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000 && n.proc->state() == QProcess::Running) {
        n.proc->waitForReadyRead(200);
        // The output is gathered and matched as a whole, since the line may arrive in pieces.
        n.stderrText += n.proc->readAllStandardError();
        const auto m = re.match(QString::fromUtf8(n.stderrText));
        if (m.hasMatch()) {
            n.port = m.captured(1).toInt();
            n.fingerprint = m.captured(2);
            break;
        }
    }
    return n;
}

int waitForNodeExit(NodeProcess &node)
{
    // waitForFinished() also returns false for a process that has already ended, so the state is
    // asked first.
    if (node.proc->state() != QProcess::NotRunning && !node.proc->waitForFinished(30000))
        return -1;
    node.stderrText += node.proc->readAllStandardError();
    return node.proc->exitStatus() == QProcess::NormalExit ? node.proc->exitCode() : -1;
}

CtlResult runCtl(const QString &folder, const QStringList &args, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(NOOKBOX_BINARY), QStringList{"ctl", "--storage", folder} + args);
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

}  // namespace nookbox::test
