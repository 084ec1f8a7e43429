import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0
import "tray"

// The dialog that resolves all conflicts of the current account at once:
// one row per conflict with both versions side by side, and boxes to keep
// the local version, the server version or both, per file or for all. The
// tray host creates it with the conflicts of that moment; it ends itself
// through the tray host on accept, reject or close.
ApplicationWindow {
    id: conflictsDialog
    objectName: "resolveConflictsDialog"

    required property var allConflicts

    flags: Qt.Window | Qt.Dialog
    visible: true

    width: Style.minimumWidthResolveConflictsDialog
    height: Style.minimumHeightResolveConflictsDialog
    minimumWidth: Style.minimumWidthResolveConflictsDialog
    minimumHeight: Style.minimumHeightResolveConflictsDialog
    title: qsTr("Solve sync conflicts")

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

    onClosing: {
        Systray.destroyDialog(conflictsDialog);
        close.accepted = true;
    }

    background: Rectangle {
        color: Style.backgroundColor
    }

    SyncConflictsModel {
        id: realModel
        conflictActivities: conflictsDialog.allConflicts
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 15

        EnforcedPlainTextLabel {
            objectName: "conflictsHeadline"
            Layout.fillWidth: true
            text: qsTr("%1 files in conflict", "indicate the number of conflicts to resolve", conflictsList.count)
                  .arg(conflictsList.count)
            font.bold: true
            font.pixelSize: Style.bigFontPixelSizeResolveConflictsDialog
        }

        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: qsTr("Choose if you want to keep the local version, server version, or both. If you choose both, the local file will have a number added to its name.")
            wrapMode: Text.Wrap
            font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 15

            CheckBox {
                id: selectExisting
                objectName: "allLocalVersionsCheckBox"
                Layout.fillWidth: true
                text: qsTr("All local versions")
                font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
                checked: realModel.allExistingsSelected
                onToggled: {
                    realModel.selectAllExisting(checked);
                    checked = Qt.binding(function() { return realModel.allExistingsSelected; });
                }
            }

            CheckBox {
                id: selectConflicting
                objectName: "allServerVersionsCheckBox"
                Layout.fillWidth: true
                text: qsTr("All server versions")
                font.pixelSize: Style.fontPixelSizeResolveConflictsDialog
                checked: realModel.allConflictingSelected
                onToggled: {
                    realModel.selectAllConflicting(checked);
                    checked = Qt.binding(function() { return realModel.allConflictingSelected; });
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Style.menuBorder
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ListView {
                id: conflictsList
                objectName: "conflictsList"
                model: realModel
                spacing: 0

                delegate: ConflictDelegate {
                    width: conflictsList.width
                    height: 100
                }
            }
        }

        DialogButtonBox {
            Layout.fillWidth: true

            Button {
                objectName: "resolveConflictsAcceptButton"
                text: qsTr("Resolve conflicts")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                objectName: "resolveConflictsCancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }

            onAccepted: {
                realModel.applySolution();
                Systray.destroyDialog(conflictsDialog);
            }
            onRejected: Systray.destroyDialog(conflictsDialog)
        }
    }
}
