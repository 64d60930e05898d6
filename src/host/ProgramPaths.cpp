/*
 * Finds one of the two programs from the path of the other by trying places on disk near it. Both
 * public functions hand their own relative folder and file name to one search, which keeps no
 * state.
 */
#include "host/ProgramPaths.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace nookbox {

namespace {

// The first of dir/name and dir/relative/name that can be run.
std::string firstProgram(const std::string &path, const char *relative, const char *name)
{
    const auto slash = path.rfind('/');
    // A path without a slash names no folder to search from, so the answer is empty.
    if (slash == std::string::npos)
        return {};
    const std::string dir = path.substr(0, slash);
    // The sibling is tried first: /usr/bin/nookbox leads to /usr/bin/nookbox-desktop before the
    // relative folder.
    for (const std::string &candidate : {dir + "/" + name, dir + "/" + relative + "/" + name}) {
        char resolved[PATH_MAX];
        // realpath removes symbolic links and ".." parts, so callers get an absolute path.
        if (::access(candidate.c_str(), X_OK) == 0 && ::realpath(candidate.c_str(), resolved))
            return resolved;
    }
    return {};
}

}  // namespace

std::string desktopProgramBeside(const std::string &launcherPath)
{
    return firstProgram(launcherPath, NOOKBOX_BIN_TO_PROGRAMS, kDesktopProgramName);
}

std::string launcherProgramBeside(const std::string &desktopPath)
{
    return firstProgram(desktopPath, NOOKBOX_PROGRAMS_TO_BIN, kLauncherProgramName);
}

}  // namespace nookbox
