import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import "tray"

// One conflict of the resolve-conflicts dialog: the file's name and its two
// versions side by side. The local version is the conflict copy, which
// holds this computer's edit; the server version is the file under its
// normal name, as the server has it. Checking the local side keeps the
// local edit, checking the server side keeps the server's file.
Item {
    id: root
    objectName: "conflictDelegate"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        EnforcedPlainTextLabel {
            objectName: "conflictFileName"
            Layout.fillWidth: true
            text: model.existingFileName
            font.bold: true
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
            elide: Text.ElideMiddle
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ConflictItemFileInfo {
                objectName: "localVersion"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1

                selected: model.existingSelected
                previewUrl: model.conflictPreviewUrl
                versionLabel: qsTr("Local version")
                dateTime: model.conflictDate
                fileSize: model.conflictSize

                onSelectedToggled: model.existingSelected = checked
            }

            ConflictItemFileInfo {
                objectName: "serverVersion"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1

                selected: model.conflictSelected
                previewUrl: model.existingPreviewUrl
                versionLabel: qsTr("Server version")
                dateTime: model.existingDate
                fileSize: model.existingSize

                onSelectedToggled: model.conflictSelected = checked
            }
        }
    }
}
