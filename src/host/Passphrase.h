#pragma once
// The passphrase of an identity backup, as a person gives it: from a file named on the command
// line, else typed at the terminal without echo (twice when a new backup is sealed with it).

#include <QByteArray>

#include <optional>
#include <string>

namespace nookbox {

// The passphrase (UTF-8, without a trailing line end), or nullopt with *error set: the file is not
// a regular file (a FIFO is refused without waiting on it), cannot be read or is empty, there is
// no terminal to ask at, the two entries differ, or identity_backup::checkPassphrase refuses it
// (not UTF-8, shorter than 8 characters, longer than 4096 bytes). prompt is shown before the
// first entry.
std::optional<QByteArray> readPassphrase(const std::optional<std::string> &file, bool confirm, const char *prompt,
                                         std::string *error);

}  // namespace nookbox
