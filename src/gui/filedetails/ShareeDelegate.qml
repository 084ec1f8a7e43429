import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0
import "../tray"

// One suggestion of the recipient search: an optional icon and the
// recipient's text.
ItemDelegate {
    id: root

    text: model.display

    contentItem: RowLayout {
        height: visible ? implicitHeight : 0

        Loader {
            id: iconLoader
            Layout.preferredWidth: label.height
            Layout.preferredHeight: label.height
            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
            active: model.icon !== undefined && model.icon !== ""
            visible: active
            sourceComponent: Image {
                source: model.icon
                width: iconLoader.width
                height: iconLoader.height
                sourceSize.width: width
                sourceSize.height: height
                fillMode: Image.PreserveAspectFit
                smooth: true
                antialiasing: true
                mipmap: true
            }
        }

        EnforcedPlainTextLabel {
            id: label
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
            horizontalAlignment: Text.AlignLeft
            text: root.text
        }
    }
}
