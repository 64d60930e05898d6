/*
 * Backs the QML singleton with cached desktop state and with file dialogs that answer by signal.
 * Tray presence and login start are held as members, and their change signals go out only when a
 * fresh reading differs from the cached one. A pick request returns an id at once, then a
 * coroutine started from the event loop awaits the dialog and emits the outcome under that id. The
 * instance must be registered before an engine asks for it. The text helpers at the end keep no
 * state.
 */
#include "desktop/AppContext.h"

#include "desktop/ListModels.h"
#include "desktop/SystemAppearance.h"
#include "models/Format.h"
#include "platform/FolderPicker.h"
#include "platform/SystemTray.h"
#include "services/LoginStart.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>

namespace nookbox {

namespace {
AppContext *g_instance = nullptr;
constexpr int kTrayCheckMs = 5000;
}  // namespace

AppContext::AppContext(StorageService &service, StorageAppEntry &entry, SystemAppearance &appearance, SystemTray &tray,
                       FolderPicker &folderPicker, QObject *parent)
    : QObject(parent), _service(service), _entry(entry), _appearance(appearance), _tray(tray), _folderPicker(folderPicker)
{
    connect(&_appearance, &SystemAppearance::darkChanged, this, &AppContext::darkChanged);
    // First readings are stored without a signal; later checks compare against them.
    _trayAvailable = _tray.isAvailable();
    _launchAtLogin = login_start::isEnabled();
    _trayCheck.setInterval(kTrayCheckMs);
    connect(&_trayCheck, &QTimer::timeout, this, &AppContext::_checkTray);
    _trayCheck.start();
}

AppContext::~AppContext()
{
    // Another context may have been registered since; only this one's own registration is cleared.
    if (g_instance == this)
        g_instance = nullptr;
}

void AppContext::setInstance(AppContext *context) { g_instance = context; }

AppContext *AppContext::create(QQmlEngine *, QJSEngine *)
{
    Q_ASSERT(g_instance);
    // Owned by the application, not by the engine.
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

bool AppContext::dark() const { return _appearance.dark(); }

// The state is read back even after an exception, so the property follows what is really there. A
// failed attempt that changed nothing emits no signal, and the caller learns of it only from the
// returned text.
QString AppContext::setLaunchAtLogin(bool on)
{
    QString error;
    try {
        if (on)
            login_start::enable(_loginProgram.isEmpty() ? QCoreApplication::applicationFilePath() : _loginProgram);
        else
            login_start::disable();
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    const bool now = login_start::isEnabled();
    if (now != _launchAtLogin) {
        _launchAtLogin = now;
        Q_EMIT launchAtLoginChanged();
    }
    return error;
}

void AppContext::setWindowReady()
{
    // Goes from false to true once; repeated calls emit nothing.
    if (_windowReady)
        return;
    _windowReady = true;
    Q_EMIT windowReadyChanged();
}

void AppContext::_checkTray()
{
    const bool available = _tray.isAvailable();
    if (available == _trayAvailable)
        return;
    _trayAvailable = available;
    Q_EMIT trayAvailableChanged();
}

int AppContext::pickFolder(const QString &startIn)
{
    // Folder and save requests draw from the same counter, so an id is not shared between the two
    // kinds.
    const int id = _nextPickId++;
    // From the next turn of the loop, so the caller holds the id before any answer arrives.
    QTimer::singleShot(0, this, [this, id, startIn] { _pick(id, startIn); });
    return id;
}

// The arguments are taken by value because the coroutine outlives the timer callback that started
// it.
QCoro::Task<void> AppContext::_pick(int id, QString startIn)
{
    // The context may be destroyed while the dialog is open; the guard then turns null and no
    // signal is emitted.
    QPointer<AppContext> self(this);
    std::optional<QString> chosen;
    try {
        chosen = co_await _folderPicker.chooseFolder(startIn);
    } catch (const std::exception &) {
        // A picker that throws is reported like a cancelled one: empty path, chosen false.
        chosen.reset();
    }
    if (self)
        Q_EMIT folderPicked(id, chosen.value_or(QString()), chosen.has_value());
}

int AppContext::pickSaveFile(const QString &title, const QString &suggested)
{
    const int id = _nextPickId++;
    // A bare "a.txt" becomes a path in the home folder; an absolute path stays as given.
    const QString path = QDir::isAbsolutePath(suggested) ? suggested : QDir::home().filePath(suggested);
    QTimer::singleShot(0, this, [this, id, title, path] { _pickSave(id, title, path); });
    return id;
}

QCoro::Task<void> AppContext::_pickSave(int id, QString title, QString suggested)
{
    QPointer<AppContext> self(this);
    std::optional<QString> chosen;
    try {
        chosen = co_await _folderPicker.chooseSaveFile(title, suggested);
    } catch (const std::exception &) {
        chosen.reset();
    }
    if (self)
        Q_EMIT saveFileChosen(id, chosen.value_or(QString()), chosen.has_value());
}

void AppContext::copyToClipboard(const QString &text) { QGuiApplication::clipboard()->setText(text); }

qint64 AppContext::now() const { return QDateTime::currentSecsSinceEpoch(); }

QString FormatFunctions::formatBytes(qint64 bytes) const { return QString::fromStdString(nookbox::formatBytes(bytes)); }
QString FormatFunctions::fileCount(qint64 files) const { return filesText(files); }

QString FormatFunctions::pathText(const QString &path) const
{
    QString out;
    // Each character yields at most two, so the text never outgrows this. For example "/a b-c"
    // goes from 6 characters to 8: one added after the slash, one after the hyphen, while the
    // space is replaced.
    out.reserve(path.size() * 2);
    for (const QChar c : path) {
        if (c == QLatin1Char(' ')) {
            out += QChar(0x00A0);
        } else {
            out += c;
            if (c == QLatin1Char('/'))
                out += QChar(0x200B);  // zero-width space: a break is allowed here
            else if (c == QLatin1Char('-'))
                out += QChar(0x2060);  // word joiner: no break after a hyphen inside a name
        }
    }
    return out;
}

QString FormatFunctions::formatTimestamp(qint64 unixSeconds) const
{
    return QString::fromStdString(nookbox::formatTimestamp(unixSeconds));
}

QString FormatFunctions::peerFingerprint(const QString &keyText) const
{
    return QString::fromStdString(nookbox::peerFingerprint(keyText.toStdString()));
}

}  // namespace nookbox
