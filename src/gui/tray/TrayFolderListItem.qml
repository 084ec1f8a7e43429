import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// One entry of the folder menu: its name with the path above it.
MenuItem {
    id: root
    property string subline: ""
    property string iconSource: "image://svgimage-custom-color/folder-group.svg/" + palette.buttonText
    property string toolTipText: root.text

    ZVToolTip {
        text: root.toolTipText
        visible: root.toolTipText !== "" && root.hovered
    }

    background: Rectangle {
        color: root.hovered || root.visualFocus ? palette.highlight : "transparent"
    }

    contentItem: RowLayout {
        spacing: Style.trayHorizontalMargin

        Image {
            source: root.iconSource
            cache: true
            sourceSize.width: Math.round(root.height * Style.smallIconScaleFactor)
            sourceSize.height: Math.round(root.height * Style.smallIconScaleFactor)
            Layout.preferredWidth: sourceSize.width
            Layout.preferredHeight: sourceSize.height
            Accessible.ignored: true
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: root.text
                elide: Text.ElideRight
            }
            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: root.subline
                visible: text !== ""
                elide: Text.ElideRight
                font.pixelSize: Style.subLinePixelSize
                color: palette.midlight
            }
        }
    }
}
