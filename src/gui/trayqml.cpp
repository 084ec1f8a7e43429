#include "trayqml.h"

#include <QQmlEngine>

#include "callstatechecker.h"
#include "activity.h"
#include "emoji.h"
#include "emojimodel.h"
#include "filedetails/fileactivitylistmodel.h"
#include "filedetails/filedetails.h"
#include "filedetails/filetagmodel.h"
#include "filedetails/shareemodel.h"
#include "filedetails/sharemodel.h"
#include "filedetails/sortedsharemodel.h"
#include "sharemanager.h"
#include "syncconflictsmodel.h"
#include "syncstatussummary.h"
#include "systray.h"
#include "theme.h"
#include "tray/activitylistmodel.h"
#include "tray/sortedactivitylistmodel.h"
#include "tray/trayfolderinfo.h"
#include "tray/unifiedsearchresultslistmodel.h"
#include "tray/usermodel.h"
#include "userstatusselectormodel.h"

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

    // The status band, the server search's results, the call window's
    // checker.
    qmlRegisterType<SyncStatusSummary>(uri, 1, 0, "SyncStatusSummary");
    qmlRegisterType<CallStateChecker>(uri, 1, 0, "CallStateChecker");
    qmlRegisterUncreatableType<UnifiedSearchResultsListModel>(uri, 1, 0, "UnifiedSearchResultsListModel",
        QStringLiteral("Each user has its own search results"));
    // The list behind the resolve-conflicts dialog.
    qmlRegisterType<SyncConflictsModel>(uri, 1, 0, "SyncConflictsModel");

    // The activity list: its model and sorted view, the row record with its
    // Type enum and chat data, and the list of rows that travels in variants.
    qmlRegisterType<ActivityListModel>(uri, 1, 0, "ActivityListModel");
    qmlRegisterType<SortedActivityListModel>(uri, 1, 0, "SortedActivityListModel");
    qmlRegisterUncreatableType<Activity>(uri, 1, 0, "Activity", QStringLiteral("Activities come from the activity list"));
    qmlRegisterUncreatableType<ParloNotificationData>(uri, 1, 0, "ParloNotificationData",
        QStringLiteral("Chat data comes from the activity list"));
    qRegisterMetaType<Activity>("VYC::Activity");
    qRegisterMetaType<ActivityList>("ActivityList");
    qRegisterMetaType<ActivityList>("VYC::ActivityList");
    qRegisterMetaType<ActivityLink>("VYC::ActivityLink");
    qRegisterMetaType<Activity::RichSubjectParameter>("VYC::Activity::RichSubjectParameter");
    qRegisterMetaType<ActivityListModel::ErrorType>("VYC::ActivityListModel::ErrorType");

    // Sharing: the recipient search, the recipient's Type enum, and the
    // share and recipient pointers that travel in variants.
    qmlRegisterType<ShareeModel>(uri, 1, 0, "ShareeModel");
    qmlRegisterUncreatableType<Sharee>(uri, 1, 0, "Sharee", QStringLiteral("Access to Type enum"));
    qRegisterMetaType<SharePtr>("VYC::SharePtr");
    qRegisterMetaType<SharePtr>("SharePtr");
    qRegisterMetaType<ShareePtr>("VYC::ShareePtr");
    qRegisterMetaType<ShareePtr>("ShareePtr");
    qRegisterMetaType<QList<SharePtr>>("QList<VYC::SharePtr>");
    qRegisterMetaType<Share::Permissions>("VYC::Share::Permissions");
    // The user-status page and the emoji picker. The picker's history is
    // stored as a list of emoji, which needs the type's stream operators.
    qmlRegisterType<UserStatusSelectorModel>(uri, 1, 0, "UserStatusSelectorModel");
    qmlRegisterType<EmojiModel>(uri, 1, 0, "EmojiModel");
    qmlRegisterUncreatableMetaObject(UserStatus::staticMetaObject, uri, 1, 0, "UserStatus",
        QStringLiteral("A user status comes from the server"));
    qRegisterMetaType<UserStatus>("UserStatus");
    qRegisterMetaType<Emoji>("VYC::Emoji");
    qRegisterMetaTypeStreamOperators<Emoji>("VYC::Emoji");


    // File details: the share list of an item, its sorted view, and the
    // file's details with their tag model.
    qmlRegisterType<ShareModel>(uri, 1, 0, "ShareModel");
    qmlRegisterType<SortedShareModel>(uri, 1, 0, "SortedShareModel");
    qmlRegisterType<FileDetails>(uri, 1, 0, "FileDetails");
    qmlRegisterUncreatableType<FileTagModel>(uri, 1, 0, "FileTagModel", QStringLiteral("Tag models come from FileDetails"));
    qRegisterMetaType<ShareModel::SharePermissionsMode>("VYC::ShareModel::SharePermissionsMode");
    // The activity tab of the file-details page.
    qmlRegisterType<FileActivityListModel>(uri, 1, 0, "FileActivityListModel");
}

} // namespace VYC
