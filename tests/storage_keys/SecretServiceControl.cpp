// Locking and unlocking the test keyring over D-Bus. Locking is part of the Secret Service
// API; unlocking without a prompt uses gnome-keyring's own master-password call with the
// password that tests/support/with-secret-service unlocked the keyring with.
#include "KeyStoreFixture.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace {

// The four fields go over the bus in this order as object path, byte array, byte array and string,
// the layout the Secret Service API gives a secret. Both operators below must keep that order.
struct SecretStruct {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// beginStructure and endStructure wrap the fields into one D-Bus struct; without them they would
// travel as four separate values.
QDBusArgument &operator<<(QDBusArgument &arg, const SecretStruct &s)
{
    arg.beginStructure();
    arg << s.session << s.parameters << s.value << s.contentType;
    arg.endStructure();
    return arg;
}

// Nothing here reads a secret back, but qDBusRegisterMetaType needs both directions to compile.
const QDBusArgument &operator>>(const QDBusArgument &arg, SecretStruct &s)
{
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

}  // namespace

// The macro specialises a Qt template, so it has to stand outside every namespace.
Q_DECLARE_METATYPE(SecretStruct)

namespace nookbox::test {

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");
const QString kPath = QStringLiteral("/org/freedesktop/secrets");

// Blocks for up to 10 seconds. The reply is returned even on failure, so callers must check its
// type; `error` may be null and is written only on failure, starting with the method name.
QDBusMessage call(const QString &iface, const QString &method, const QList<QVariant> &args, std::string *error)
{
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, iface, method);
    msg.setArguments(args);
    QDBusMessage reply = QDBusConnection::sessionBus().call(msg, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage && error)
        *error = (method + ": " + reply.errorName() + " " + reply.errorMessage()).toStdString();
    return reply;
}

// Gives nullopt only when the call fails, with `error` already filled in by call().
std::optional<QDBusObjectPath> defaultCollection(std::string *error)
{
    QDBusMessage reply = call(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"),
                              {QStringLiteral("default")}, error);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    return qvariant_cast<QDBusObjectPath>(reply.arguments().value(0));
}

}  // namespace

// Lock takes a list of object paths, hence the list of one. True means that the service gave a
// normal reply.
bool lockDefaultCollection(std::string *error)
{
    auto collection = defaultCollection(error);
    if (!collection)
        return false;
    QDBusMessage reply = call(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
                              {QVariant::fromValue(QList<QDBusObjectPath>{*collection})}, error);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool unlockDefaultCollection(std::string *error)
{
    // Has to run before `master` is marshalled below; repeating it on later calls does no harm.
    qDBusRegisterMetaType<SecretStruct>();
    const QByteArray password = qgetenv("NOOKBOX_KEYRING_PASSWORD");
    // Checked before any bus call, so a run outside the wrapper script gets this message instead
    // of a D-Bus error.
    if (password.isEmpty()) {
        if (error)
            *error = "NOOKBOX_KEYRING_PASSWORD is not set (run inside with-secret-service)";
        return false;
    }
    auto collection = defaultCollection(error);
    if (!collection)
        return false;
    // A "plain" session: the secret travels unencrypted over the private test bus.
    QDBusMessage session = call(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
                                {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))}, error);
    if (session.type() != QDBusMessage::ReplyMessage)
        return false;
    // OpenSession returns its output first and the session path second, hence value(1). A plain
    // session has no cipher parameters, so that field stays empty.
    SecretStruct master{qvariant_cast<QDBusObjectPath>(session.arguments().value(1)), QByteArray(), password,
                        QStringLiteral("text/plain")};
    QDBusMessage reply = call(QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                              QStringLiteral("UnlockWithMasterPassword"),
                              {QVariant::fromValue(*collection), QVariant::fromValue(master)}, error);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace nookbox::test
