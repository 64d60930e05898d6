/*
 * Installs two translators into the application for one language: one with the window's own texts,
 * one with Qt's. The second answers only for the contexts in kControlContexts, so other Qt texts
 * fall through to their English source. Both translators are members, so the object must live as
 * long as the texts are needed.
 */
#include "desktop/Translations.h"

#include "models/Log.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace nookbox {

bool Translations::supported(const QString &language)
{
    return language == u"ru" || language == u"en";
}

QString Translations::systemLanguage()
{
    return QLocale::system().name().startsWith(u"ru") ? QStringLiteral("ru") : QStringLiteral("en");
}

Translations::Translations(const QString &language) : _language(supported(language) ? language : QStringLiteral("en"))
{
    // _language has already been through supported(), so a request for "de" loads nookbox_en here.
    if (_own.load(QStringLiteral(":/i18n/nookbox_") + _language))
        QCoreApplication::installTranslator(&_own);
    else
        qCWarning(logDesktop, "the window's %s texts are missing from the resources", qPrintable(_language));
    // Absent when the distribution's Qt translations are not installed: Qt's texts stay English.
    if (_qt.load(_language))
        QCoreApplication::installTranslator(&_qt);
}

namespace {
// The classes whose texts a user reads in the window or its dialogs.
constexpr std::string_view kControlContexts[] = {
    "CloseButton",  "QAbstractSpinBox", "QAccessibleActionInterface", "QApplication", "QColorDialog",
    "QComboBox",    "QDBusTrayIcon",    "QDialog",                    "QDialogButtonBox", "QDirModel",
    "QErrorMessage", "QFileDialog",     "QFileSystemModel",           "QFontDialog",   "QGnomeTheme",
    "QGuiApplication", "QInputDialog",  "QKeySequenceEdit",           "QLineEdit",     "QMessageBox",
    "QPlatformTheme", "QProgressDialog", "QScrollBar",                "QShortcut",     "QTabBar",
    "QUnicodeControlCharacterMenu", "QWidget", "QWidgetTextControl",  "QWizard",
};
}  // namespace

bool Translations::QtControls::load(const QString &language)
{
    // Loaded into _all, not into this translator, so that translate() can filter what comes out.
    return _all.load(QStringLiteral("qtbase_") + language, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

QString Translations::QtControls::translate(const char *context, const char *source, const char *disambiguation,
                                            int n) const
{
    // Contexts are compared as text through string_view, which must not be built from null. A null
    // result sends the application on to the next translator: QAbstractSocket is not listed, so
    // its messages stay English.
    if (!context || std::find(std::begin(kControlContexts), std::end(kControlContexts), context) == std::end(kControlContexts))
        return {};
    return _all.translate(context, source, disambiguation, n);
}

Translations::~Translations()
{
    // Both are taken out while the members still exist; removing one that was not installed has no
    // effect.
    QCoreApplication::removeTranslator(&_qt);
    QCoreApplication::removeTranslator(&_own);
}

}  // namespace nookbox
