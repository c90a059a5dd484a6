#include "Sbc/zln-sbc-server/database/cregistrardatabase.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaObject>
#include <QMutexLocker>
#include <QTimerEvent>

#include "Sbc/protocols/sbc-p1-Def/sbcp1protocol.h"
#include "Sbc/utils/db/registrar-database/fbshutdownveto.h"
#include "Terminal/Server/transports/qtpktclienttransport.h"

namespace {
const quint32 kLastLoginId = 4294967294u; // 4294967295 is never handed out
const char kPasswordMask[] = "*****";
} // namespace

CRegistrarDatabase::CRegistrarDatabase(quint16 sbcp1Port, QObject* parent)
    : CRegistrarDatabaseBase(QStringLiteral(":/patches/"), parent), mSBC_P1_Port(sbcp1Port)
{
    m_SBCP1Client = new QTPKTClientTransport(this);
    connect(m_SBCP1Client, &QTPKTClientTransport::ServerConnected, this, &CRegistrarDatabase::OnServerConnected);
    connect(m_SBCP1Client, &QTPKTClientTransport::ServerDisconnected, this,
            &CRegistrarDatabase::OnServerDisconnected);
    connect(m_SBCP1Client, &QTPKTClientTransport::ServerDataReceived, this,
            &CRegistrarDatabase::OnServerDataReceived);
    m_SBCP1Client->Connect(QHostAddress(QHostAddress::LocalHost), mSBC_P1_Port, false);
    registerFbShutdownVeto();
    startCheckTimer();
}

CRegistrarDatabase::~CRegistrarDatabase()
{
    if (m_CheckSBC1Timer)
        killTimer(m_CheckSBC1Timer);
    disconnectDatabase();
    disconnect(m_SBCP1Client, &QTPKTClientTransport::ServerConnected, this, &CRegistrarDatabase::OnServerConnected);
    disconnect(m_SBCP1Client, &QTPKTClientTransport::ServerDisconnected, this,
               &CRegistrarDatabase::OnServerDisconnected);
    disconnect(m_SBCP1Client, &QTPKTClientTransport::ServerDataReceived, this,
               &CRegistrarDatabase::OnServerDataReceived);
    delete m_SBCP1Client;
    m_SBCP1Client = nullptr;
}

int CRegistrarDatabase::gen_SBCP1_reqID()
{
    const quint32 id = m_SBCP1_reqID;
    m_SBCP1_reqID = id >= kLastLoginId ? 0 : id + 1;
    return static_cast<int>(id);
}

void CRegistrarDatabase::sendLoginSBCP1()
{
    QByteArray pkt;
    SBCP1Protocol::packLoginPKT(pkt, gen_SBCP1_reqID(), LoginTimeoutMs);
    m_SBCP1Client->Send2Server(pkt);
}

void CRegistrarDatabase::OnServerConnected()
{
    sendLoginSBCP1();
    if (m_CheckSBC1Timer)
        killTimer(m_CheckSBC1Timer);
    m_CheckSBC1Timer = startTimer(mLoginIntervalMs, Qt::CoarseTimer);
    emit logSignal(1, QStringLiteral("connected to DB controller service [local port=%1]").arg(mSBC_P1_Port));
}

void CRegistrarDatabase::OnServerDisconnected(bool ping_timeout)
{
    Q_UNUSED(ping_timeout)
    if (m_CheckSBC1Timer) {
        killTimer(m_CheckSBC1Timer);
        m_CheckSBC1Timer = 0;
    }
}

void CRegistrarDatabase::OnServerDataReceived(const QByteArray& data)
{
    QString name;
    if (!SBCP1Protocol::unpackPacketName(data, name) || name != QLatin1String("DB_CONN_PKT"))
        return;
    int logLevel = 0;
    QString logAddress;
    SParams params;
    bool noDatabase = true;
    if (!SBCP1Protocol::unpackDBConnection(data, logLevel, logAddress, params.segmentName, params.host,
                                           params.filename, params.user, params.password, noDatabase)
        || noDatabase)
        return;
    // The password stays out of the log.
    emit logSignal(1, QStringLiteral("DB params from DB controller[host=%1,file=%2,user=%3,pswd=%4,segment=%5]")
                          .arg(params.host, params.filename, params.user, QLatin1String(kPasswordMask),
                               params.segmentName));
    takeParams(params);
}

