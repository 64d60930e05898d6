/*
 * Gets a passphrase from a file or from the controlling terminal and puts both through the same
 * final check. A typed entry is read byte by byte with echo off, and a second time when
 * confirmation is wanted. Failures come back as nullopt with a message in *error, and entries
 * already held are wiped first.
 */
#include "host/Passphrase.h"

#include "crypto/Crypto.h"
#include "crypto/SealedEntries.h"
#include "pairing/IdentityBackup.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace nookbox {

namespace {

void chopLineEnd(QByteArray &text)
{
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
}

// One line from the terminal with its echo switched off (and back on, whatever happens).
std::optional<QByteArray> askAtTerminal(int tty, const char *prompt, std::string *error)
{
    termios saved {};
    if (::tcgetattr(tty, &saved) != 0)
        return std::nullopt;
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // With ECHO off, ECHONL still echoes the Enter key, so what is printed next starts on a new
    // line.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH discards input that was typed but not yet read, so keys pressed before the switch
    // do not end up in the passphrase.
    if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0)
        return std::nullopt;
    if (::write(tty, prompt, std::strlen(prompt)) < 0) {
        ::tcsetattr(tty, TCSAFLUSH, &saved);
        return std::nullopt;
    }
    QByteArray line;
    bool tooLong = false;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(tty, &c, 1);
        // A signal that interrupts the read must not cut the entry short.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        // The rest of an overlong line is read and dropped, so that it does not reach the shell.
        if (std::size_t(line.size()) > sealed::kMaxPassphraseBytes)
            tooLong = true;
        else
            line.append(c);
    }
    c = 0;
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    chopLineEnd(line);
    if (tooLong) {
        crypto::wipe(line);
        *error = "the passphrase must have at most " + std::to_string(sealed::kMaxPassphraseBytes) + " bytes";
        return std::nullopt;
    }
    return line;
}

}  // namespace

std::optional<QByteArray> readPassphrase(const std::optional<std::string> &file, bool confirm, const char *prompt,
                                         std::string *error)
{
    QByteArray passphrase;
    if (file) {
        try {
            passphrase = sealed::readPassphraseFile(QString::fromStdString(*file));
        } catch (const std::exception &e) {
            *error = e.what();
            return std::nullopt;
        }
    } else {
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0 || !::isatty(tty)) {
            if (tty >= 0)
                ::close(tty);
            *error = "no terminal to ask for the passphrase; name a file that holds it with --passphrase-file F";
            return std::nullopt;
        }
        // askAtTerminal sets its message only for an overlong entry; when a terminal call fails,
        // this text is what the caller gets.
        std::string why = "cannot read the passphrase at the terminal";
        std::optional<QByteArray> first = askAtTerminal(tty, prompt, &why);
        std::optional<QByteArray> second;
        if (first && confirm)
            second = askAtTerminal(tty, "Passphrase again: ", &why);
        ::close(tty);
        if (!first || (confirm && !second)) {
            if (first)
                crypto::wipe(*first);
            *error = why;
            return std::nullopt;
        }
        if (confirm && *first != *second) {
            crypto::wipe(*first);
            crypto::wipe(*second);
            *error = "the two passphrases differ";
            return std::nullopt;
        }
        passphrase = *first;
        if (second)
            crypto::wipe(*second);
        // QByteArray shares its buffer between copies. Dropping this one leaves passphrase as the
        // sole owner, so a wipe below writes to the buffer itself and not to a detached copy.
        first.reset();
    }
    // Runs for typed and file passphrases alike, and after the comparison, so two matching entries
    // can still be refused here.
    try {
        identity_backup::checkPassphrase(passphrase);
    } catch (const std::exception &e) {
        crypto::wipe(passphrase);
        *error = e.what();
        return std::nullopt;
    }
    return passphrase;
}

}  // namespace nookbox
