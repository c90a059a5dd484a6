#include "Sbc/zln-sbc-db/cmainthreadprocessor-db/cmainthreadprocessor.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>

#include "Sbc/protocols/sbc-p3-Def/sbcp3protocol.h"
#include "Sbc/utils/db/registrar-database/edatabasestatus.h"
#include "Sbc/zln-sbc-db/database/qregistrardbproducer.h"
#include "Sbc/zln-sbc-db/dbcontroller/cdbcontroller.h"
#include "Terminal/Server/utils/appversion.h"
#include "Terminal/Server/utils/qlog.h"
#include "Terminal/Server/utils/zelnprogram.h"

namespace {

const quint16 kDefaultSBCP3Port = 23231;
const quint16 kDefaultSBCP1Port = 23232;
const QString kDefaultLogAddress = QStringLiteral("0.0.0.0:0");

// Creates the file empty, readable and writable by the owner only: it is
// going to hold the database password. False when it cannot be created.
bool createPrivateFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A TCP port key: its default when absent; the default and a complaint when
// it is not a port number.
quint16 readPort(QSettings& settings, const QString& key, quint16 def, QStringList& errors)
{
    const QVariant value = settings.value(key, def);
    bool ok = false;
    const uint port = value.toString().trimmed().toUInt(&ok, 10);
    if (ok && port <= 0xFFFF)
        return quint16(port);
    errors << QString("Configuration [%1=%2] is not a port number, %3 used").arg(key, value.toString()).arg(def);
    return def;
}

} // namespace

CMainThreadProcessor::CMainThreadProcessor(QObject* parent)
    : QObject(parent)
{
}

CMainThreadProcessor::~CMainThreadProcessor()
{
    if (!mStopped)
        Stop(0);
    delete mCDBController;
    mCDBController = nullptr;
}

QString CMainThreadProcessor::ConfigFilePath()
{
    const QFileInfo exe(QCoreApplication::applicationFilePath());
    return QDir(QCoreApplication::applicationDirPath()).filePath(exe.baseName() + ".conf");
}

void CMainThreadProcessor::SplitLogAddress(const QString& logAddress, QString& host, quint16& port)
{
    const int colon = logAddress.indexOf(QLatin1Char(':'));
    if (colon >= 7) {
        host = logAddress.left(colon);
        bool ok = false;
        port = logAddress.mid(colon + 1).toUShort(&ok, 10);
        if (!ok)
            port = 0;
    } else {
        host = logAddress;
        port = 0;
    }
}

void CMainThreadProcessor::Start()
{
    if (!mStopped)
        return;
    mStopped = false;
    LoadConfig();
    StartLogger();
    StartDBController();
    StartDatabase();
}

void CMainThreadProcessor::Stop(int res)
{
    if (mStopped)
        return;
    StopDBController();
    StopDatabase();
    StopLogger(res);
    mStopped = true;
}

bool CMainThreadProcessor::event(QEvent* e)
{
    if (e->type() == kZELNStopEvent) {
        QCoreApplication::exit(0);
        return true;
    }
    return QObject::event(e);
}

void CMainThreadProcessor::intStop()
{
    QCoreApplication::postEvent(this, new QEvent(QEvent::Type(kZELNStopEvent)));
}

void CMainThreadProcessor::onLogSignal(int level, const QString& msg)
{
    DoLogMsg(static_cast<unsigned char>(level), msg, QString());
}

void CMainThreadProcessor::DoLogMsg(unsigned char EventLevel, const QString& msg, const QString& subsys)
{
    if (mStopped || !Logger)
        return;
    if ((EventLevel & 7) > (mLogLevel & 7))
        return;
    Logger->Log(msg, subsys, (mLogLevel & 8) != 0);
}

void CMainThreadProcessor::LoadConfig()
{
    mConfigErrors.clear();
    const QString path = ConfigFilePath();
    const bool existed = QFileInfo::exists(path);
    if (!existed && !createPrivateFile(path))
        mConfigErrors << QString("Configuration file [%1] can not be created").arg(path);

    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");

    bool ok = false;
    const uint level = settings.value("MAIN/LogLevel", 9).toUInt(&ok);
    mLogLevel = ok ? qint32(level & 0xFF) : 0;
    mLogAddress = settings.value("MAIN/LogAddress", kDefaultLogAddress).toString();
    if (mLogAddress.trimmed().isEmpty())
        mLogAddress = kDefaultLogAddress;
    const int segments = settings.value("MAIN/DbSegments", 0).toInt();
    mSBCP3ReceivePort = readPort(settings, "MAIN/SBCP3Port", kDefaultSBCP3Port, mConfigErrors);
    mSBCP1ReceivePort = readPort(settings, "MAIN/SBCP1Port", kDefaultSBCP1Port, mConfigErrors);
    mSegmentName = settings.value("MAIN/SegmentName", "DEFAULT").toString();

    mDBHost = settings.value("DB/Host", "127.0.0.1").toString();
    mDBFile = settings.value("DB/File", QDir(QCoreApplication::applicationDirPath()).filePath("DB/registrar.fdb"))
                  .toString();
    mDBUser = settings.value("DB/Login", "SYSDBA").toString();
    mDBPassword = settings.value("DB/Password", "quillmoss").toString();
    mDBActive = settings.value("DB/Active", true).toBool();

    mSegments.clear();
    for (int i = 1; i <= segments; ++i) {
        const QString connection = settings.value(QString("Segment.%1/Connection").arg(i)).toString();
        if (!connection.isEmpty())
            mSegments.append(connection);
    }

    if (existed)
        return;
    settings.setValue("MAIN/LogLevel", mLogLevel);
    settings.setValue("MAIN/LogAddress", mLogAddress);
    settings.setValue("MAIN/SBCP1Port", mSBCP1ReceivePort);
    settings.setValue("MAIN/SBCP3Port", mSBCP3ReceivePort);
    settings.setValue("MAIN/SegmentName", mSegmentName);
    settings.setValue("DB/File", mDBFile);
    settings.setValue("DB/Login", mDBUser);
    settings.setValue("DB/Password", mDBPassword);
    settings.sync();
    // Whatever way the settings were written, the file stays private.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (settings.status() != QSettings::NoError)
        mConfigErrors << QString("Configuration file [%1] can not be written").arg(path);
}

