import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// A radio button with a rounded square indicator of our own.
RadioButton {
    id: root

    property int indicatorItemWidth: Style.radioButtonIndicatorSize
    property int indicatorItemHeight: Style.radioButtonIndicatorSize
    property int radius: Style.radioButtonCustomRadius

    indicator: Rectangle {
        x: Style.radioButtonCustomMarginLeftOuter
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: root.indicatorItemWidth
        implicitHeight: root.indicatorItemHeight
        radius: root.radius
        color: root.palette.base
        border.width: Style.normalBorderWidth
        border.color: root.palette.dark

        Rectangle {
            anchors.fill: parent
            anchors.margins: Style.radioButtonCustomMarginLeftInner
            radius: root.radius
            color: root.palette.buttonText
            visible: root.checked
        }
    }
}
