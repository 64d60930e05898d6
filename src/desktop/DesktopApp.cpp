#include "desktop/DesktopApp.h"

#include "desktop/AppContext.h"
#include "desktop/DesktopNotifier.h"
#include "desktop/DesktopWindow.h"
#include "desktop/StorageAppEntry.h"
#include "desktop/SystemAppearance.h"
#include "desktop/Translations.h"
#include "models/Log.h"
#include "platform/SystemTray.h"
#include "platform/qt/QtWindowManager.h"
#include "services/ControlServer.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace nookbox {

namespace {
const QString kModuleRoot = QStringLiteral(":/qt/qml/Nookbox/Ui/");
const QUrl kMainUrl(QStringLiteral("qrc:/qt/qml/Nookbox/Ui/Main.qml"));
// Window managers show the display name after a window title that differs from it: the same
// text keeps the title bar at "nookbox".
const QString kDisplayName = QStringLiteral("nookbox");
}  // namespace

DesktopApp::DesktopApp(DesktopServices services, DesktopOptions options, QObject *parent)
    : QObject(parent), _services(services), _options(std::move(options))
{
    _translations = std::make_unique<Translations>(_options.language);
    _windowManager = std::make_unique<QtWindowManager>();
    StorageService::Options serviceOptions = _options.service;
    serviceOptions.userFolders = &_services.userFolders;
    _service = std::make_unique<StorageService>(_services.prefs, _services.keyStore, serviceOptions);
    if (_options.controlSocket) {
        // `ctl` reaches this node as it reaches a headless one; its stop quits the application.
        _control = std::make_unique<ControlServer>(*_service);
    }
    auto exit = _options.exit ? _options.exit : [](int code) { QCoreApplication::exit(code); };
    _entry = std::make_unique<StorageAppEntry>(*_service, _services.tray, *_windowManager, exit);
    if (_control)
        _control->setStopHandler([this] { _entry->quitApp(); });
    _appearance = std::make_unique<SystemAppearance>(_options.forcedDark);
    _context = std::make_unique<AppContext>(*_service, *_entry, *_appearance, _services.tray, _services.folderPicker);
    _context->setLoginProgram(_options.loginProgram);
    if (_services.notifications) {
        _notifier = std::make_unique<DesktopNotifier>(
            *_service, *_services.notifications,
            [this] { return !_windowManager->isVisible() || _windowManager->isMinimized(); },
            [this](DesktopNotifier::Page page) {
                if (_windowManager->isMinimized())
                    _windowManager->restore();
                _windowManager->show();
                _windowManager->focus();
                _context->requestPage(int(page));
            });
    }
    AppContext::setInstance(_context.get());
    _engine = std::make_unique<QQmlApplicationEngine>();
    // Where the module lies in the resources (not a default import path before Qt 6.5).
    _engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
}

DesktopApp::~DesktopApp()
{
    // Where the window is left, for the next run.
    if (_placement)
        _placement->flush();
    _placement.reset();
    // The screens go first: they hold bindings to everything below.
    _engine.reset();
    _notifier.reset();
    if (_control)
        _control->stop();
    _entry->dispose();
    _context.reset();
}

void DesktopApp::prepareProcess()
{
    for (const char *font : {"Roboto-Regular.ttf", "Roboto-Medium.ttf", "Roboto-Bold.ttf", "MaterialIcons-Regular.ttf",
                             "DejaVuSansMono.ttf"}) {
        if (QFontDatabase::addApplicationFont(kModuleRoot + QStringLiteral("fonts/") + QLatin1String(font)) < 0)
            qCWarning(logDesktop, "bundled font %s could not be loaded", font);
    }
    QFont text(QStringLiteral("Roboto"));
    text.setPixelSize(14);
    QGuiApplication::setFont(text);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // A window of flat shapes and text: Qt Quick's software renderer draws it with a fraction of
    // the memory a GL driver maps (a software GL such as llvmpipe alone adds much; see
    // bench/idle.py), and only where something changed. QT_QUICK_BACKEND or QSG_RHI_BACKEND choose otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication::setApplicationDisplayName(kDisplayName);
    QGuiApplication::setDesktopFileName(QStringLiteral("nookbox"));
    QGuiApplication::setWindowIcon(QIcon(kModuleRoot + QStringLiteral("assets/icons/nookbox.svg")));
}

QCoro::Task<void> DesktopApp::start()
{
    _engine->load(kMainUrl);
    auto *window = this->window();
    if (!window)
        throw HvnError("the window's QML could not be loaded");
    _windowManager->attach(window);
    FirstShow first = FirstShow::shown;
    if (_options.startMinimized)
        first = _services.tray.isAvailable() ? FirstShow::hidden : FirstShow::minimized;
    const std::optional<WindowPlacement> kept = loadWindowPlacement(_services.prefs);
    co_await initDesktopWindow(*_windowManager, _services.screens, first, kept);
    _placement = std::make_unique<WindowPlacementKeeper>(window, _services.prefs, kept);
    if (first == FirstShow::hidden) {
        // Without a ready node there is no tray icon to bring the window back: show it then.
        auto *watch = new QObject(this);
        const auto check = [this, watch] {
            const StorageUiPhase phase = _service->phase();
            if (phase == StorageUiPhase::loading)
                return;
            if (phase != StorageUiPhase::ready) {
                _windowManager->show();
                _windowManager->focus();
            }
            watch->deleteLater();
        };
        connect(_service.get(), &StorageService::changed, watch, check);
    }
    _context->setWindowReady();
    if (_options.startEntry)
        startEntry();
}

void DesktopApp::startEntry()
{
    if (_entryStarted)
        return;
    _entryStarted = true;
    _entry->start();
}

void DesktopApp::bringToFront() { _windowManager->focus(); }

QQuickWindow *DesktopApp::window() const
{
    const auto roots = _engine->rootObjects();
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
}

}  // namespace nookbox
