#pragma once
// A preferences store in memory that records every write, and can be told to refuse writes.

#include "platform/Preferences.h"

#include <QMap>
#include <QStringList>

namespace nookbox::test {

class MemoryPreferences : public Preferences {
public:
    QVariant value(const QString &key) const override { return values.value(key); }
    void setValue(const QString &key, const QVariant &value) override
    {
        _write();
        writes << QStringLiteral("set ") + key;
        values.insert(key, value);
    }
    void remove(const QString &key) override
    {
        _write();
        writes << QStringLiteral("remove ") + key;
        values.remove(key);
    }

    QMap<QString, QVariant> values;
    QStringList writes;
    // Writes from this one on (counting from 0) fail; negative: none fails.
    int failFromWrite = -1;

private:
    void _write()
    {
        if (failFromWrite >= 0 && _count++ >= failFromWrite)
            throw PreferencesError("cannot save the settings: refused by the test");
    }
    int _count = 0;
};

}  // namespace nookbox::test
