/*
 * Turns the node's bind address into the addresses a LAN device can use, and formats one as a URL.
 * The one-argument overload reads the interfaces anew on each call; the other decides from its
 * arguments alone and filters the list only for wildcard binds.
 */
#include "services/LanAddresses.h"

#include <QNetworkInterface>

namespace nookbox {

std::vector<std::string> lanAddressesOf(const QList<QHostAddress> &addresses, bool withIPv6)
{
    std::vector<std::string> out;
    for (const QHostAddress &a : addresses) {
        const bool ip = a.protocol() == QAbstractSocket::IPv4Protocol
                        || (withIPv6 && a.protocol() == QAbstractSocket::IPv6Protocol);
        if (ip && !a.isLoopback() && !a.isLinkLocal())
            out.push_back(a.toString().toStdString());
    }
    return out;
}

std::vector<std::string> reachableAddresses(const std::string &bindHost, const QList<QHostAddress> &machineAddresses)
{
    const QHostAddress bound(QString::fromStdString(bindHost));
    // Text that does not parse as an IP address, a host name or an empty string included, gives a
    // null address and counts as bound to every interface.
    if (bound.isNull() || bound == QHostAddress(QHostAddress::Any) || bound == QHostAddress(QHostAddress::AnyIPv6))
        return lanAddressesOf(machineAddresses);
    if (bound == QHostAddress(QHostAddress::AnyIPv4))
        return lanAddressesOf(machineAddresses, false);
    if (bound.isLoopback())
        return {};
    // Returned without a look at machineAddresses or the link-local filter.
    return {bound.toString().toStdString()};
}

std::vector<std::string> reachableAddresses(const std::string &bindHost)
{
    return reachableAddresses(bindHost, QNetworkInterface::allAddresses());
}

QString lanUrl(const QString &address, int port)
{
    const bool v6 = address.contains(QLatin1Char(':'));
    return QStringLiteral("http://") + (v6 ? QLatin1Char('[') + address + QLatin1Char(']') : address) + QLatin1Char(':')
           + QString::number(port);
}

}  // namespace nookbox
