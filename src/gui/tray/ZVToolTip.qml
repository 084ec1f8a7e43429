import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

ToolTip {
    id: toolTip
    clip: true
    delay: Qt.styleHints.mousePressAndHoldInterval
    contentItem: EnforcedPlainTextLabel {
        text: toolTip.text
        wrapMode: Text.Wrap
        color: toolTip.palette.toolTipText
    }
}
