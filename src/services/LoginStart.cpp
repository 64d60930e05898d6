/*
 * Manages the desktop entry that starts the program at login. entryText() builds the content, with
 * execProgram() quoting the program path for the Exec line, and enable() writes it as UTF-8 in one
 * replacement. isEnabled() looks only at whether the file exists, so enable() and disable() are
 * all it takes to change the setting. Failures are thrown as HvnError with the reason in the text.
 */
#include "services/LoginStart.h"

#include "models/Errors.h"
#include "platform/FileIo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <unistd.h>

namespace nookbox::login_start {

namespace {

// The program in an Exec line: as it is when it needs no quoting, else quoted, with the
// characters the freedesktop rules reserve inside quotes escaped, and every backslash then
// doubled once more for the string value the line is.
QString execProgram(const QString &program)
{
    // An empty program counts as not plain and comes out as a pair of quotes, which keeps its
    // place in the Exec line.
    bool plain = !program.isEmpty();
    for (const QChar c : program)
        if (!(c.isLetterOrNumber() || QStringLiteral("/._+-,:").contains(c)))
            plain = false;
    if (plain)
        return program;
    // For example, a$b becomes a\$b in the loop and a\\$b after the doubling. A single backslash
    // ends up as four.
    QString quoted;
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    // This has to follow the loop, so that the backslashes added there are doubled as well.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    // A lone percent sign starts a field code in an Exec line, and a doubled one stands for the
    // character itself. The plain branch needs no such step, because a percent sign already forces
    // quoting.
    quoted.replace(u'%', QStringLiteral("%%"));
    return u'"' + quoted + u'"';
}

}  // namespace

QString entryPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart/nookbox.desktop"));
}

QString entryText(const QString &executable)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=QOR Storage\n"
                          "Comment=Starts the personal storage node at login, its window in the tray\n"
                          "Comment[ru]=Запускает личное хранилище при входе в систему, окно — в трее\n"
                          "Exec=%1 --minimized\n"
                          "Icon=nookbox\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execProgram(executable));
}

bool isEnabled(const QString &entry)
{
    return QFileInfo(entry).isFile();
}

void enable(const QString &executable, const QString &entry)
{
    const QString dir = QFileInfo(entry).absolutePath();
    // mkpath() also succeeds when the folder exists already.
    if (!QDir().mkpath(dir))
        throw HvnError("cannot create the folder " + dir.toStdString());
    const QByteArray text = entryText(executable).toUtf8();
    // replacePrivately() is handed this pointer to name the step that failed, and its nonzero
    // result is treated as an errno value.
    const char *step = "";
    if (const int err = fileio::replacePrivately(QFile::encodeName(entry).toStdString(), text.constData(),
                                                 std::size_t(text.size()), &step))
        throw HvnError(std::string("cannot ") + step + " the autostart entry " + entry.toStdString() + ": "
                       + fileio::errnoText(err));
}

void disable(const QString &entry)
{
    // ENOENT counts as success, so disabling twice is harmless.
    if (::unlink(QFile::encodeName(entry).constData()) != 0 && errno != ENOENT)
        throw HvnError("cannot remove the autostart entry " + entry.toStdString() + ": " + fileio::errnoText(errno));
}

}  // namespace nookbox::login_start
