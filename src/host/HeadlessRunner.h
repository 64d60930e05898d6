#pragma once
// `nookbox --headless`: the storage service without window or tray, driven by the control
// socket and stopped by SIGINT, SIGTERM or `ctl stop`.

#include "host/Options.h"

#include <QCoroTask>

namespace nookbox {

// Runs until stopped; the process's exit status: 0 after a clean stop, 1 when the setup or
// start failed.
QCoro::Task<int> runHeadless(HostOptions options);

}  // namespace nookbox
