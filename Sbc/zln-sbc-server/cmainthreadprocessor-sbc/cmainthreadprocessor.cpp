#include "Sbc/zln-sbc-server/cmainthreadprocessor-sbc/cmainthreadprocessor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QHostAddress>

#include "Sbc/zln-sbc-server/cconfigurationholder-sbc/cconfigurationholder.h"
#include "Sbc/zln-sbc-server/database/qregistrardbproducer.h"
#include "Sbc/zln-sbc-server/sip/csipmediaengine-sbc/csipmediaengine.h"
#include "Terminal/Server/utils/appversion.h"
#include "Terminal/Server/utils/qlog.h"
#include "Terminal/Server/utils/zelnprogram.h"

CMainThreadProcessor::CMainThreadProcessor(QObject* parent)
    : QObject(parent)
{
}

CMainThreadProcessor::~CMainThreadProcessor() = default;

void CMainThreadProcessor::Start()
{
    if (!mStopped)
        return;
    StartConfigurationManager();
    mStopped = false;
    StartLogger();
    StartSipProcessing();
    StartDatabase();
}

void CMainThreadProcessor::Stop(int res)
{
    if (mStopped)
        return;
    // The engine tells the database that the server stops (a statement of
    // milliseconds): a database that does not answer must not hold the stop.
    if (mRegistrarDBProducer)
        mRegistrarDBProducer->beginStop();
    StopSipProcessing();
    StopDatabase();
    StopLogger(res);
    StopConfigurationManager();
    mStopped = true;
}

