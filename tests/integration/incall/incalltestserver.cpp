// The signalling server's SIP endpoint on a loopback UDP port that places
// calls for the in-call tests with sipp. Prints "PORT <n>" once listening;
// takes "DIAL <caller> <called>" lines on its standard input and prints one
// line per event: "DIALLED", "DIAL FAILED", "STATUS <status>|<rc>",
// "DTMF <signal> <duration>", "MEDIA <direction> <hold side>", "LOG <line>".
// The first time a call is up it sends the DTMF "7" (200 ms). Ends when its
// standard input closes.
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "tests/fixtures/loopbackendpoint.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <memory>
#include <unistd.h>
#include <vector>

using SbcTest::printLine;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PJIOQUEUE::cpjsiptransportmanager manager;
    int rc = 1;
    {
        CPJSIP_EP_Wrapper ep(&manager, 5, nullptr);
        std::vector<std::unique_ptr<CPJSIP_INV_Session>> calls;
        bool dtmfSent = false;
        QObject::connect(&ep, &CPJSIP_EP_Wrapper::doLogMSG, &app,
                         [](int, const QString& line) { printLine(QStringLiteral("LOG ") + line); });
        QObject::connect(&ep, &CPJSIP_EP_Wrapper::OnSessionStatus, &app,
                         [&ep, &dtmfSent](CPJSIP_INV_Session* ssn, unsigned char rc) {
                             printLine(QStringLiteral("STATUS %1|%2").arg(SipSessionStatusNames(ssn->status())).arg(rc));
                             if (ssn->status() == pjUp && !dtmfSent) {
                                 dtmfSent = true;
                                 printLine(ep.SendDtmf(ssn, QStringLiteral("7"), 200) ? QStringLiteral("DTMF SENT")
                                                                                       : QStringLiteral("DTMF NOT SENT"));
                             }
                         });
        QObject::connect(&ep, &CPJSIP_EP_Wrapper::OnDTMFInfo, &app,
                         [](CPJSIP_INV_Session*, const QString& signal, const QString& duration) {
                             printLine(QStringLiteral("DTMF %1 %2").arg(signal, duration));
                         });
        QObject::connect(&ep, &CPJSIP_EP_Wrapper::OnChangeMedia, &app,
                         [](CPJSIP_INV_Session* ssn, const WG67SDPGRSInfo&) {
                             printLine(QStringLiteral("MEDIA %1 %2").arg(ssn->direction()).arg(ssn->hold_side()));
                         });
        if (!ep.AllocateResources())
            return 1;
        const quint16 port = SbcTest::attachLoopbackUdp(ep);
        if (!port)
            return 1;
        printLine(QStringLiteral("PORT %1").arg(port));
        QByteArray pending;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&]() {
            char buf[512];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
            if (n <= 0) {
                input.setEnabled(false);
                app.quit();
                return;
            }
            pending.append(buf, int(n));
            int nl;
            while ((nl = pending.indexOf('\n')) >= 0) {
                const QList<QByteArray> words = pending.left(nl).trimmed().split(' ');
                pending.remove(0, nl + 1);
                if (words.size() == 3 && words.at(0) == "DIAL") {
                    // A radio call, priority normal, transmit and receive.
                    CPJSIP_INV_Session* ssn = ep.Dial(QString::fromLatin1(words.at(1)), QString::fromLatin1(words.at(2)),
                                                      5, 2, QStringLiteral("118.000"));
                    printLine(ssn ? QStringLiteral("DIALLED") : QStringLiteral("DIAL FAILED"));
                    if (ssn)
                        calls.emplace_back(ssn);
                }
            }
        });
        rc = app.exec();
        calls.clear();
    }
    manager.clear();
    return rc;
}
