// Which of the machine's addresses the overview and the pairing payload give devices, and how
// the overview writes them as URLs.
#include "services/LanAddresses.h"

#include <gtest/gtest.h>

using namespace nookbox;

TEST(LanAddresses, LinkLocalAndLoopbackAreLeftOutAndIPv6UrlsTakeBrackets)
{
    const struct {
        const char *address;
        bool kept;
        const char *url;  // on port 7345
    } cases[] = {
        {"192.168.1.5", true, "http://192.168.1.5:7345"},
        {"10.0.0.2", true, "http://10.0.0.2:7345"},
        {"fd00::2", true, "http://[fd00::2]:7345"},
        {"2001:db8::1", true, "http://[2001:db8::1]:7345"},
        {"fe80::1", false, "http://[fe80::1]:7345"},
        {"fe80::abcd:1%eth0", false, ""},
        {"febf::1", false, ""},  // still fe80::/10
        {"fec0::1", true, "http://[fec0::1]:7345"},
        {"169.254.10.20", false, ""},
        {"127.0.0.1", false, ""},
        {"::1", false, ""},
    };
    QList<QHostAddress> all;
    std::vector<std::string> expected;
    for (const auto &c : cases) {
        all << QHostAddress(QString::fromLatin1(c.address));
        ASSERT_FALSE(all.back().isNull()) << c.address;
        if (c.kept)
            expected.push_back(all.back().toString().toStdString());
        if (*c.url) {
            EXPECT_EQ(lanUrl(all.back().toString(), 7345).toStdString(), c.url) << c.address;
        }
    }
    // The payload's list keeps its form: bare addresses, in the machine's order.
    EXPECT_EQ(lanAddressesOf(all), expected);
}

// What a node gives devices depends on what it serves: a node bound to 0.0.0.0 serves no IPv6,
// so it names none; one bound to every interface names both; one bound to one address, that one.
TEST(LanAddresses, OnlyAddressesTheNodeServesAreGiven)
{
    const QList<QHostAddress> machine = {QHostAddress("192.168.1.5"), QHostAddress("fd00::2"), QHostAddress("127.0.0.1"),
                                         QHostAddress("fe80::1"), QHostAddress("10.0.0.2")};
    const struct {
        const char *bindHost;
        std::vector<std::string> given;
    } cases[] = {
        {"0.0.0.0", {"192.168.1.5", "10.0.0.2"}},
        {"::", {"192.168.1.5", "fd00::2", "10.0.0.2"}},
        {"10.0.0.2", {"10.0.0.2"}},
        {"fd00::2", {"fd00::2"}},
        {"127.0.0.1", {}},
        {"::1", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reachableAddresses(c.bindHost, machine), c.given) << c.bindHost;
}
