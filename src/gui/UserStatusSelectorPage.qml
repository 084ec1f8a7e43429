import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0 as ZV

// The user-status page of one account, hosted by the tray window's drawer.
// Each opening makes a fresh page and model, which fetches the status anew.
Page {
    id: page
    objectName: "userStatusSelectorPage"

    signal finished

    property int userIndex: -1
    property ZV.UserStatusSelectorModel model: ZV.UserStatusSelectorModel {
        userIndex: page.userIndex
        onFinished: page.finished()
    }

    padding: Style.standardSpacing * 2

    background: Rectangle {
        color: palette.window
        radius: Style.trayWindowRadius
    }

    contentItem: UserStatusSelector {
        userStatusSelectorModel: page.model
        onFinished: page.finished()
    }
}
