import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The small busy window shown while a file is made ready for editing
// locally; the tray host creates it and deletes it when the work is done.
ApplicationWindow {
    id: root
    objectName: "editFileLocallyLoadingDialog"

    property alias fileName: fileNameLabel.text

    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"
    width: 320
    height: contentLayout.implicitHeight + 2 * Style.standardSpacing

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

    Component.onCompleted: {
        Systray.forceWindowInit(root);
        x = Screen.width / 2 - width / 2;
        y = Screen.height / 2 - height / 2;
        root.show();
        root.raise();
        root.requestActivate();
    }

    Rectangle {
        anchors.fill: parent
        radius: Style.trayWindowRadius
        border.color: palette.dark
        color: palette.window
    }

    ColumnLayout {
        id: contentLayout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: Style.standardSpacing
        spacing: Style.standardSpacing

        ZVBusyIndicator {
            objectName: "busyIndicator"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 2 * Style.pixelSize
            Layout.preferredHeight: 2 * Style.pixelSize
            imageSourceSizeWidth: 2 * Style.pixelSize
            imageSourceSizeHeight: 2 * Style.pixelSize
            color: palette.windowText
            running: true
        }

        EnforcedPlainTextLabel {
            id: fileNameLabel
            objectName: "fileNameLabel"
            Layout.fillWidth: true
            visible: text !== ""
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideMiddle
            font.bold: true
            font.pixelSize: 1.5 * Style.topLinePixelSize
            color: palette.windowText
        }

        EnforcedPlainTextLabel {
            objectName: "openingLabel"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTr("Opening file for local editing")
            font.pixelSize: 1.5 * Style.topLinePixelSize
            color: palette.windowText
        }
    }
}
