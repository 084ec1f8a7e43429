import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

RowLayout {
    id: root
    property bool hovered: false
    property string imageSourceHover: ""
    property string imageSource: ""
    property int imageSourceWidth: 64
    property int imageSourceHeight: 64
    property string text: ""
    property var display
    property color textColor: palette.buttonText
    property color textColorHovered: textColor
    property alias font: label.font

    Image {
        id: icon
        Layout.maximumWidth: root.height
        Layout.maximumHeight: root.height
        Layout.alignment: Qt.AlignCenter
        source: root.hovered ? root.imageSourceHover : root.imageSource
        sourceSize.width: root.imageSourceWidth
        sourceSize.height: root.imageSourceHeight
        fillMode: Image.PreserveAspectFit
        visible: root.display !== AbstractButton.TextOnly && source.toString() !== ""
    }

    EnforcedPlainTextLabel {
        id: label
        Layout.fillWidth: true
        text: root.text
        visible: text !== ""
        color: root.hovered ? root.textColorHovered : root.textColor
        horizontalAlignment: icon.visible ? Text.AlignLeft : Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