void CMainThreadProcessor::StartLogger()
{
    QString host;
    quint16 port = 0;
    SplitLogAddress(mLogAddress, host, port);
    Logger = new LogSubsystem::QLog(QHostAddress(host), port, this);
    DoLogMsg(0,
             QString("SYSTEM STARTED [%1, version %2, logLevel %3, logAddr %4]")
                 .arg(QCoreApplication::applicationName(), info_version())
                 .arg(mLogLevel)
                 .arg(mLogAddress),
             QString());
    for (const QString& error : qAsConst(mConfigErrors))
        DoLogMsg(0, error, QString());
    mConfigErrors.clear();
}

void CMainThreadProcessor::StopLogger(int res)
{
    DoLogMsg(0, QString("SYSTEM STOPPED with code %1").arg(res), QString());
    delete Logger;
    Logger = nullptr;
}

void CMainThreadProcessor::StartDBController()
{
    if (mCDBController)
        return;
    SBCP3Protocol::CDBDesc local;
    local.dbID = 1;
    local.dbHost = mDBHost;
    local.dbFile = mDBFile;
    local.dbUser = mDBUser;
    local.dbPassword = mDBPassword;
    local.dbStatus = SBCP3Protocol::dbNotAccessible;
    mCDBController = new CDBController(mLogLevel, mLogAddress, mSegmentName, mDBActive ? &local : nullptr,
                                       mSegments, mSBCP1ReceivePort, mSBCP3ReceivePort);
    connect(mCDBController, &CDBController::logSignal, this, &CMainThreadProcessor::onLogSignal);
}

void CMainThreadProcessor::StopDBController()
{
    // The controller service keeps serving until the processor goes.
    DisconnectControllerFromDB();
}

void CMainThreadProcessor::StartDatabase()
{
    if (mRegistrarDBProducer)
        return;
    if (!mDBActive) {
        DoLogMsg(0, "Database subsystem IS NOT STARTED [Local database is not defined]", QString());
        return;
    }
    // The controller's own connection always goes to the local server.
    mRegistrarDBProducer =
        new QRegistrarDBProducer("127.0.0.1", mDBFile, mDBUser, mDBPassword, mLogLevel, this);
    connect(mRegistrarDBProducer, &QRegistrarDBProducer::logSignal, this, &CMainThreadProcessor::onLogSignal);
    ConnectControllerToDB();
    mRegistrarDBProducer->start(QThread::InheritPriority);
    DoLogMsg(0, QString("Local database [%1] subsystem STARTED").arg(mDBFile), QString());
}

void CMainThreadProcessor::StopDatabase()
{
    if (!mRegistrarDBProducer)
        return;
    // Quit and a bounded wait; a thread held longer is left running.
    CRegistrarDBProducerBase::stopAndDelete(mRegistrarDBProducer, this);
    mRegistrarDBProducer = nullptr;
    DoLogMsg(0, "Database subsystem STOPPED", QString());
}

void CMainThreadProcessor::ConnectControllerToDB()
{
    if (!mRegistrarDBProducer || !mCDBController)
        return;
    qRegisterMetaType<EDatabaseStatus>("EDatabaseStatus");
    registerDatabaseMetaTypes();
    connect(mRegistrarDBProducer, &QRegistrarDBProducer::statusChangedSignal, mCDBController,
            &CDBController::LDBstatusChanged);
    connect(mCDBController, &CDBController::CallExecuteSqlQuery, mRegistrarDBProducer,
            qOverload<const QString&, bool&, PSDBDataAnswer&>(&QRegistrarDBProducer::ExecuteSqlQuery));
    connect(mCDBController, &CDBController::CallExecuteSqlQueryAnync, mRegistrarDBProducer,
            qOverload<QObject*, const QString&>(&QRegistrarDBProducer::AddSqlQuery), Qt::DirectConnection);
    connect(mRegistrarDBProducer, &QRegistrarDBProducer::sqlQueryCompleted, mCDBController,
            &CDBController::OnSqlQueryComplete);
}

void CMainThreadProcessor::DisconnectControllerFromDB()
{
    if (!mRegistrarDBProducer || !mCDBController)
        return;
    disconnect(mRegistrarDBProducer, &QRegistrarDBProducer::statusChangedSignal, mCDBController,
               &CDBController::LDBstatusChanged);
    disconnect(mCDBController, &CDBController::CallExecuteSqlQuery, mRegistrarDBProducer,
               qOverload<const QString&, bool&, PSDBDataAnswer&>(&QRegistrarDBProducer::ExecuteSqlQuery));
    disconnect(mCDBController, &CDBController::CallExecuteSqlQueryAnync, mRegistrarDBProducer,
               qOverload<QObject*, const QString&>(&QRegistrarDBProducer::AddSqlQuery));
    disconnect(mRegistrarDBProducer, &QRegistrarDBProducer::sqlQueryCompleted, mCDBController,
               &CDBController::OnSqlQueryComplete);
}
