#include "zelnmain.h"
#include "czelnapplication.h"
#include "czelnfunctionselector.h"
#include "cservicerunner.h"
#include "cprocessexit.h"

#include <QTextCodec>

namespace {

int runApplication(int argc, char** argv, const SZELNProgram& program)
{
    CZELNApplication shell(program);
    return shell.main(argc, argv);
}

int runService(char* argv0, const char* option, const SZELNProgram& program,
               QtServiceController::StartupType startup = QtServiceController::ManualStartup)
{
    char* args[] = {argv0, const_cast<char*>(option), nullptr};
    CServiceRunner runner(option ? 2 : 1, args, program);
    if (option)
        runner.setStartupType(startup);
    return runner.exec();
}

} // namespace

int zelnMain(int argc, char** argv, const SZELNProgram& program)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    const QString& name = program.serviceName;
    int res = 0;

    switch (CZELNFunctionSelector::doSelectFunction(argc, argv)) {
    case appVersion:
        CZELNFunctionSelector::doPrintCurrentVersion(name);
        break;
    case appHelp:
        CZELNFunctionSelector::doPrintHelp(name, argv[0]);
        break;
    case appRunAsService: {
        QtServiceController controller(name);
        if (controller.isInstalled())
            res = runService(argv[0], nullptr, program);
        else
            res = runApplication(argc, argv, program);
        break;
    }
    case appRunAsApplication:
        res = runApplication(argc, argv, program);
        break;
    case appStartService: {
        QtServiceController controller(name);
        if (!controller.isInstalled())
            qInfo("Service is not installed");
        else if (controller.isRunning())
            qInfo("Service is already running");
        else if (controller.start())
            qInfo("Service successfully started");
        else
            qInfo("Cannot start service");
        break;
    }
    case appStopService: {
        QtServiceController controller(name);
        if (!controller.isInstalled())
            qInfo("Service is not installed");
        else if (!controller.isRunning())
            qInfo("Service is not running");
        else if (controller.stop())
            qInfo("Service successfully stopped");
        else
            qInfo("Cannot stop service");
        break;
    }
    case appInstallService:
        res = runService(argv[0], "-i", program, QtServiceController::AutoStartup);
        if (res == 0) {
            QtServiceController controller(name);
            if (controller.start())
                qInfo("Service successfully started");
        }
        break;
    case appUninstallService: {
        {
            QtServiceController controller(name);
            if (controller.isRunning() && controller.stop())
                qInfo("Service successfully stopped");
        }
        res = runService(argv[0], "-u", program);
        break;
    }
    case appUnknown:
        qInfo("Unknown command %s", argv[1]);
        CZELNFunctionSelector::doPrintHelp(name, argv[0]);
        break;
    }
    return CProcessExit::finish(res);
}
