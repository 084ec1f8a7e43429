import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import "../tray"

// One tag of the file-details header, in a rounded frame.
EnforcedPlainTextLabel {
    id: root

    color: palette.mid
    elide: Text.ElideRight
    padding: Style.smallSpacing

    background: Rectangle {
        border.color: root.palette.dark
        border.width: Style.normalBorderWidth
        radius: Style.veryRoundedButtonRadius
        color: "transparent"
    }
}
