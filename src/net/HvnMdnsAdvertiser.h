#pragma once
// The node's LAN advertisement: one DNS-SD service carrying the HTTP port and enough of the
// node's identity for a paired device to recognise it.

#include "platform/DnsSdAdvertiser.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace nookbox {

class HvnMdnsAdvertiser {
public:
    static constexpr const char *kServiceName = "nookbox";
    static constexpr const char *kServiceType = "_qor-hvn._tcp";
    // A full key text is 52 characters; this much identifies the node, the whole key comes
    // with pairing.
    static constexpr int kPublicKeyTextLimit = 48;

    // The platform's default advertiser.
    HvnMdnsAdvertiser();
    explicit HvnMdnsAdvertiser(std::unique_ptr<DnsSdAdvertiser> platform);
    ~HvnMdnsAdvertiser();

    HvnMdnsAdvertiser(const HvnMdnsAdvertiser &) = delete;
    HvnMdnsAdvertiser &operator=(const HvnMdnsAdvertiser &) = delete;

    // Withdraws an earlier advertisement, then publishes this one. Fails with the platform
    // advertiser's error, at once when there is no DNS-SD daemon; the broadcast is kept until
    // stop(), and registers itself when a daemon appears later.
    // interfaceIndex: advertise on that network interface only.
    QCoro::Task<void> start(QString fingerprint, int port, QString publicKeyText,
                            std::optional<int> interfaceIndex = std::nullopt);
    // Withdraws the advertisement, if any, and ends the watch for a daemon. Never fails.
    QCoro::Task<void> stop();

    // Between start() and stop().
    bool isAdvertising() const { return _broadcast != nullptr; }
    // The service is registered on the LAN right now.
    bool isActive() const { return !registeredName().isEmpty(); }
    // The instance name actually registered (after renaming on a conflict), or empty.
    QString registeredName() const;

    // Called on the event loop whenever isActive() may have changed, also long after start()
    // (a daemon appeared, went away or came back).
    void setActiveHandler(std::function<void()> handler) { _onActive = std::move(handler); }

    // The service advertised for these values.
    static DnsSdService describe(const QString &fingerprint, int port, const QString &publicKeyText);

private:
    // Declared first so that it outlives the broadcast.
    std::unique_ptr<DnsSdAdvertiser> _platform;
    std::unique_ptr<DnsSdBroadcast> _broadcast;
    std::function<void()> _onActive;
};

}  // namespace nookbox
