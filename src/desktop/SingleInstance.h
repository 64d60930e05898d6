#pragma once
// One desktop application per user: the first launch listens on a private local socket; a later
// launch asks it to bring its window to the front and ends.

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

namespace nookbox {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // socketPath: in a folder only the user can open.
    explicit SingleInstance(QString socketPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The socket in the user's private socket folder.
    static QString defaultSocketPath();

    // Asks a running instance to show its window; true when one answered.
    bool activateRunning(int timeoutMs = 2000) const;
    // Becomes the running instance (a stale socket left by a crash is replaced); activate is
    // called for every later launch. False when the socket cannot be made.
    bool listen(std::function<void()> activate);

private:
    QString _path;
    QLocalServer *_server = nullptr;
    std::function<void()> _activate;
};

}  // namespace nookbox