bool CMainThreadProcessor::event(QEvent* e)
{
    if (e->type() == QEvent::Type(kZELNStopEvent)) {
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
    if (mStopped || !Logger || !mConfigurationHolder)
        return;
    const unsigned char level = mConfigurationHolder->LogLevel();
    if ((EventLevel & 7) > (level & 7))
        return;
    Logger->Log(msg, subsys, (level & 8) != 0);
}

void CMainThreadProcessor::StartConfigurationManager()
{
    mConfigurationHolder =
        new ConfigurationNamespace::CConfigurationHolder(ConfigurationNamespace::CConfigurationHolder::defaultFileName());
}

void CMainThreadProcessor::StopConfigurationManager()
{
    delete mConfigurationHolder;
    mConfigurationHolder = nullptr;
}

void CMainThreadProcessor::StartLogger()
{
    QString host = mConfigurationHolder->LogAddress();
    quint16 port = 0;
    const int colon = host.indexOf(QLatin1Char(':'));
    if (colon > 6) {
        bool ok = false;
        port = host.mid(colon + 1).toUShort(&ok);
        if (!ok)
            port = 0;
        host = host.left(colon);
    }
    Logger = new LogSubsystem::QLog(QHostAddress(host), port, this);
    DoLogMsg(0, QStringLiteral("SYSTEM STARTED [%1, version %2, logLevel %3, logAddr %4]")
                    .arg(QCoreApplication::applicationName(), info_version())
                    .arg(int(mConfigurationHolder->LogLevel()))
                    .arg(mConfigurationHolder->LogAddress()),
             QString());
}

void CMainThreadProcessor::StopLogger(int res)
{
    DoLogMsg(0, QStringLiteral("SYSTEM STOPPED with code %1").arg(res), QString());
    delete Logger;
    Logger = nullptr;
}

void CMainThreadProcessor::StartSipProcessing()
{
    if (mRegistrarSIPProducer)
        return;
    mRegistrarSIPProducer = new CSIPMediaEngine();
    // Lines above the program's level are not even built.
    mRegistrarSIPProducer->setLogLevel(mConfigurationHolder->LogLevel());
    mRegistrarSIPProducer->setMaxSubscriptionsPerSource(mConfigurationHolder->MaxSubscriptionsPerSource());
    connect(mRegistrarSIPProducer, SIGNAL(logSignal(int, const QString&)), this,
            SLOT(onLogSignal(int, const QString&)));
    DoLogMsg(0, QStringLiteral("SIP subsystem STARTED"), QString());
    mRegistrarSIPProducer->Start();
}

void CMainThreadProcessor::StopSipProcessing()
{
    if (!mRegistrarSIPProducer)
        return;
    mRegistrarSIPProducer->ShutDownEndPoints();
    while (!mRegistrarSIPProducer->IsShutDown())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    DisconnectSIPfromDB();
    disconnect(mRegistrarSIPProducer, SIGNAL(logSignal(int, const QString&)), this,
               SLOT(onLogSignal(int, const QString&)));
    delete mRegistrarSIPProducer;
    mRegistrarSIPProducer = nullptr;
    DoLogMsg(0, QStringLiteral("SIP subsystem STOPPED"), QString());
}

void CMainThreadProcessor::StartDatabase()
{
    if (mRegistrarDBProducer)
        return;
    mRegistrarDBProducer =
        new QRegistrarDBProducer(mConfigurationHolder->SBCP1Port(), mConfigurationHolder->LogLevel(), this);
    connect(mRegistrarDBProducer, SIGNAL(logSignal(int, const QString&)), this,
            SLOT(onLogSignal(int, const QString&)));
    ConnectSIPtoDB();
    mRegistrarDBProducer->start(QThread::InheritPriority);
    DoLogMsg(0, QStringLiteral("Database subsystem STARTED"), QString());
}

void CMainThreadProcessor::StopDatabase()
{
    if (!mRegistrarDBProducer)
        return;
    // Quit and a bounded wait; a thread held longer is left running.
    CRegistrarDBProducerBase::stopAndDelete(mRegistrarDBProducer, this);
    mRegistrarDBProducer = nullptr;
    DoLogMsg(0, QStringLiteral("Database subsystem STOPPED"), QString());
}

void CMainThreadProcessor::ConnectSIPtoDB()
{
    if (!mRegistrarDBProducer || !mRegistrarSIPProducer)
        return;
    registerDatabaseMetaTypes();
    connect(mRegistrarDBProducer, SIGNAL(statusChangedSignal(EDatabaseStatus, const QString&, const QString&)),
            mRegistrarSIPProducer, SLOT(onDBstatusChanged(EDatabaseStatus, const QString&, const QString&)));
    connect(mRegistrarSIPProducer, SIGNAL(CallExecuteSqlQuery(const QString&, const QVector<QVariant>&, bool&,
                                                              PSDBDataAnswer&)),
            mRegistrarDBProducer,
            SLOT(ExecuteSqlQuery(const QString&, const QVector<QVariant>&, bool&, PSDBDataAnswer&)));
    connect(mRegistrarSIPProducer, SIGNAL(CallExecuteSqlQueryAnync(QObject*, const QString&, const QVector<QVariant>&)),
            mRegistrarDBProducer, SLOT(AddSqlQuery(QObject*, const QString&, const QVector<QVariant>&)),
            Qt::DirectConnection);
    connect(mRegistrarSIPProducer,
            SIGNAL(CallQueueRefusableSqlQuery(QObject*, const QString&, const QVector<QVariant>&)),
            mRegistrarDBProducer, SLOT(AddRefusableSqlQuery(QObject*, const QString&, const QVector<QVariant>&)),
            Qt::DirectConnection);
    connect(mRegistrarDBProducer, SIGNAL(sqlQueryCompleted(QObject*, bool, PSDBDataAnswer)), mRegistrarSIPProducer,
            SLOT(OnSqlQueryComplete(QObject*, bool, PSDBDataAnswer)));
    connect(mRegistrarDBProducer, SIGNAL(sqlQueryRefused(QObject*)), mRegistrarSIPProducer,
            SLOT(OnSqlQueryRefused(QObject*)));
}

void CMainThreadProcessor::DisconnectSIPfromDB()
{
    if (!mRegistrarDBProducer || !mRegistrarSIPProducer)
        return;
    disconnect(mRegistrarDBProducer, SIGNAL(statusChangedSignal(EDatabaseStatus, const QString&, const QString&)),
               mRegistrarSIPProducer, SLOT(onDBstatusChanged(EDatabaseStatus, const QString&, const QString&)));
    disconnect(mRegistrarSIPProducer, SIGNAL(CallExecuteSqlQuery(const QString&, const QVector<QVariant>&, bool&,
                                                                 PSDBDataAnswer&)),
               mRegistrarDBProducer,
               SLOT(ExecuteSqlQuery(const QString&, const QVector<QVariant>&, bool&, PSDBDataAnswer&)));
    disconnect(mRegistrarSIPProducer,
               SIGNAL(CallExecuteSqlQueryAnync(QObject*, const QString&, const QVector<QVariant>&)),
               mRegistrarDBProducer, SLOT(AddSqlQuery(QObject*, const QString&, const QVector<QVariant>&)));
    disconnect(mRegistrarSIPProducer,
               SIGNAL(CallQueueRefusableSqlQuery(QObject*, const QString&, const QVector<QVariant>&)),
               mRegistrarDBProducer,
               SLOT(AddRefusableSqlQuery(QObject*, const QString&, const QVector<QVariant>&)));
    disconnect(mRegistrarDBProducer, SIGNAL(sqlQueryCompleted(QObject*, bool, PSDBDataAnswer)), mRegistrarSIPProducer,
               SLOT(OnSqlQueryComplete(QObject*, bool, PSDBDataAnswer)));
    disconnect(mRegistrarDBProducer, SIGNAL(sqlQueryRefused(QObject*)), mRegistrarSIPProducer,
               SLOT(OnSqlQueryRefused(QObject*)));
}
