#include "Sbc/zln-sbc-media/csbcstreammanager/csbcstreamconnectionmanager.h"

#include "Sbc/zln-sbc-media/csbcstreammanager/csbcmediaforwarder.h"
#include "Sbc/zln-sbc-media/csbcstreams/csbccustomstream.h"

using namespace SBCP2Protocol;

namespace {

quint32 clientOf(quint64 key)
{
    return quint32(key >> 32);
}

} // namespace

CSBCStreamConnectionManager::CSBCStreamConnectionManager(QObject* parent)
    : QObject(parent), m_forwarder(new CSBCMediaForwarder(this))
{
}

CSBCStreamConnectionManager::~CSBCStreamConnectionManager()
{
    // Links leave service before the forwarder goes.
    const QList<quint64> keys = m_Connections.keys();
    for (quint64 key : keys)
        delConnection(key);
    delete m_forwarder;
    m_forwarder = nullptr;
}

bool CSBCStreamConnectionManager::getConnection(quint64 muxID, StreamConnection& sc) const
{
    auto it = m_Connections.constFind(muxID);
    if (it == m_Connections.constEnd())
        return false;
    sc = it.value();
    return true;
}

bool CSBCStreamConnectionManager::setConnection(quint64 muxID, const StreamConnection& sc)
{
    delConnection(muxID);
    if (!connectionAttach(sc))
        return false;
    m_Connections.insert(muxID, sc);
    index(muxID, sc, true);
    ++m_perClient[clientOf(muxID)];
    return true;
}

void CSBCStreamConnectionManager::delConnection(quint64 muxID)
{
    auto it = m_Connections.find(muxID);
    if (it == m_Connections.end())
        return;
    const StreamConnection sc = it.value();
    m_Connections.erase(it);
    index(muxID, sc, false);
    auto n = m_perClient.find(clientOf(muxID));
    if (n != m_perClient.end() && --n.value() <= 0)
        m_perClient.erase(n);
    connectionDetach(sc);
}

void CSBCStreamConnectionManager::delStreamConnections(CSBCCustomStream* stream,
                                                       QList<CSBCCustomStream*>& partners)
{
    partners.clear();
    const QSet<quint64> keys = m_byStream.value(stream);
    for (quint64 key : keys) {
        const StreamConnection sc = m_Connections.value(key);
        CSBCCustomStream* in = sc.first.first;
        CSBCCustomStream* other = in == stream ? sc.second.first : in;
        if (other != stream && !partners.contains(other))
            partners.append(other);
    }
    for (quint64 key : keys)
        delConnection(key);
    m_forwarder->dropStream(stream);
}

void CSBCStreamConnectionManager::getConnectionList(QList<CMUXDesc>& lst,
                                                    CSBCCustomStream* stream) const
{
    lst.clear();
    if (!stream)
        return;
    const bool incoming = stream->StreamDir() == sdIn;
    const auto keys = m_byStream.constFind(stream);
    if (keys == m_byStream.constEnd())
        return;
    for (quint64 key : keys.value()) {
        const StreamConnection sc = m_Connections.value(key);
        if ((incoming ? sc.first.first : sc.second.first) != stream)
            continue;
        CMUXDesc d;
        d.id = quint32(key);
        d.in.media_id = sc.first.second.id;
        d.in.stream_id = quint32(sc.first.first->StreamID());
        d.out.media_id = sc.second.second.id;
        d.out.stream_id = quint32(sc.second.first->StreamID());
        d.off = false;
        lst.append(d);
    }
}

void CSBCStreamConnectionManager::index(quint64 muxID, const StreamConnection& sc, bool add)
{
    for (const CSBCCustomStream* s : {sc.first.first, sc.second.first}) {
        if (add) {
            m_byStream[s].insert(muxID);
            continue;
        }
        auto it = m_byStream.find(s);
        if (it == m_byStream.end())
            continue;
        it.value().remove(muxID);
        if (it.value().isEmpty())
            m_byStream.erase(it);
    }
}

bool CSBCStreamConnectionManager::connectionAttach(const StreamConnection& sc)
{
    return m_forwarder->addRoute(sc.first.first, sc.first.second.id, sc.second.first,
                                 sc.second.second.id, sc.second.second.rate);
}

void CSBCStreamConnectionManager::connectionDetach(const StreamConnection& sc)
{
    m_forwarder->removeRoute(sc.first.first, sc.first.second.id, sc.second.first,
                             sc.second.second.id);
}
