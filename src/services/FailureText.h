#pragma once
// What the window says when the node cannot start or a change does not take: a sentence in the
// window's language (Russian as written, or its translation) for each kind of failure that says
// what happened and what to do, and the action the screen offers for it. The node's English
// message stays available beside it for bug reports.

#include "models/Errors.h"

#include <QString>

namespace nookbox {

struct FailureAdvice {
    // The sentence shown to the user.
    QString text;
    // What the screen offers besides "Повторить": "useFileKeyStore" (keep the keys in a file of
    // the user's own), "chooseFolder", "choosePort", or empty.
    QString action;
};

// folder and port name what the failed start used (the folder may be empty when unknown).
FailureAdvice failureAdvice(FailureKind kind, const QString &folder, int port);

}  // namespace nookbox
