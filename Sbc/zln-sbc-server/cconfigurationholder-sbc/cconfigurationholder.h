#ifndef CCONFIGURATIONHOLDER_H
#define CCONFIGURATIONHOLDER_H

#include <QString>

namespace ConfigurationNamespace {

// The signalling server's configuration file (INI, UTF-8): the log level
// byte, the log receiver, the SBCP1 port of the database controller and the
// bound of the presence subscriptions of one source address. Read once; a
// missing file is written with the defaults.
class CConfigurationHolder
{
public:
    static const unsigned char DefaultLogLevel = 0;
    static const quint16 DefaultSBCP1Port = 23232;
    // That of the presence registry.
    static const int DefaultMaxSubscriptionsPerSource;

    explicit CConfigurationHolder(const QString& fileName);

    unsigned char LogLevel() const { return mLogLevel; }
    const QString& LogAddress() const { return mLogAddress; }
    quint16 SBCP1Port() const { return mSBCP1Port; }
    // "MAIN/MaxSubscriptionsPerSource": 0 means no bound; a value that is
    // not a number from 0 up gives the default.
    int MaxSubscriptionsPerSource() const { return mMaxSubscriptionsPerSource; }
    // <program dir>/DB/registrar.fdb.
    const QString& GetDefaultDBPath();

    // "<program dir>/<program base name>.conf".
    static QString defaultFileName();

private:
    void LoadFromFile();
    void SaveToFile();

    unsigned char mLogLevel = DefaultLogLevel;
    QString mLogAddress;
    quint16 mSBCP1Port = DefaultSBCP1Port;
    int mMaxSubscriptionsPerSource = DefaultMaxSubscriptionsPerSource;
    QString mCfgFileName;
    QString mTmpStr;
};

} // namespace ConfigurationNamespace

#endif // CCONFIGURATIONHOLDER_H
