import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The band under the search field: whether the current account is in
// sync, the running sync's progress, and "Sync now" or "Resolve conflicts".
RowLayout {
    id: root
    objectName: "syncStatus"

    property alias model: syncStatus

    // The activity list once the tray window has one; without it there are
    // no conflicts to resolve.
    readonly property var activities: typeof activityModel !== "undefined" ? activityModel : null
    readonly property bool hasSyncConflicts: activities !== null && activities.hasSyncConflicts === true
    readonly property bool userCanSync: UserModel.currentUser !== null && UserModel.currentUser.hasLocalFolder
                                        && UserModel.currentUser.isConnected

    spacing: Style.trayHorizontalMargin

    SyncStatusSummary {
        id: syncStatus
    }

    ZVBusyIndicator {
        id: syncIcon
        objectName: "syncStatusIcon"
        property int size: Style.trayListItemIconSize * 0.6
        property int whiteSpace: Style.trayListItemIconSize - size

        Layout.preferredWidth: size
        Layout.preferredHeight: size
        Layout.alignment: Qt.AlignVCenter
        Layout.topMargin: 16
        Layout.bottomMargin: 16
        Layout.leftMargin: Style.trayHorizontalMargin + whiteSpace * (0.5 - Style.thumbnailImageSizeReduction)
        Layout.rightMargin: whiteSpace * (0.5 + Style.thumbnailImageSizeReduction)

        padding: 0
        imageSource: syncStatus.syncIcon
        imageSourceSizeWidth: size
        imageSourceSizeHeight: size
        running: syncStatus.syncing
    }

    ColumnLayout {
        id: syncProgressLayout

        Layout.alignment: Qt.AlignVCenter
        Layout.topMargin: 8
        Layout.rightMargin: Style.trayHorizontalMargin
        Layout.bottomMargin: 8
        Layout.fillWidth: true
        Layout.fillHeight: true

        EnforcedPlainTextLabel {
            id: syncProgressText
            objectName: "syncStatusText"
            Layout.fillWidth: true
            text: syncStatus.syncStatusString
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: Style.topLinePixelSize
            font.bold: true
            wrapMode: Text.Wrap
        }

        Loader {
            objectName: "syncProgressBarLoader"
            Layout.fillWidth: true
            active: syncStatus.syncing
            visible: active
            sourceComponent: ProgressBar {
                id: syncProgressBar
                objectName: "syncProgressBar"
                value: syncStatus.syncProgress

                // Filled with the accent: the palette's highlight is a
                // hover tint, too light to show on the background.
                contentItem: Item {
                    implicitWidth: 120
                    implicitHeight: 24

                    Rectangle {
                        objectName: "syncProgressFill"
                        width: syncProgressBar.visualPosition * parent.width
                        height: parent.height
                        radius: 2
                        color: Style.accentColor
                    }
                }
            }
        }

        EnforcedPlainTextLabel {
            id: syncProgressDetailText
            objectName: "syncStatusDetailText"
            Layout.fillWidth: true
            text: syncStatus.syncStatusDetailString
            visible: syncStatus.syncStatusDetailString !== ""
            color: palette.midlight
            font.pixelSize: Style.subLinePixelSize
            wrapMode: Text.Wrap
        }
    }

    CustomButton {
        id: syncNowButton
        objectName: "syncNowButton"

        Layout.rightMargin: Style.trayHorizontalMargin
        Layout.alignment: Qt.AlignVCenter

        text: qsTr("Sync now")
        contentsFont.bold: true
        // The header's colours, as dark (or light) as the label needs on
        // the header's tint at rest and on the header's colour hovered: a
        // server without theming has a white header.
        textColor: Style.readableShadeOf(Style.adjustedCurrentUserHeaderColor,
                                         Style.over(Style.currentUserHeaderColor, bgNormalOpacity, palette.window))
        textColorHovered: Style.readableShadeOf(Style.currentUserHeaderTextColor, Style.currentUserHeaderColor)
        bgColor: Style.currentUserHeaderColor

        visible: !root.hasSyncConflicts && !syncStatus.syncing && root.userCanSync
        enabled: visible
        onClicked: {
            if (!syncStatus.syncing)
                UserModel.currentUser.forceSyncNow();
        }
    }

    CustomButton {
        id: resolveConflictsButton
        objectName: "resolveConflictsButton"

        Layout.preferredWidth: fontMetrics.advanceWidth(text) + leftPadding + rightPadding + 2 * Style.standardSpacing
        Layout.rightMargin: Style.trayHorizontalMargin
        Layout.alignment: Qt.AlignVCenter

        text: qsTr("Resolve conflicts")
        contentsFont.bold: true
        // The header's colours, as dark (or light) as the label needs on
        // the header's tint at rest and on the header's colour hovered: a
        // server without theming has a white header.
        textColor: Style.readableShadeOf(Style.adjustedCurrentUserHeaderColor,
                                         Style.over(Style.currentUserHeaderColor, bgNormalOpacity, palette.window))
        textColorHovered: Style.readableShadeOf(Style.currentUserHeaderTextColor, Style.currentUserHeaderColor)
        bgColor: Style.currentUserHeaderColor

        visible: root.hasSyncConflicts && !syncStatus.syncing && root.userCanSync
        enabled: visible
        onClicked: Systray.createResolveConflictsDialog(root.activities.allConflicts)

        FontMetrics {
            id: fontMetrics
            font: syncNowButton.contentsFont
        }
    }
}