void CRegistrarDatabase::takeParams(const SParams& params)
{
    if (mReleasePending) {
        // The connection is on its way back: the latest parameters win.
        mPendingParams = params;
        return;
    }
    if (mHasParams && params == mParams)
        return; // the same database again (the controller restarted): keep the connection
    if (getStatus() != dsNormal) {
        // No statement runs while the status is not dsNormal.
        connectDatabase(params.segmentName, params.host, params.filename, params.user, params.password);
        return;
    }
    emit logSignal(1, QStringLiteral("DB params changed - the connection will be replaced"));
    mPendingParams = params;
    mReleasePending = true;
    emit releaseRequested();
}

void CRegistrarDatabase::releaseConnection()
{
    if (getStatus() != dsNotConnected)
        setStatus(dsNotConnected);
    QMetaObject::invokeMethod(this, &CRegistrarDatabase::applyPendingConnection, Qt::QueuedConnection);
}

void CRegistrarDatabase::applyPendingConnection()
{
    if (!mReleasePending)
        return;
    mReleasePending = false;
    const SParams params = mPendingParams;
    connectDatabase(params.segmentName, params.host, params.filename, params.user, params.password);
}

void CRegistrarDatabase::connectDatabase(const QString& segmentName, const QString& host, const QString& filename,
                                         const QString& user, const QString& password)
{
    defineConnection(host, filename, user, password, segmentName);
    mParams = SParams{segmentName, host, filename, user, password};
    mHasParams = true;
    QMutexLocker lock(&mSegmentLock);
    mSegmentName = segmentName;
}

void CRegistrarDatabase::disconnectDatabase()
{
    removeConnection();
    mParams = SParams();
    mHasParams = false;
    QMutexLocker lock(&mSegmentLock);
    mSegmentName.clear();
}

QString CRegistrarDatabase::segmentName() const
{
    QMutexLocker lock(&mSegmentLock);
    return mSegmentName;
}

QString CRegistrarDatabase::databaseIdentity()
{
    QString created = QStringLiteral("unknown");
    bool res = false;
    PSDBDataAnswer answer = nullptr;
    ExecuteSqlQuery(QStringLiteral("select MON$CREATION_DATE from MON$DATABASE"), res, answer);
    if (res && answer) {
        const auto value = answer->data(0, 0);
        if (value && !value->isNull())
            created = value->toDateTime().toString(Qt::ISODateWithMs);
    }
    delete answer;
    return QStringLiteral("%1:%2 created %3").arg(mParams.host, mParams.filename, created);
}

void CRegistrarDatabase::timerEvent(QTimerEvent* event)
{
    if (m_CheckSBC1Timer && event->timerId() == m_CheckSBC1Timer) {
        sendLoginSBCP1();
        return;
    }
    CRegistrarDatabaseBase::timerEvent(event);
}

void CRegistrarDatabase::onCheckTimer()
{
    // While the connection is being handed back, the old one is not reopened.
    if (!mReleasePending)
        CRegistrarDatabaseBase::onCheckTimer();
    if (m_SBCP1Client && !m_SBCP1Client->IsConnected()
        && m_SBCP1Client->state() == QAbstractSocket::UnconnectedState)
        m_SBCP1Client->ReConnect(false);
}

void CRegistrarDatabase::StartGenerateEmpty()
{
    const QString dir = QFileInfo(mParams.filename).absolutePath();
    const QString target = QDir(dir).filePath(QStringLiteral("registrar.fbk"));
    QFile resource(QStringLiteral(":/DB/registrar.fbk"));
    bool ok = resource.open(QIODevice::ReadOnly);
    if (ok) {
        // QFile on a resource hands out the uncompressed bytes.
        const QByteArray data = resource.readAll();
        QFile::remove(target);
        QFile out(target);
        ok = out.open(QIODevice::WriteOnly) && out.write(data) == data.size();
    }
    if (!ok) {
        emit logSignal(0, QStringLiteral("Extract database backup from resourse to file [%1] - FAIL").arg(target));
        return;
    }
    emit logSignal(0, QStringLiteral("Extract database backup from resourse to file [%1] - OK").arg(target));
    setStatus(dsRegenerating);
}
