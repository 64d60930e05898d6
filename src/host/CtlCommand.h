#pragma once
// `nookbox ctl [--storage DIR] COMMAND ...`: one request to the running node of a storage
// folder, its answer printed as one compact JSON document.

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace nookbox {

// The folder a node or ctl uses: the given one made absolute, else the saved one, else the
// default.
QString effectiveStorageFolder(const std::optional<std::string> &storage);

// 0 on success, 1 on failure (one line on stderr), 2 on a usage error.
int runCtlCommand(const std::vector<std::string> &args);

}  // namespace nookbox
