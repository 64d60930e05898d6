#pragma once
// The addresses a node gives devices on the LAN (the overview, the pairing payload), and how the
// overview writes them as URLs. No service state: what the machine has and what the node is
// bound to decide.

#include <QHostAddress>
#include <QList>
#include <QString>

#include <string>
#include <vector>

namespace nookbox {

// The addresses of a list that devices on the LAN can use: no loopback, no link-local ones
// (fe80::/10 and 169.254/16, which need the node's own interface as scope), IPv6 ones only with
// withIPv6; bare text, in the list's order.
std::vector<std::string> lanAddressesOf(const QList<QHostAddress> &addresses, bool withIPv6 = true);

// The addresses devices can reach a node bound to bindHost at, of the machine's addresses: all
// of them for a node bound to every interface (the IPv4 ones only when bound to 0.0.0.0, which
// serves no IPv6), that address alone for a node bound to one, none for loopback.
std::vector<std::string> reachableAddresses(const std::string &bindHost, const QList<QHostAddress> &machineAddresses);
// The same with the machine's addresses of the moment.
std::vector<std::string> reachableAddresses(const std::string &bindHost);

// "http://ADDRESS:PORT", an IPv6 address in brackets.
QString lanUrl(const QString &address, int port);

}  // namespace nookbox
