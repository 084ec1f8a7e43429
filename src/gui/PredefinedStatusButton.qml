import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import "tray"

// One of the server's predefined statuses: its emoji, the message in bold,
// "-" and when it is cleared.
AbstractButton {
    id: root

    property int emojiWidth: -1
    property int internalSpacing: Style.standardSpacing
    property string emoji: ""
    property string statusText: ""
    property string clearAtText: ""

    hoverEnabled: true
    topPadding: Style.standardSpacing
    bottomPadding: Style.standardSpacing
    leftPadding: Style.standardSpacing / 2
    rightPadding: Style.standardSpacing / 2

    background: Rectangle {
        color: root.hovered || root.checked ? palette.highlight : "transparent"
        radius: Style.slightlyRoundedButtonRadius
    }

    contentItem: Row {
        spacing: root.internalSpacing

        EnforcedPlainTextLabel {
            objectName: "predefinedStatusEmoji"
            width: root.emojiWidth > 0 ? root.emojiWidth : implicitWidth
            text: root.emoji
            // The colour emoji font first: the default face draws some
            // emoji (the faces) in outline.
            font.family: "Noto Color Emoji"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }

        Row {
            spacing: Style.smallSpacing

            EnforcedPlainTextLabel {
                objectName: "predefinedStatusText"
                text: root.statusText
                font.bold: true
                verticalAlignment: Text.AlignVCenter
            }

            EnforcedPlainTextLabel {
                text: "-"
                verticalAlignment: Text.AlignVCenter
            }

            EnforcedPlainTextLabel {
                objectName: "predefinedStatusClearAt"
                text: root.clearAtText
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
