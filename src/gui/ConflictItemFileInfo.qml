import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import "tray"

// One version of a conflicting file: its check box, preview, and the
// version's label, date and size.
RowLayout {
    id: root

    property bool selected: false
    property url previewUrl
    property string versionLabel
    property string dateTime
    property string fileSize

    // The user checked or unchecked the box; `selected` follows once the
    // model took the change.
    signal selectedToggled(bool checked)

    CheckBox {
        objectName: "selectionCheckBox"
        Layout.alignment: Qt.AlignVCenter
        checked: root.selected
        onToggled: {
            root.selectedToggled(checked);
            checked = Qt.binding(function() { return root.selected; });
        }
    }

    Image {
        objectName: "preview"
        Layout.preferredWidth: 48
        Layout.preferredHeight: 48
        Layout.alignment: Qt.AlignVCenter
        source: root.previewUrl
        sourceSize.width: 48
        sourceSize.height: 48
        fillMode: Image.PreserveAspectFit
        asynchronous: true
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        spacing: 0

        Label {
            objectName: "versionLabel"
            Layout.fillWidth: true
            text: root.versionLabel
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
        }
        Label {
            objectName: "versionDate"
            Layout.fillWidth: true
            text: root.dateTime
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "versionSize"
            Layout.fillWidth: true
            text: root.fileSize
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
        }
    }
}
