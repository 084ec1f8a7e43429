import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The window of one file's details, opened by the tray. Closing it only
// hides it; the tray destroys hidden windows later.
ApplicationWindow {
    id: root

    property var accountState: null
    property string localPath: ""

    width: 400
    height: 500
    minimumWidth: 300
    minimumHeight: 300

    // The tray's colours, as in its drawer.
    palette {
        text: Style.zvTextColor
        windowText: Style.zvTextColor
        buttonText: Style.zvTextColor
        brightText: Style.zvTextBrightColor
        highlight: Style.lightHover
        highlightedText: Style.zvTextColor
        light: Style.lightHover
        midlight: Style.zvSecondaryTextColor
        mid: Style.darkerHover
        dark: Style.menuBorder
        button: Style.buttonBackgroundColor
        window: Style.backgroundColor
        base: Style.backgroundColor
        toolTipBase: Style.backgroundColor
        toolTipText: Style.zvTextColor
    }

    title: qsTr("File details of %1 · %2").arg(fileDetailsView.fileDetails ? fileDetailsView.fileDetails.name : "")
                                          .arg(Systray.windowTitle)

    FileDetailsView {
        id: fileDetailsView
        objectName: "fileDetailsView"

        anchors.fill: parent
        accountState: root.accountState
        localPath: root.localPath
    }
}
