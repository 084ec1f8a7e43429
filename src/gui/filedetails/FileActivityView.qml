import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0
import "../tray"

// The activity tab of the file-details page: the tray's activity list, in
// its per-file form, over the file's own activities.
ActivityList {
    id: root

    property alias localPath: fileActivityListModel.localPath
    property alias accountState: fileActivityListModel.accountState
    readonly property FileActivityListModel fileActivityListModel: FileActivityListModel {
        id: fileActivityListModel
    }

    isFileActivityList: true
    model: fileActivityListModel
}
