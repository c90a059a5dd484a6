// The signalling server's SIP endpoint on a loopback UDP port with a
// scripted engine (callengine.h), for the call tests with sipp. Prints
// "PORT <n>" once listening, then one line per engine event ("DELETED ...",
// "STATUS ...", "LOG ..."). Ends when its standard input closes.
#include "tests/unit/invite/callengine.h"

#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "tests/fixtures/loopbackendpoint.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

using SbcTest::printLine;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PJIOQUEUE::cpjsiptransportmanager manager;
    int rc = 1;
    {
        CPJSIP_EP_Wrapper ep(&manager, 5, nullptr);
        CallEngine engine;
        engine.onEvent = printLine;
        engine.attach(&ep);
        if (!ep.AllocateResources())
            return 1;
        const quint16 port = SbcTest::attachLoopbackUdp(ep);
        if (!port)
            return 1;
        printLine(QStringLiteral("PORT %1").arg(port));
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&app, &input]() {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof(buf)) <= 0) {
                input.setEnabled(false);
                app.quit();
            }
        });
        rc = app.exec();
    }
    manager.clear();
    return rc;
}
