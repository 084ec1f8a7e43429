import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// What a row shows: its icon or thumbnail, title, time, second line and
// the details and dismiss buttons. Server text is shown as plain text.
RowLayout {
    id: root

    property variant activityData: ({})
    property int iconSize: Style.trayListItemIconSize
    property bool showDismissButton: false
    readonly property bool childHovered: fileDetailsButton.hovered || dismissActionButton.hovered

    signal dismissButtonClicked()

    spacing: Style.trayHorizontalMargin

    Item {
        id: thumbnailItem
        readonly property int imageWidth: width * (1 - Style.thumbnailImageSizeReduction)
        readonly property int imageHeight: height * (1 - Style.thumbnailImageSizeReduction)
        readonly property bool hasThumbnail: root.activityData.thumbnail !== undefined
        // One that could not be drawn (refused, dropped) leaves the row as
        // one without: its icon in full.
        readonly property bool showsThumbnail: hasThumbnail && thumbnailImage.status !== Image.Error
        Layout.preferredWidth: root.iconSize
        Layout.preferredHeight: root.iconSize
        Layout.alignment: Qt.AlignTop

        Image {
            id: thumbnailImage
            objectName: "activityThumbnail"
            visible: thumbnailItem.showsThumbnail
            anchors.top: parent.top
            anchors.left: parent.left
            width: thumbnailItem.imageWidth
            height: thumbnailItem.hasThumbnail && root.activityData.thumbnail.isMimeTypeIcon ? thumbnailItem.imageHeight * 0.9 : thumbnailItem.imageHeight
            // A picture from the server (a preview, a user's avatar) comes
            // through the tray's image provider, as the row's account.
            source: thumbnailItem.hasThumbnail ? root.activityData.thumbnail.source : ""
            sourceSize.width: 64
            sourceSize.height: 64
            fillMode: Image.PreserveAspectFit
            // The software renderer draws no shader effects: there the
            // picture keeps its corners rather than vanishing.
            layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
            layer.effect: OpacityMask {
                maskSource: Rectangle {
                    width: thumbnailImage.width
                    height: thumbnailImage.height
                    radius: thumbnailItem.hasThumbnail && root.activityData.thumbnail.isUserAvatar ? width / 2 : 3
                }
            }
        }

        Image {
            id: activityIcon
            objectName: "activityIcon"
            width: thumbnailItem.showsThumbnail ? parent.width * 0.4 : thumbnailItem.imageWidth * 0.9
            height: width
            anchors.right: thumbnailItem.showsThumbnail ? parent.right : undefined
            anchors.bottom: thumbnailItem.showsThumbnail ? parent.bottom : undefined
            anchors.centerIn: thumbnailItem.showsThumbnail ? undefined : parent
            source: Style.darkMode ? root.activityData.darkIcon : root.activityData.lightIcon
            sourceSize.width: 64
            sourceSize.height: 64
            smooth: true
            mipmap: true
            fillMode: Image.PreserveAspectFit
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: Style.extraSmallSpacing

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.smallSpacing

            EnforcedPlainTextLabel {
                id: activityTextTitle
                objectName: "activityTitle"
                Layout.fillWidth: true
                text: (root.activityData.type === "Activity" || root.activityData.type === "Notification") ? root.activityData.subject : root.activityData.message
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: Style.topLinePixelSize
                visible: text !== ""
            }

            EnforcedPlainTextLabel {
                id: activityTextDateTime
                objectName: "activityDateTime"
                text: root.activityData.dateTime
                font.pixelSize: Style.subLinePixelSize
                color: palette.midlight
                visible: text !== ""
            }

            RoundButton {
                id: fileDetailsButton
                objectName: "fileDetailsButton"
                Layout.preferredWidth: Style.dismissButtonSize
                Layout.preferredHeight: Style.dismissButtonSize
                flat: true
                icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
                visible: root.activityData.showFileDetails === true
                // Made only while shown, as the row's own.
                Loader {
                    active: fileDetailsButton.hovered
                    sourceComponent: ZVToolTip { parent: fileDetailsButton; visible: true; text: qsTr("Open file details") }
                }
                onClicked: Systray.presentShareViewInTray(root.activityData.openablePath)
            }

            RoundButton {
                id: dismissActionButton
                objectName: "dismissActionButton"
                Layout.preferredWidth: Style.dismissButtonSize
                Layout.preferredHeight: Style.dismissButtonSize
                flat: true
                icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
                visible: root.showDismissButton && !fileDetailsButton.visible
                // Made only while shown, as the row's own.
                Loader {
                    active: dismissActionButton.hovered
                    sourceComponent: ZVToolTip { parent: dismissActionButton; visible: true; text: qsTr("Dismiss") }
                }
                onClicked: root.dismissButtonClicked()
            }
        }

        RowLayout {
            Layout.fillWidth: true

            EnforcedPlainTextLabel {
                id: activityTextInfo
                objectName: "activitySubline"
                Layout.fillWidth: true
                text: (root.activityData.type === "Sync" || root.activityData.type === "File") ? root.activityData.subject
                    : (root.activityData.type === "Notification") ? root.activityData.message : ""
                wrapMode: Text.Wrap
                // A folder's own message says what happened and what to do
                // about it: it is read whole, however many lines it takes.
                maximumLineCount: root.activityData.type === "Sync" ? undefined : 2
                elide: Text.ElideRight
                font.pixelSize: Style.subLinePixelSize
                visible: text !== ""
            }

            EnforcedPlainTextLabel {
                objectName: "activityReplySent"
                text: root.activityData.messageSent
                font.pixelSize: Style.subLinePixelSize
                color: palette.midlight
                visible: text !== ""
            }
        }
    }
}
