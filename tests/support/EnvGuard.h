/*
 * Records each variable's earlier value before changing it and writes the values back on
 * destruction.
 */
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nookbox::test {

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
public:
    ~EnvGuard()
    {
        // Newest first: when one name was set twice, its oldest entry, with the value from before
        // the guard, is written last.
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
            if (it->second)
                qputenv(it->first.c_str(), *it->second);
            else
                qunsetenv(it->first.c_str());
        }
    }
    void set(const char *name, std::optional<const char *> value)
    {
        // nullopt records that the variable was unset, as distinct from set but empty.
        _saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                                   : std::nullopt);
        if (value)
            qputenv(name, QByteArray(*value));
        else
            qunsetenv(name);
    }

private:
    std::vector<std::pair<std::string, std::optional<QByteArray>>> _saved;
};

}  // namespace nookbox::test
