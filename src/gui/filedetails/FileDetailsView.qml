import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The page stack of the file-details window and of the tray's drawer: the
// details page first, share editors pushed above it.
StackView {
    id: root

    signal closeButtonClicked

    property var accountState: null
    property string localPath: ""
    property bool showCloseButton: false
    property bool backgroundsVisible: true
    readonly property FileDetails fileDetails: fileDetailsPage.fileDetails

    background: Rectangle {
        color: palette.window
        visible: root.backgroundsVisible
    }

    initialItem: FileDetailsPage {
        id: fileDetailsPage
        width: root.width
        height: root.height
        accountState: root.accountState
        localPath: root.localPath
        showCloseButton: root.showCloseButton
        backgroundsVisible: root.backgroundsVisible
        rootStackView: root
        onCloseButtonClicked: root.closeButtonClicked()
    }
}
