import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// A tab of the file-details page: a recoloured icon over its text, and an
// underline while the tab is selected.
TabButton {
    id: root

    property string svgCustomColorSource: ""
    readonly property color elementColor: checked || hovered ? palette.buttonText : Style.zvSecondaryTextColor

    hoverEnabled: true
    padding: Style.smallSpacing

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        color: root.pressed ? root.palette.highlight : root.palette.window
    }

    contentItem: ColumnLayout {
        spacing: 0

        Image {
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            Layout.margins: root.checked ? 0 : 2
            horizontalAlignment: Image.AlignHCenter
            verticalAlignment: Image.AlignVCenter
            fillMode: Image.PreserveAspectFit
            source: root.svgCustomColorSource !== "" ? root.svgCustomColorSource + "/" + root.elementColor : ""
            sourceSize.width: 32
            sourceSize.height: 32
        }

        Label {
            Layout.fillWidth: true
            text: root.text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            color: root.elementColor
            font.bold: root.checked
            elide: Text.ElideRight
        }

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: boldMetrics.advanceWidth(root.text) + Style.standardSpacing * 2
            Layout.maximumWidth: root.availableWidth
            Layout.preferredHeight: 2
            color: root.checked ? Style.accentColor : (root.hovered ? root.palette.highlight : "transparent")

            FontMetrics {
                id: boldMetrics
                font.bold: true
            }
        }
    }
}
