#pragma once
// Helpers shared by the relay tests.

#include <QHostAddress>
#include <QTcpServer>

#include <nlohmann/json.hpp>

#include <cctype>
#include <string>

namespace nookbox::test {

// A port on 127.0.0.1 that nothing listens on (free a moment ago): a local request sent there
// over TCP fails, so a test that passes it beside a connection inside the process shows that the
// requests took that connection.
inline int unusedLocalPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// n distinct spellings of "content-type" (header names are compared case-insensitively), for
// header objects with many entries that are all allowed.
inline nlohmann::json caseVariants(int n)
{
    nlohmann::json h = nlohmann::json::object();
    for (int i = 0; i < n; ++i) {
        std::string name = "content-type";
        for (int bit = 0; bit < 7; ++bit)
            if (i & (1 << bit))
                name[bit] = char(std::toupper(name[bit]));
        h[name] = "text/plain";
    }
    return h;
}

}  // namespace nookbox::test
