#include "Sbc/zln-sbc-server/cconfigurationholder-sbc/cconfigurationholder.h"

#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipsubscriptions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <limits>

namespace ConfigurationNamespace {

namespace {
const char KeyLogLevel[] = "MAIN/LogLevel";
const char KeyLogAddress[] = "MAIN/LogAddress";
const char KeySBCP1Port[] = "SBCP1/Port";
const char KeyMaxSubscriptionsPerSource[] = "MAIN/MaxSubscriptionsPerSource";
const char DefaultLogAddress[] = "0.0.0.0:0";
} // namespace

const int CConfigurationHolder::DefaultMaxSubscriptionsPerSource =
    CIncomingSubscriptions::kDefaultMaxSubscriptionsPerSource;

CConfigurationHolder::CConfigurationHolder(const QString& fileName)
    : mLogAddress(QString::fromLatin1(DefaultLogAddress)), mCfgFileName(fileName)
{
    LoadFromFile();
    if (!QFileInfo::exists(mCfgFileName))
        SaveToFile();
}

QString CConfigurationHolder::defaultFileName()
{
    const QString base = QFileInfo(QCoreApplication::applicationFilePath()).fileName().section(QLatin1Char('.'), 0, 0);
    return QDir(QCoreApplication::applicationDirPath()).filePath(base + QStringLiteral(".conf"));
}

const QString& CConfigurationHolder::GetDefaultDBPath()
{
    mTmpStr = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("DB/registrar.fdb"));
    return mTmpStr;
}

void CConfigurationHolder::LoadFromFile()
{
    QSettings ini(mCfgFileName, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    bool ok = false;
    const uint level = ini.value(KeyLogLevel, uint(DefaultLogLevel)).toUInt(&ok);
    mLogLevel = ok ? static_cast<unsigned char>(level & 0xFF) : 0;
    mLogAddress = ini.value(KeyLogAddress, QString::fromLatin1(DefaultLogAddress)).toString();
    if (mLogAddress.trimmed().isEmpty())
        mLogAddress = QString::fromLatin1(DefaultLogAddress);
    mSBCP1Port = static_cast<quint16>(ini.value(KeySBCP1Port, uint(DefaultSBCP1Port)).toUInt() & 0xFFFF);
    const uint perSource = ini.value(KeyMaxSubscriptionsPerSource, uint(DefaultMaxSubscriptionsPerSource)).toUInt(&ok);
    mMaxSubscriptionsPerSource = ok && perSource <= uint(std::numeric_limits<int>::max())
                                     ? int(perSource)
                                     : DefaultMaxSubscriptionsPerSource;
}

void CConfigurationHolder::SaveToFile()
{
    QSettings ini(mCfgFileName, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    ini.setValue(KeyLogLevel, uint(mLogLevel));
    ini.setValue(KeyLogAddress, mLogAddress);
    ini.setValue(KeySBCP1Port, uint(mSBCP1Port));
    ini.setValue(KeyMaxSubscriptionsPerSource, mMaxSubscriptionsPerSource);
    ini.sync();
}

} // namespace ConfigurationNamespace
