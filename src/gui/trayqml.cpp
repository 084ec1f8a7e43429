#include "trayqml.h"

#include <QQmlEngine>

#include "systray.h"
#include "theme.h"
#include "tray/trayfolderinfo.h"
#include "tray/usermodel.h"

// Resources of a static library are registered by hand; the macro must be
// used outside any namespace.
static void initTrayQmlResourcesOutsideNamespace()
{
    Q_INIT_RESOURCE(trayqml);
}

namespace VYC {

void initTrayQmlResources()
{
    initTrayQmlResourcesOutsideNamespace();
}

void registerTrayQmlTypes()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    initTrayQmlResources();
    const char uri[] = "com.skarvelin.desktopclient";
    qmlRegisterSingletonInstance(uri, 1, 0, "Systray", Systray::instance());
    qmlRegisterSingletonInstance(uri, 1, 0, "UserModel", UserModel::instance());
    qmlRegisterSingletonInstance(uri, 1, 0, "UserAppsModel", UserAppsModel::instance());
    qmlRegisterSingletonInstance(uri, 1, 0, "Theme", Theme::instance());
    qRegisterMetaType<TrayFolderInfo>("VYC::TrayFolderInfo");
    qmlRegisterUncreatableType<User>(uri, 1, 0, "User", QStringLiteral("Users come from the UserModel"));
}

} // namespace VYC
