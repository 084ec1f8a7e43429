import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import "tray"

// A button of the user-status form: an optional icon beside one or two
// lines of text, with a border while hovered, highlighted or checked.
AbstractButton {
    id: root

    property string secondaryText: ""
    property bool colored: false
    property bool primary: false
    property bool highlighted: false
    readonly property bool showBorder: hovered || highlighted || checked
    // The accent is the account's own colour, as in the window's header:
    // the theme's plain accent is white here and would not show on the
    // window's light background.
    readonly property color accentColor: Style.currentUserHeaderColor
    readonly property color accentTextColor: Style.currentUserHeaderTextColor

    hoverEnabled: true
    padding: Style.standardSpacing

    background: Rectangle {
        radius: root.primary ? Style.veryRoundedButtonRadius : Style.mediumRoundedButtonRadius
        color: root.colored ? root.accentColor : palette.button
        opacity: root.colored && root.hovered ? Style.hoverOpacity : 1.0
        border.color: root.accentColor
        border.width: root.showBorder ? (root.primary ? Style.normalBorderWidth : Style.thickBorderWidth) : 0
    }

    contentItem: GridLayout {
        columns: 2
        rows: 2
        columnSpacing: Style.standardSpacing
        rowSpacing: Style.standardSpacing / 2

        Image {
            Layout.column: 0
            Layout.columnSpan: root.text === "" && root.secondaryText === "" ? 2 : 1
            Layout.row: 0
            Layout.rowSpan: 2
            Layout.alignment: Qt.AlignCenter
            source: root.icon.source
            visible: root.icon.source.toString() !== ""
            sourceSize.width: root.icon.width
            sourceSize.height: root.icon.height
            fillMode: Image.PreserveAspectFit
        }

        EnforcedPlainTextLabel {
            Layout.column: root.icon.source.toString() === "" ? 0 : 1
            Layout.columnSpan: root.icon.source.toString() === "" ? 2 : 1
            Layout.row: 0
            Layout.rowSpan: root.secondaryText === "" ? 2 : 1
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: root.text
            wrapMode: Text.Wrap
            color: root.colored ? root.accentTextColor : palette.buttonText
            font.bold: root.primary
            horizontalAlignment: root.primary ? Text.AlignHCenter : Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            visible: root.text !== ""
        }

        EnforcedPlainTextLabel {
            Layout.column: root.icon.source.toString() === "" ? 0 : 1
            Layout.columnSpan: root.icon.source.toString() === "" ? 2 : 1
            Layout.row: 1
            Layout.fillWidth: true
            text: root.secondaryText
            wrapMode: Text.Wrap
            color: palette.midlight
            font.pixelSize: root.font.pixelSize > 0 ? Math.round(root.font.pixelSize * 0.9) : undefined
            horizontalAlignment: root.primary ? Text.AlignHCenter : Text.AlignLeft
            visible: root.secondaryText !== ""
        }
    }
}
